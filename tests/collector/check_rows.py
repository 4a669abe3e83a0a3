#!/usr/bin/python3
"""Reads the collector's files back for its test.

Usage:
  check_rows.py count FILE            prints the number of rows
  check_rows.py history FILE          prints TIME<TAB>HEX of every row, in order
  check_rows.py stations FILE         prints FRAME_TIME<TAB>STATION<TAB>STATION_TIME<TAB>FIRST<TAB>HEX
  check_rows.py once FILE FIRST LAST  each frame FIRST..LAST in the history exactly
                                      once, and no frame twice; says what is not
  check_rows.py team FILE             prints NAME FRAMES FRAMES_24H ONLY_HEARD STATE HEARD of every
                                      station of the status file FILE, HEARD "heard" or "-"
  check_rows.py copies FILE STATION:FIRST:LAST...
                                      the stations file has each station's copy of its frames
                                      FIRST..LAST once and no other copy of them; each frame's
                                      "yes" on one copy, the earliest, whose time the frame has

A row a SIGKILL cut short stays torn on a line of its own (the collector writes it
again whole): a row with fewer fields than the heading is no row."""
import csv
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sids"))
from frame_hex import frame  # noqa: E402


def rows(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        heading = next(reader, None)  # none yet in a file just made
        return [row for row in reader if len(row) == len(heading)]


def main():
    what, path = sys.argv[1], sys.argv[2]
    if what == "count":
        print(len(rows(path)) if os.path.exists(path) else 0)
    elif what == "history":
        for row in rows(path):
            print("%s\t%s" % (row[0], row[-1].upper()))
    elif what == "stations":
        for row in rows(path):
            print("\t".join(row[:4] + [row[4].upper()]))
    elif what == "team":
        with open(path, encoding="utf-8") as f:
            stations = json.load(f)["stations"]
        for one in stations:
            print(one["name"], one["frames"], one["frames_24h"], one["only_heard"], one["state"],
                  "heard" if one["last_heard"] else "-")
    elif what == "once":
        first, last = int(sys.argv[3]), int(sys.argv[4])
        seen = {}
        for row in rows(path):
            seen[row[-1].upper()] = seen.get(row[-1].upper(), 0) + 1
        twice = sum(1 for n in seen.values() if n > 1)
        missing = [n for n in range(first, last + 1) if seen.get(frame(n).hex().upper(), 0) == 0]
        print("rows %d, distinct %d, twice %d, missing %d%s" % (
            sum(seen.values()), len(seen), twice, len(missing), (" (first %d)" % missing[0]) if missing else ""))
        sys.exit(0 if twice == 0 and not missing else 1)
    elif what == "copies":
        expected = set()
        for word in sys.argv[3:]:
            station, first, last = word.split(":")
            expected |= {(station, frame(n).hex().upper()) for n in range(int(first), int(last) + 1)}
        frames = {hex for _, hex in expected}
        copies = [row for row in rows(path) if row[4].upper() in frames]
        got = [(row[1], row[4].upper()) for row in copies]
        faults = []
        if len(got) != len(set(got)):
            faults.append("%d copies twice" % (len(got) - len(set(got))))
        if set(got) != expected:
            faults.append("%d missing, %d unexpected" % (len(expected - set(got)), len(set(got) - expected)))
        for hex in frames:
            mine = [row for row in copies if row[4].upper() == hex]
            first = [row for row in mine if row[3] == "yes"]
            earliest = min(row[2] for row in mine)
            if len(first) != 1 or first[0][2] != earliest or any(row[0] != earliest for row in mine):
                faults.append("frame %s: %d first, times %s" % (hex[-16:], len(first), sorted({r[2] for r in mine})))
                break
        print("copies %d of %d frames%s" % (len(got), len(frames), "".join("; " + f for f in faults)))
        sys.exit(1 if faults else 0)


main()
