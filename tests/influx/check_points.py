#!/usr/bin/python3
"""The points a server holds against the decoder's own values of the same frames.

Usage: check_points.py influxql|vm POINTS VALUES HISTORY MEASUREMENT STATION [DB]

POINTS is InfluxDB's answer to SELECT * (epoch=ms) or VictoriaMetrics' export (one
JSON series a line), VALUES what program_values prints for the frames in the order
they were received, HISTORY the history CSV those frames were written to: the
points' times are its reception times, each at least a millisecond past the one
before. Says what differs and exits 1, or exits 0."""
import calendar
import csv
import datetime
import json
import sys

TAGS = {"satellite": "QX7T", "decoder": "qx7t", "source": "decoder"}


def iso_ms(text):
    moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return calendar.timegm(moment.timetuple()) * 1000 + moment.microsecond // 1000


def influxql_points(path, measurement):
    series = json.load(open(path))["results"][0]["series"]
    assert len(series) == 1 and series[0]["name"] == measurement, [s["name"] for s in series]
    columns = series[0]["columns"]
    return [dict(zip(columns, row)) for row in series[0]["values"]]


def vm_points(path, measurement, db):
    by_time = {}
    for line in open(path):
        series = json.loads(line)
        labels = dict(series["metric"])
        name = labels.pop("__name__")
        assert name.startswith(measurement + "_"), name
        assert labels.pop("db", db) == db, labels
        for at, value in zip(series["timestamps"], series["values"]):
            point = by_time.setdefault(at, {"time": at})
            point.update(labels)
            point[name[len(measurement) + 1:]] = value
    return [by_time[at] for at in sorted(by_time)]


def main():
    mode, points_path, values_path, history_path, measurement, station = sys.argv[1:7]
    points = (influxql_points(points_path, measurement) if mode == "influxql"
              else vm_points(points_path, measurement, sys.argv[7]))
    frames = json.load(open(values_path))
    with open(history_path, newline="") as history:
        received = [iso_ms(row[0]) for row in list(csv.reader(history))[1:]]
    faults = []
    if len(points) != len(frames) or len(received) != len(frames):
        faults.append(f"{len(points)} points, {len(frames)} frames, {len(received)} history rows")
    expected_time = None
    for number, (point, frame, at) in enumerate(zip(points, frames, received), 1):
        expected_time = at if expected_time is None else max(at, expected_time + 1)
        if point["time"] != expected_time:
            faults.append(f"point {number}: time {point['time']}, not {expected_time}")
        for tag, value in dict(TAGS, station=station).items():
            if point.get(tag) != value:
                faults.append(f"point {number}: {tag}={point.get(tag)!r}, not {value!r}")
        keys = set(point) - set(TAGS) - {"station", "time"}
        if keys != set(frame["values"]):
            faults.append(f"point {number}: fields {sorted(keys ^ set(frame['values']))} differ")
        for key, value in frame["values"].items():
            if isinstance(value, str):  # a time: integer seconds in the point
                value = calendar.timegm(datetime.datetime.strptime(value, "%Y-%m-%dT%H:%M:%SZ").timetuple())
            got = point.get(key)
            if mode == "vm" and isinstance(value, bool):
                value = 1 if value else 0  # VictoriaMetrics keeps booleans as 1 and 0
            if type(got) is bool or type(value) is bool:
                same = got is value
            else:
                same = got is not None and float(got) == float(value)
            if not same:
                faults.append(f"point {number}: {key}={got!r}, the decoder says {value!r}")
    for fault in faults[:20]:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
