#!/usr/bin/python3
"""Keeps a KISS TCP server's stream as a file, byte for byte, for the end-to-end tests.

Usage: kiss_capture.py HOST PORT FILE. Connects (retrying for up to 20 s), creates
FILE only once connected, so that its existence says the server has a client, writes
every byte as it arrives and ends when the server closes the connection.
"""
import socket
import sys
import time


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    deadline = time.monotonic() + 20
    while True:
        try:
            sock = socket.create_connection((host, port), timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"kiss_capture: cannot connect to {host}:{port}")
            time.sleep(0.05)
    sock.settimeout(None)
    with sock, open(path, "wb", buffering=0) as out:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            out.write(data)


if __name__ == "__main__":
    main()
