#!/usr/bin/python3
"""Runs every query of the Grafana dashboard against InfluxDB as Grafana's InfluxDB
(InfluxQL) backend would for the points of one station, and checks what Grafana would
draw: a value in every column, each series named as the panel's overrides expect.

Grafana fills in the dashboard's variables ($measurement, and $station in a regular
expression, its special characters escaped), $timeFilter as
"time >= FROMms and time <= TOms", and $__interval (or $interval) as the time range
over the panel's points, at least the data source's smallest interval, rounded to a
step of its table. Each column of each series of the answer becomes a series named
by the target's alias ($col the column, $m or $measurement the measurement,
$tag_NAME a tag's value, $N a part of the measurement's name by its dots), or
"MEASUREMENT.COLUMN {TAG: VALUE}" without one; an override byName matches that name.

Usage: check_dashboard.py DASHBOARD QUERY_URL DB MEASUREMENT STATION FIRST_MS LAST_MS"""
import json
import re
import sys
import urllib.parse
import urllib.request

# Grafana's steps for $__interval, in milliseconds: (up to, step).
STEPS = [(10, 1), (15, 10), (35, 20), (75, 50), (150, 100), (350, 200), (750, 500), (1500, 1000),
         (3500, 2000), (7500, 5000), (12500, 10000), (17500, 15000), (25000, 20000), (45000, 30000),
         (90000, 60000), (210000, 120000), (450000, 300000), (750000, 600000), (1050000, 900000),
         (1500000, 1200000), (2700000, 1800000), (5400000, 3600000), (9000000, 7200000),
         (16200000, 10800000), (32400000, 21600000), (86400000, 43200000)]


def interval_text(first, last, points, smallest_ms):
    wanted = max((last - first) / points, smallest_ms)
    step = next((step for limit, step in STEPS if wanted <= limit), 86400000)
    for unit, size in (("d", 86400000), ("h", 3600000), ("m", 60000), ("s", 1000)):
        if step >= size and step % size == 0:
            return f"{step // size}{unit}"
    return f"{step}ms"


def series_name(alias, measurement, column, tags):
    if not alias:
        name = f"{measurement}.{column}"
        if tags:
            name += " { " + ", ".join(f"{key}: {value}" for key, value in tags.items()) + " }"
        return name
    parts = measurement.split(".")

    def word(match):
        key = match.group(1) or match.group(2)
        if key in ("m", "measurement"):
            return measurement
        if key == "col":
            return column
        if key.isdigit() and int(key) < len(parts):
            return parts[int(key)]
        if key.startswith("tag_") and key[4:] in tags:
            return tags[key[4:]]
        return match.group(0)

    return re.sub(r"\[\[([\w@/-]+)\]\]|\$([\w@-]+)", word, alias)


def expand(query, measurement, station, first, last, interval):
    return (query.replace("$measurement", measurement)
            .replace("$station", re.escape(station))
            .replace("$timeFilter", f"time >= {first}ms and time <= {last}ms")
            .replace("$__interval", interval)
            .replace("$interval", interval))


def panels(items):
    for panel in items:
        yield panel
        yield from panels(panel.get("panels", []))


def main():
    board_path, url, db, measurement, station, first, last = sys.argv[1:8]
    first, last = int(first), int(last)
    board = json.load(open(board_path))
    faults = []
    queries = 0
    # A panel of some 1,000 points, and a data source whose smallest interval is
    # Grafana's default, or the one the operator sets for points a second apart.
    for points, smallest in ((1000, 1), (1000, 10000)):
        interval = interval_text(first, last, points, smallest)
        for panel in panels(board["panels"]):
            names = set()
            for target in panel.get("targets", []):
                queries += 1
                query = expand(target["query"], measurement, station, first, last, interval)
                request = url + "?" + urllib.parse.urlencode({"db": db, "epoch": "ms", "q": query})
                answer = json.load(urllib.request.urlopen(request))["results"][0]
                if "error" in answer or "series" not in answer:
                    faults.append(f"{panel['title']} ({interval}): {answer.get('error', 'no points')}")
                    continue
                aliases = re.findall(r'AS "([^"]+)"', query)
                for series in answer["series"]:
                    if series["columns"][1:] != aliases:
                        faults.append(f"{panel['title']}: columns {series['columns'][1:]}")
                    for index, column in enumerate(series["columns"][1:], 1):
                        if all(row[index] is None for row in series["values"]):
                            faults.append(f"{panel['title']} ({interval}): {column} has no value")
                        name = series_name(target.get("alias", ""), series["name"], column, series.get("tags", {}))
                        if name in names:
                            faults.append(f"{panel['title']}: two series named {name}")
                        names.add(name)
                        if name != column:
                            faults.append(f"{panel['title']}: the series of {column} is named {name}")
            for override in panel.get("fieldConfig", {}).get("overrides", []):
                matcher = override["matcher"]
                if matcher["id"] == "byName" and matcher["options"] not in names:
                    faults.append(f"{panel['title']}: the override for {matcher['options']} matches none of "
                                  f"{sorted(names)}")
    if queries == 0:
        faults.append("no queries")
    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
