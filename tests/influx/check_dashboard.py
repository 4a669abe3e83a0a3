#!/usr/bin/python3
"""Runs every query of the Grafana dashboard against InfluxDB, as Grafana would for the
points of one station, and checks that each gives a value in every column.

Usage: check_dashboard.py DASHBOARD QUERY_URL DB MEASUREMENT STATION FIRST_MS LAST_MS"""
import json
import re
import sys
import urllib.parse
import urllib.request


def panels(items):
    for panel in items:
        yield panel
        yield from panels(panel.get("panels", []))


def main():
    board_path, url, db, measurement, station, first, last = sys.argv[1:8]
    board = json.load(open(board_path))
    faults = []
    queries = 0
    for panel in panels(board["panels"]):
        for target in panel.get("targets", []):
            queries += 1
            query = (target["query"].replace("$measurement", measurement)
                     .replace("$station", re.escape(station))
                     .replace("$timeFilter", f"time >= {first}ms AND time <= {last}ms")
                     .replace("$__interval", "1ms"))
            request = url + "?" + urllib.parse.urlencode({"db": db, "epoch": "ms", "q": query})
            answer = json.load(urllib.request.urlopen(request))["results"][0]
            if "error" in answer or "series" not in answer:
                faults.append(f"{panel['title']}: {answer.get('error', 'no points')}")
                continue
            series = answer["series"][0]
            aliases = re.findall(r'AS "([^"]+)"', query)
            if series["columns"][1:] != aliases:
                faults.append(f"{panel['title']}: columns {series['columns'][1:]}")
            for index, column in enumerate(series["columns"][1:], 1):
                if all(row[index] is None for row in series["values"]):
                    faults.append(f"{panel['title']}: {column} has no value")
    if queries == 0:
        faults.append("no queries")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
