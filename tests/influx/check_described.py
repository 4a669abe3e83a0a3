#!/usr/bin/python3
"""A described satellite's points in InfluxDB against decoder --describe's reading of
the same frames.

Usage: check_described.py POINTS READING SATELLITE DECODER STATION

POINTS is InfluxDB's answer to SELECT * FROM its NORAD ID (epoch=ms), READING what
--describe printed for the satellite's frames in the order they were received: one
point for each frame it could read, in that order, each field as it says (numbers
as floats, booleans, text as strings), none for a frame it could not read. Says what
differs and exits 1, or exits 0."""
import json
import sys

TAGS = ("satellite", "decoder", "station", "source")


def main():
    points_path, reading_path, satellite, decoder, station = sys.argv[1:6]
    series = json.load(open(points_path))["results"][0].get("series", [])
    points = [dict(zip(series[0]["columns"], row)) for row in series[0]["values"]] if series else []
    readings = [json.loads(line) for line in open(reading_path)]
    frames = [r["fields"] for r in readings if "fields" in r]
    faults = []
    if len(points) != len(frames):
        faults.append(f"{len(points)} points for {len(frames)} frames read")
    want_tags = {"satellite": satellite, "decoder": decoder, "station": station, "source": "decoder"}
    for number, (point, fields) in enumerate(zip(points, frames), 1):
        for tag, value in want_tags.items():
            if point.get(tag) != value:
                faults.append(f"point {number}: {tag}={point.get(tag)!r}, not {value!r}")
        got = {k: v for k, v in point.items() if k not in TAGS and k != "time" and v is not None}
        if set(got) != set(fields):
            faults.append(f"point {number}: fields {sorted(set(got) ^ set(fields))} differ")
        for key, value in fields.items():
            mine = got.get(key)
            if isinstance(value, (bool, str)) or isinstance(mine, (bool, str)):
                same = type(mine) is type(value) and mine == value
            else:
                same = mine is not None and float(mine) == float(value)
            if not same:
                faults.append(f"point {number}: {key}={mine!r}, --describe says {value!r}")
    times = [p["time"] for p in points]
    if times != sorted(set(times)):
        faults.append(f"the points' times are not each past the one before: {times[:10]}")
    for fault in faults[:20]:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
