#!/usr/bin/python3
"""The telemetry frame of a number, as the test engine sends it.

Usage: frame_hex.py N [M]: the upper-case hex of frames N to M, one a line."""
import struct
import sys


def address(call, last):
    name, _, ssid = call.partition("-")
    return bytes(ord(c) << 1 for c in name.ljust(6)) + bytes([0x60 | (int(ssid or 0) << 1) | int(last)])


def frame(number):
    block = struct.pack("<I", number) + bytes((number + i) % 256 for i in range(62))
    head = address("QX7TAB", False) + address("N0CALL", True) + b"\x03\xf0"
    return head + b"TLM v1: " + block  # the block at offset 24


if __name__ == "__main__":
    first = int(sys.argv[1])
    last = int(sys.argv[2]) if len(sys.argv) > 2 else first
    for n in range(first, last + 1):
        print(frame(n).hex().upper())
