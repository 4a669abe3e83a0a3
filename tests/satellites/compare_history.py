#!/usr/bin/python3
"""Checks a satellite's history against decoder --describe's reading of the same
frames, field by field: the heading's columns are the description's :field names in
its order, each row's frame is the frame, each value cell what --describe gives (an
absent field empty), the read error cell --describe's error.

Usage: compare_history.py HISTORY.csv DESCRIBED.jsonl FRAMES.hex [TIMES]
TIMES: a file of the rows' reception times, one a line ("" for none)."""
import csv
import json
import sys


def cell(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "".join(" " if ord(c) < 0x20 or c == "\x7f" else c for c in value)
    return json.dumps(value)


def main():
    history, described, hexes = sys.argv[1:4]
    times = open(sys.argv[4]).read().split("\n") if len(sys.argv) > 4 else None
    with open(history, newline="") as file:
        rows = list(csv.reader(file))
    readings = [json.loads(line) for line in open(described)]
    frames = [line.strip() for line in open(hexes) if line.strip()]
    heading, rows = rows[0], rows[1:]
    problems = []
    if heading[0] != "received (UTC)" or heading[-2:] != ["read error", "frame (hex)"]:
        problems.append("heading %r" % heading)
    names = heading[1:-2]
    read = [r for r in readings if "fields" in r]
    if read and list(read[0]["fields"].keys()) != names:
        problems.append("columns %r, --describe's fields %r" % (names, list(read[0]["fields"].keys())))
    if len(rows) != len(frames) or len(readings) != len(frames):
        problems.append("%d rows, %d readings, %d frames" % (len(rows), len(readings), len(frames)))
    for n, (row, reading, frame) in enumerate(zip(rows, readings, frames), 1):
        if len(row) != len(heading):
            problems.append("row %d: %d columns" % (n, len(row)))
            continue
        if row[-1].lower() != frame.lower():
            problems.append("row %d: frame %s, sent %s" % (n, row[-1], frame))
        if times is not None and row[0] != times[n - 1]:
            problems.append("row %d: time %r, expected %r" % (n, row[0], times[n - 1]))
        fields = reading.get("fields", {})
        if row[-2] != reading.get("error", ""):
            problems.append("row %d: error %r, --describe %r" % (n, row[-2], reading.get("error")))
        for name, value in zip(names, row[1:-2]):
            expected = cell(fields[name]) if name in fields else ""
            if value != expected:
                problems.append("row %d: %s = %r, --describe %r" % (n, name, value, expected))
    for problem in problems[:20]:
        print(problem)
    if problems:
        sys.exit(1)
    print("%s: %d rows as --describe reads them" % (history, len(rows)))


if __name__ == "__main__":
    main()
