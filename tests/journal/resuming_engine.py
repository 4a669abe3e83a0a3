#!/usr/bin/python3
"""An AGWPE engine for the kill test: one connection at a time, frames numbered 1 to
COUNT, PAUSE_MS apart, from one past the newest frame the decoder kept in FILE... (read
at each connection, relative to the working folder), then it stays connected.

Usage: resuming_engine.py PORT|PORT_FILE COUNT PAUSE_MS [--described EVERY] FILE...

With --described, every EVERY-th frame is the test satellite LUMEN-1's beacon of its
number (frame_hex.frame_of), found in the files as QX7T's are.

What a killed decoder had read but not yet written anywhere is sent again, and nothing
it wrote is: so every frame reaches the decoder once, however often it is killed. Each
connection's first and last frame sent go to standard output as one line."""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sids"))
from engine import agwpe  # noqa: E402
from frame_hex import frame, frame_of, lumen_frame  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402

# A frame's hex up to its number, which follows as four bytes, little-endian: a
# telemetry frame's or LUMEN-1's.
KEPT = re.compile("(?:" + frame(0).hex()[:48] + "|" + lumen_frame(0).hex()[:48] + ")([0-9a-f]{8})", re.IGNORECASE)


def newest_kept(paths):
    newest = 0
    for path in paths:
        try:
            with open(path, errors="replace") as text:
                for number in KEPT.findall(text.read()):
                    newest = max(newest, int.from_bytes(bytes.fromhex(number), "little"))
        except FileNotFoundError:
            pass
    return newest


def talk(client, count, pause, every, paths):
    request = b""
    while len(request) < 36:
        got = client.recv(36 - len(request))
        if not got:
            return
        request += got
    first = newest_kept(paths) + 1
    sent = first - 1
    try:
        for n in range(first, count + 1):
            client.sendall(agwpe(frame_of(n, every)))
            sent = n
            time.sleep(pause / 1000)
        while client.recv(4096):
            pass
    finally:
        print(first, sent, flush=True)


def main():
    where, count, pause, paths = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
    every = 0
    if paths[:1] == ["--described"]:
        every, paths = int(paths[1]), paths[2:]
    listener = socket.create_server(("127.0.0.1", ports.wanted(where)))
    ports.tell(where, listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        with client:
            try:
                talk(client, count, pause, every, paths)
            except OSError:
                pass  # the decoder was killed


if __name__ == "__main__":
    main()
