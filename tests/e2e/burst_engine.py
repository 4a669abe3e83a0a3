#!/usr/bin/python3
"""An AGWPE engine for the satellites tests: on each connection, once the decoder has
asked for raw frames, it sends every frame of FRAMES (one AX.25 frame in hex a line)
at once, in one burst, then stays connected.

Usage: burst_engine.py PORT|PORT_FILE FRAMES

Given a file for its port, it listens on one of the system's choice and writes it there."""
import os
import socket
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "sids"))
from engine import agwpe  # noqa: E402
sys.path.insert(0, os.path.join(here, "..", "lib"))
import ports  # noqa: E402


def talk(client, burst):
    with client:
        request = b""
        while len(request) < 36:
            got = client.recv(36 - len(request))
            if not got:
                return
            request += got
        client.sendall(burst)
        while client.recv(4096):
            pass


def serve(client, burst):
    try:
        talk(client, burst)
    except OSError:
        pass  # the decoder stopped


def main():
    where, path = sys.argv[1], sys.argv[2]
    with open(path) as text:
        burst = b"".join(agwpe(bytes.fromhex(line)) for line in text.read().split())
    listener = socket.create_server(("127.0.0.1", ports.wanted(where)))
    ports.tell(where, listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, burst), daemon=True).start()


if __name__ == "__main__":
    main()
