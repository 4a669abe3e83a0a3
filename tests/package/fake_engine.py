#!/usr/bin/python3
"""A packet engine's AGWPE interface, as little as the decoder needs: on each
connection it waits for the 36-byte raw-frame request ('k'), answers with one raw
frame message ('K') and then stays connected until the client goes.

Usage: fake_engine.py PORT FRAME.txt, FRAME.txt holding one frame as gen_packets
reads it: SOURCE>DEST:INFO with <0xNN> for a byte (the info field then ends in a
newline byte, as gen_packets sends it)."""
import re
import socket
import struct
import sys
import threading


def address(call, last):
    name, _, ssid = call.partition("-")
    field = bytes(ord(c) << 1 for c in name.ljust(6))
    return field + bytes([0x60 | (int(ssid or 0) << 1) | int(last)])


def frame_of(line):
    head, _, info = line.rstrip("\n").partition(":")
    source, _, dest = head.partition(">")
    body = re.sub(rb"<0x([0-9a-fA-F]{2})>", lambda m: bytes([int(m.group(1), 16)]), info.encode("latin-1"))
    return address(dest, False) + address(source, True) + b"\x03\xf0" + body + b"\n"


def serve(client, message):
    with client:
        request = b""
        while len(request) < 36:
            got = client.recv(36 - len(request))
            if not got:
                return
            request += got
        if request[4:5] != b"k":
            return
        client.sendall(message)
        while client.recv(4096):
            pass


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="latin-1") as text:
        frame = frame_of(text.readline())
    data = b"\x00" + frame  # the radio port, then the frame
    header = struct.pack("<B3xc3x10s10sII", 0, b"K", b"N0CALL", b"QX7TAB", len(data), 0)
    listener = socket.create_server(("127.0.0.1", port))
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, header + data), daemon=True).start()


if __name__ == "__main__":
    main()
