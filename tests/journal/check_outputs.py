#!/usr/bin/python3
"""Checks what every output took over a run with kills: frames 1 to COUNT in the
history (each once), at the SiDS server (a repeat allowed for each kill: one request in
flight), at InfluxDB through influx_proxy.py (the repeats in at most one request for
each kill: one batch in flight), at the MQTT subscriber of mqtt_frames.py (a repeat
only of the newest batch of 100, at most a batch for each kill) and, with --points, in InfluxDB itself, read back
(each point once: a repeat writes the same point again), asserted with --exact-points.

Usage: check_outputs.py HISTORY SIDS_RECORD INFLUX_RECORD MQTT_RECORD COUNT KILLS
       [--points JSON [--exact-points]] [--ready]

--ready only says (by its status) whether every output holds every frame yet."""
import argparse
import collections
import csv
import json
import re
import sys


BATCH = 100  # MQTT frames a request


def number(hex_frame):
    return int.from_bytes(bytes.fromhex(hex_frame)[24:28], "little")


def lines(path):
    try:
        with open(path) as text:
            return [json.loads(line) for line in text if line.endswith("\n")]
    except FileNotFoundError:
        return []


def history(path):
    """The frames of the history's whole rows. A row a kill cut short stays torn on a
    line of its own (the journal appends it again whole), so a row with fewer fields
    than the heading is no frame."""
    try:
        with open(path, newline="") as text:
            rows = list(csv.reader(text))
            return [number(row[-1]) for row in rows[1:] if len(row) == len(rows[0])]
    except (FileNotFoundError, ValueError, IndexError):
        return []


def influx_number(line):
    """The frame's number, which the engine's block carries in its first two voltages."""
    v1 = re.search(r"[ ,]voltage_1=([-0-9.e]+)", line)
    v2 = re.search(r"[ ,]voltage_2=([-0-9.e]+)", line)
    return round(float(v1.group(1)) * 1000) + (round(float(v2.group(1)) * 1000) << 16)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("history")
    parser.add_argument("sids")
    parser.add_argument("influx")
    parser.add_argument("mqtt")
    parser.add_argument("count", type=int)
    parser.add_argument("kills", type=int)
    parser.add_argument("--points")
    parser.add_argument("--exact-points", action="store_true")
    parser.add_argument("--ready", action="store_true")
    args = parser.parse_args()
    expected = set(range(1, args.count + 1))

    rows = history(args.history)
    shared = [number(r["frame"]) for r in lines(args.sids) if "frame" in r]
    requests = [[influx_number(p) for p in r["body"].splitlines() if p] for r in lines(args.influx)]
    written = [n for request in requests for n in request]
    published = [number(r["frame"]) for r in lines(args.mqtt) if "frame" in r]
    if args.ready:
        sys.exit(0 if all(expected <= set(got) for got in (rows, shared, written, published)) else 1)

    faults = []

    def tally(name, got, what):
        copies = collections.Counter(got)
        missing = sorted(expected - set(copies))
        strange = sorted(set(copies) - expected)
        repeats = sum(c - 1 for c in copies.values())
        print(f"{name}: {len(got)} of {args.count} frames, {len(missing)} missing, {repeats} repeats{what}")
        if missing:
            faults.append(f"{name}: {len(missing)} frames missing, the first {missing[:5]}")
        if strange:
            faults.append(f"{name}: frames never sent: {strange[:5]}")
        return copies, repeats

    _, repeats = tally("history", rows, "")
    if repeats:
        faults.append(f"history: {repeats} rows twice")
    _, repeats = tally("SiDS", shared, "")
    if repeats > args.kills:
        faults.append(f"SiDS: {repeats} repeats after {args.kills} kills, more than one request in flight at each")
    seen = set()
    again = 0
    for request in requests:
        if seen.intersection(request):
            again += 1
        seen.update(request)
    tally("InfluxDB writes", written, f" in {again} of {len(requests)} requests")
    if again > args.kills:
        faults.append(f"InfluxDB: repeats in {again} requests after {args.kills} kills, more than one batch in flight at each")
    _, repeats = tally("MQTT", published, "")
    if repeats > BATCH * args.kills:
        faults.append(f"MQTT: {repeats} repeats after {args.kills} kills, more than a batch of {BATCH} each")
    newest = 0
    for n in published:
        if n <= newest - BATCH:
            faults.append(f"MQTT: frame {n} again after {newest}, not of the newest batch")
            break
        newest = max(newest, n)
    if args.points:
        with open(args.points) as text:
            series = json.load(text)["results"][0].get("series") or [{"values": []}]
        points = [round(v1 * 1000) + (round(v2 * 1000) << 16) for _, v1, v2 in series[0]["values"]]
        before = len(faults)
        _, repeats = tally("InfluxDB points", points, "" if args.exact_points else " (not asserted)")
        if not args.exact_points:
            del faults[before:]
        elif repeats:
            faults.append(f"InfluxDB: {repeats} points twice")
    for fault in faults:
        print("FAULT " + fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
