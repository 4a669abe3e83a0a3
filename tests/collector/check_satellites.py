#!/usr/bin/python3
"""Checks a collector's files for three stations' described satellites' frames.

Usage: check_satellites.py FRAMES FOLDER STATION:FIRST:LAST...

FRAMES holds every frame heard, one hex line each, numbered from 1; each STATION heard
FIRST..LAST. In FOLDER: stations.csv must hold each station's copy of every frame it
heard once, each frame's "yes" on one copy; history.csv QX7T's frames once; LUMEN-1.csv
and ORBIS-2.csv each satellite's once; collector.txt one --verbose
line for each satellite's frame, as the collector's station read it once."""
import collections
import csv
import os
import sys


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        next(reader)
        return [row for row in reader]


def owner(hex_frame):
    frame = bytes.fromhex(hex_frame)
    source = bytes(b >> 1 for b in frame[7:13]).decode().strip()
    destination = bytes(b >> 1 for b in frame[0:6]).decode().strip()
    if destination.startswith("QX7T"):
        return "QX7T"
    if source.startswith("LUM1"):
        return "LUMEN-1"
    if source.startswith("ORB2") and destination.startswith("CQ"):
        return "ORBIS-2"
    return None


def main():
    frames = [line.strip().upper() for line in open(sys.argv[1]) if line.strip()]
    folder = sys.argv[2]
    heard = {}
    for given in sys.argv[3:]:
        station, first, last = given.split(":")
        heard[station] = set(range(int(first), int(last) + 1))
    faults = []
    copies = collections.Counter((row[1], row[4].upper()) for row in rows(os.path.join(folder, "stations.csv")))
    wanted = collections.Counter((station, frames[n - 1]) for station, numbers in heard.items() for n in numbers
                                 if owner(frames[n - 1]))
    if copies != wanted:
        faults.append(f"stations.csv: {sum(copies.values())} copies, not the {sum(wanted.values())} heard once each: "
                      f"{sorted((copies - wanted).items())[:3]} more, {sorted((wanted - copies).items())[:3]} missing")
    firsts = collections.Counter(row[4].upper() for row in rows(os.path.join(folder, "stations.csv")) if row[3] == "yes")
    if any(n != 1 for n in firsts.values()) or len(firsts) != len({f for _, f in wanted}):
        faults.append("stations.csv: a frame's \"yes\" not on exactly one copy")
    everyone = sorted(set().union(*heard.values()))
    log = open(os.path.join(folder, "collector.txt"), encoding="utf-8").read().splitlines()
    for name, history in (("QX7T", "history.csv"), ("LUMEN-1", "LUMEN-1.csv"), ("ORBIS-2", "ORBIS-2.csv")):
        mine = [frames[n - 1] for n in everyone if owner(frames[n - 1]) == name]
        path = os.path.join(folder, history)
        kept = [row[-1].upper() for row in rows(path)] if os.path.exists(path) else []
        # In the order their first copies came: the stations publish at once.
        if collections.Counter(kept) != collections.Counter(mine):
            faults.append(f"{history}: {len(kept)} rows, not {name}'s {len(mine)} frames once each")
        if name != "QX7T":
            said = [line for line in log if line.startswith(name + " ")]
            if len(said) != len(mine):
                faults.append(f"{len(said)} --verbose lines for {name}, not one for each of its {len(mine)} frames")
        print(f"{name}: {len(kept)} rows for its {len(mine)} frames")
    for fault in faults:
        print("FAULT: " + fault)
    sys.exit(1 if faults else 0)


main()
