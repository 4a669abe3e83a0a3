#!/usr/bin/python3
"""The telemetry frame of a number, as the test engine sends it; and, for a run with a
described satellite among the frames, the test satellite LUMEN-1's beacon of a number
(tests/fixtures/satellites), which carries it at the same offset as its uptime.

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


def lumen_frame(number):
    head = address("CQ", False) + address("LUM1", True) + b"\x03\xf0"
    # The magic, 3.7 V, 120 mA, 25 degrees, nominal, the uptime, the heater off, 5 reboots.
    return head + b"LB" + struct.pack("<HhbBIB", 3700, 120, 25, 1, number, 0x05)  # the uptime at offset 24


def frame_of(number, described_every=0):
    """Frame NUMBER of a run where every DESCRIBED_EVERY-th one is LUMEN-1's (0: none is)."""
    return lumen_frame(number) if described_every and number % described_every == 0 else frame(number)


if __name__ == "__main__":
    first = int(sys.argv[1])
    last = int(sys.argv[2]) if len(sys.argv) > 2 else first
    for n in range(first, last + 1):
        print(frame(n).hex().upper())
