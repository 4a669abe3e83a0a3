#!/usr/bin/python3
"""A packet engine for the sharing tests: AGWPE or KISS over TCP on loopback. On each
connection (after the AGWPE raw-frame request) it sends telemetry frames numbered
FIRST to FIRST+COUNT-1 at once (or PAUSE_MS apart), then stays connected.

Usage: engine.py agwpe|kiss PORT|PORT_FILE FIRST COUNT [PAUSE_MS]
       engine.py agwpe|kiss PORT|PORT_FILE @HEX_FILE [PAUSE_MS]

The second sends the frames of HEX_FILE instead, one in upper-case hex a line.

Given a file for its port, it listens on one of the system's choice and writes it there.

A frame's number stands in its block's first four bytes (little-endian), so that
each one is told apart; frame_hex.py prints the frame of a number."""
import os
import socket
import struct
import sys
import threading
import time

from frame_hex import frame

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402


def kiss(data):
    escaped = data.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0\x00" + escaped + b"\xc0"


def agwpe(data):
    payload = b"\x00" + data
    return struct.pack("<B3xc3x10s10sII", 0, b"K", b"N0CALL", b"QX7TAB", len(payload), 0) + payload


def serve(client, kind, frames, pause):
    try:
        talk(client, kind, frames, pause)
    except OSError:
        pass  # the decoder stopped or was killed


def talk(client, kind, frames, pause):
    with client:
        if kind == "agwpe":
            request = b""
            while len(request) < 36:
                got = client.recv(36 - len(request))
                if not got:
                    return
                request += got
        wrap = agwpe if kind == "agwpe" else kiss
        if pause > 0:
            for data in frames:
                client.sendall(wrap(data))
                time.sleep(pause / 1000)
        else:
            client.sendall(b"".join(wrap(data) for data in frames))
        while client.recv(4096):
            pass


def main():
    kind, where = sys.argv[1], sys.argv[2]
    if sys.argv[3].startswith("@"):
        with open(sys.argv[3][1:]) as text:
            frames = [bytes.fromhex(line) for line in text if line.strip()]
        rest = sys.argv[4:]
    else:
        first, count = int(sys.argv[3]), int(sys.argv[4])
        frames = [frame(n) for n in range(first, first + count)]
        rest = sys.argv[5:]
    pause = float(rest[0]) if rest else 0
    listener = socket.create_server(("127.0.0.1", ports.wanted(where)))
    ports.tell(where, listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, kind, frames, pause), daemon=True).start()


if __name__ == "__main__":
    main()
