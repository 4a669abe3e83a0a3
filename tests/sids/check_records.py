#!/usr/bin/python3
"""Checks what the test SiDS server took: frames FIRST to LAST, each field exactly as
SatNOGS DB reads it, in order, each once.

Usage: check_records.py RECORD FIRST LAST VERSION [--twice N] [--times HISTORY]
                        [--described EVERY]

--twice N lets up to N frames arrive twice (a request in flight at a SIGKILL), right
after their first time; --times takes each frame's timestamp from a history this
program wrote (a replay's reception times), else the timestamp must only be well
formed; --described: every EVERY-th frame is LUMEN-1's (frame_hex.frame_of), shared
under its own NORAD ID, 99101."""
import argparse
import csv
import json
import re
import sys

from frame_hex import frame_of


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record")
    parser.add_argument("first", type=int)
    parser.add_argument("last", type=int)
    parser.add_argument("version")
    parser.add_argument("--twice", type=int, default=0)
    parser.add_argument("--times")
    parser.add_argument("--described", type=int, default=0)
    args = parser.parse_args()
    with open(args.record) as text:
        records = [json.loads(line) for line in text]
    times = {}
    if args.times:
        with open(args.times, newline="") as text:
            rows = list(csv.reader(text))[1:]
        times = {row[-1].upper(): row[0] for row in rows}
    expected = {frame_of(n, args.described).hex().upper(): n for n in range(args.first, args.last + 1)}
    faults = []
    numbers = []
    for i, record in enumerate(records):
        number = expected.get(record.get("frame"))
        if number is None:
            faults.append(f"request {i}: a frame that was never sent: {record.get('frame')}")
            continue
        numbers.append(number)
        want = {
            "noradID": "99101" if args.described and number % args.described == 0 else "99123",
            "source": "DL1ABC-7",
            "locator": "longLat",
            "latitude": "49.73145N",
            "longitude": "8.95564W",
            "version": "decoder-" + args.version,
            "_path": "/api/telemetry/",
            "_user_agent": "decoder/" + args.version,
        }
        for field, value in want.items():
            if record.get(field) != value:
                faults.append(f"frame {number}: {field} is {record.get(field)!r}, not {value!r}")
        stamp = record.get("timestamp", "")
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp):
            faults.append(f"frame {number}: timestamp {stamp!r}")
        if times and times.get(record["frame"]) != stamp:
            faults.append(f"frame {number}: timestamp {stamp}, received {times.get(record['frame'])}")
        extra = set(record) - set(want) - {"frame", "timestamp", "_received"}
        if extra:
            faults.append(f"frame {number}: fields {sorted(extra)} too")
    twice = 0
    for before, after in zip(numbers, numbers[1:]):
        if after == before:
            twice += 1
        elif after != before + 1:
            faults.append(f"frame {after} came after {before}")
    if twice > args.twice:
        faults.append(f"{twice} frames came twice")
    missing = sorted(set(expected.values()) - set(numbers))
    if missing:
        faults.append(f"{len(missing)} frames never came, the first {missing[:5]}")
    for fault in faults[:10]:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
