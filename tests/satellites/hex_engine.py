#!/usr/bin/python3
"""An AGWPE packet engine for the satellites' tests: on each connection, after the
raw-frame request, it sends every frame of HEX_FILE (one frame in hex a line) at
once, then stays connected.

Usage: hex_engine.py HEX_FILE PORT_FILE (it listens on a port of the system's choice
and writes it there)."""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402


def agwpe(data):
    payload = b"\x00" + data
    return struct.pack("<B3xc3x10s10sII", 0, b"K", b"N0CALL", b"CQ", len(payload), 0) + payload


def talk(client, frames):
    try:
        with client:
            request = b""
            while len(request) < 36:
                got = client.recv(36 - len(request))
                if not got:
                    return
                request += got
            client.sendall(b"".join(agwpe(frame) for frame in frames))
            while client.recv(4096):
                pass
    except OSError:
        pass  # the decoder stopped or was killed


def main():
    with open(sys.argv[1]) as file:
        frames = [bytes.fromhex(line.strip()) for line in file if line.strip()]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen()
    ports.tell(sys.argv[2], server.getsockname()[1])
    while True:
        client, _ = server.accept()
        threading.Thread(target=talk, args=(client, frames), daemon=True).start()


if __name__ == "__main__":
    main()
