#!/usr/bin/python3
"""Checks what one output made of a burst of QX7T's and described satellites' frames
against `decoder --describe`'s reading of the same frames, field by field.

Usage: check_satellites.py WHAT --decoder DECODER --satellites FILE --burst HEX [...]
(DECODER is a command line: a Windows program with the launch under Wine before it)
  history --qx7t CSV | --satellite NAME CSV   the history's rows, one a frame, in order
  mqtt --topic PREFIX RECORD                  frame messages and values (mqtt_record.py)
  discovery --topic PREFIX RECORD             Home Assistant's configs
  influx POINTS                               InfluxDB's answer to SELECT * of each NORAD ID
  sids --qx7t-norad ID RECORD                 the SiDS server's record
  status STATUS                               the status file's counts
  metrics METRICS                             the metrics file's counts and newest numbers
  newest OUT                                  writes each satellite's newest reading (for the page)

Whose a frame is follows the program: QX7T's when its destination starts with QX7T,
else a satellite's when its source starts with one of its callsigns and, where it
names destinations, its destination with one of them."""
import argparse
import collections
import csv
import json
import math
import re
import shlex
import subprocess
import sys
import tomllib
from pathlib import Path

faults = []


def fault(text):
    faults.append(text)


def callsign(frame, at):
    return bytes(b >> 1 for b in frame[at:at + 6]).decode("ascii", "replace").rstrip()


class run:
    """The satellites file, the burst's frames by owner and each description's reading."""

    def __init__(self, args):
        self.decoder = shlex.split(args.decoder)
        if "/" in self.decoder[0]:
            self.decoder[0] = str(Path(self.decoder[0]).resolve())  # run from the descriptions' folder
        path = Path(args.satellites)
        with open(path, "rb") as text:
            self.satellites = tomllib.load(text)["satellite"]
        self.folder = path.parent
        self.frames = [bytes.fromhex(line) for line in Path(args.burst).read_text().split()]
        self.owned = collections.defaultdict(list)
        for frame in self.frames:
            self.owned[self.owner(frame)].append(frame)
        self.readings = {}

    def owner(self, frame):
        destination, source = callsign(frame, 0), callsign(frame, 7)
        if destination.startswith("QX7T"):
            return "QX7T"
        for satellite in self.satellites:
            if any(source.startswith(c) for c in satellite["callsigns"]) and (
                    "destinations" not in satellite or any(destination.startswith(d) for d in satellite["destinations"])):
                return satellite["name"]
        return None

    def satellite(self, name):
        return next(s for s in self.satellites if s["name"] == name)

    def fields(self, name):
        """The :field names of the satellite's description, in its order."""
        text = (self.folder / self.satellite(name)["description"]).read_text()
        return re.findall(r"^\s*:field\s+([^:\s]+)\s*:", text, re.MULTILINE)

    def reading(self, name):
        """--describe's line for each of the satellite's frames, in the burst's order."""
        if name not in self.readings:
            # Named from its folder: a Windows program under Wine reads it as well.
            description = self.satellite(name)["description"]
            hex_lines = "".join(frame.hex() + "\n" for frame in self.owned[name])
            out = subprocess.run(self.decoder + ["--describe", description], input=hex_lines, text=True,
                                 capture_output=True, check=True, cwd=self.folder).stdout
            self.readings[name] = [json.loads(line) for line in out.splitlines()]
            assert len(self.readings[name]) == len(self.owned[name])
        return self.readings[name]

    def newest(self, name):
        return next(r["fields"] for r in reversed(self.reading(name)) if "fields" in r)


def same(got, expected):
    """Whether a value as an output gave it (text or JSON) is the description's value."""
    if isinstance(expected, bool):
        return got in (expected, str(expected).lower(), int(expected), str(int(expected)))
    if isinstance(expected, (int, float)):
        try:
            value = float(got)
        except (TypeError, ValueError):
            return False
        return math.isclose(value, expected, rel_tol=1e-9, abs_tol=1e-12)
    return got == expected


def compare(where, got, expected):
    for key, value in expected.items():
        if key not in got:
            fault(f"{where}: no {key}")
        elif not same(got[key], value):
            fault(f"{where}: {key} is {got[key]!r}, described as {value!r}")


def check_history(args, r):
    with open(args.path, newline="") as text:
        rows = list(csv.reader(text))
    heading, rows = rows[0], rows[1:]
    name = "QX7T" if args.qx7t else args.satellite
    frames = r.owned[name]
    if len(rows) != len(frames):
        fault(f"{args.path}: {len(rows)} rows for {len(frames)} frames")
    lowered = [h.lower() for h in heading]
    frame_column = next((i for i, h in enumerate(lowered) if h.startswith("frame")), len(heading) - 1)
    for n, (row, frame) in enumerate(zip(rows, frames), 1):
        if row[frame_column].lower() != frame.hex():
            fault(f"{args.path} row {n}: frame {row[frame_column]}, heard {frame.hex().upper()}")
    if args.qx7t:
        if len(heading) != 45:
            fault(f"{args.path}: {len(heading)} columns, QX7T's history has 45")
        return
    fields = r.fields(name)
    missing = [f for f in fields if f not in heading]
    if missing:
        fault(f"{args.path}: no column for {missing} in {heading}")
        return
    placed = [heading.index(f) for f in fields]
    if placed != sorted(placed):
        fault(f"{args.path}: the columns {heading} are not in the description's order {fields}")
    errors = [i for i, h in enumerate(lowered) if "error" in h]
    for n, (row, reading) in enumerate(zip(rows, r.reading(name)), 1):
        where = f"{args.path} row {n}"
        if "error" in reading:
            if not errors or reading["error"] not in row[errors[0]]:
                fault(f"{where}: the error {reading['error']!r} not kept: {row}")
            for f in fields:
                if row[heading.index(f)] != "":
                    fault(f"{where}: unreadable, yet {f} is {row[heading.index(f)]!r}")
        else:
            if errors and row[errors[0]] != "":
                fault(f"{where}: readable, yet an error {row[errors[0]]!r}")
            compare(where, {f: row[heading.index(f)] for f in fields}, reading["fields"])
    print(f"{args.path}: {len(rows)} rows, {sum('error' in x for x in r.reading(name))} unreadable")


def records(path):
    with open(path) as text:
        return [json.loads(line) for line in text if line.endswith("\n")]


def check_mqtt(args, r):
    messages = records(args.path)
    by_topic = collections.defaultdict(list)
    for m in messages:
        by_topic[m["topic"]].append(m["payload"])
    qx7t = [json.loads(p) for p in by_topic[args.topic + "/frame"]]
    if [m["frame"].lower() for m in qx7t] != [f.hex() for f in r.owned["QX7T"]]:
        fault(f"{args.topic}/frame: {len(qx7t)} messages, not QX7T's {len(r.owned['QX7T'])} frames in order")
    for m in qx7t:
        if len(m.get("values", {})) != 43 or m.get("satellite", "QX7T") != "QX7T":
            fault(f"QX7T's frame message changed: {sorted(m)}")
            break
    for satellite in r.satellites:
        name = satellite["name"]
        base = f"{args.topic}/{name}"
        sent = [json.loads(p) for p in by_topic[base + "/frame"]]
        if [m.get("frame", "").lower() for m in sent] != [f.hex() for f in r.owned[name]]:
            fault(f"{base}/frame: {len(sent)} messages, not its {len(r.owned[name])} frames in order")
        for n, (m, reading) in enumerate(zip(sent, r.reading(name)), 1):
            where = f"{base}/frame message {n}"
            if m.get("satellite") != name:
                fault(f"{where}: satellite {m.get('satellite')!r}")
            if "error" in reading:
                if reading["error"] not in str(m.get("error", "")):
                    fault(f"{where}: error {m.get('error')!r}, described {reading['error']!r}")
                if m.get("values"):
                    fault(f"{where}: unreadable, yet values {m['values']}")
            else:
                compare(where, m.get("values", {}), reading["fields"])
        # The newest readable frame's values, each on its topic; an unreadable one sends none.
        newest = r.newest(name)
        compare(f"{base}/values", {key: by_topic[f"{base}/values/{key}"][-1] for key in newest
                                   if by_topic[f"{base}/values/{key}"]}, newest)
        readable = sum("fields" in x for x in r.reading(name))
        strays = [t for t in by_topic if t.startswith(base + "/values/") and t[len(base) + 8:] not in newest]
        if strays:
            fault(f"{base}/values: topics no field names: {strays}")
        print(f"{base}: {len(sent)} frame messages, {readable} readable")


def check_discovery(args, r):
    configs = {}
    for m in records(args.path):
        if m["topic"].startswith("homeassistant/") and m["topic"].endswith("/config") and m["payload"]:
            configs[m["topic"]] = json.loads(m["payload"])
    ids = collections.Counter(c.get("unique_id") for c in configs.values())
    twice = [i for i, n in ids.items() if n > 1]
    if twice:
        fault(f"unique_ids given twice: {twice}")
    entity_ids = collections.Counter(c["default_entity_id"] for c in configs.values() if "default_entity_id" in c)
    if [i for i, n in entity_ids.items() if n > 1]:
        fault(f"default_entity_ids given twice: {[i for i, n in entity_ids.items() if n > 1]}")
    # A device is one station's QX7T or one of its satellites, never more.
    spans = collections.defaultdict(set)
    for c in configs.values():
        spans[json.dumps(c.get("device", {}).get("identifiers"))].add(c.get("state_topic", "").rsplit("/", 1)[0])
    for device, topics in spans.items():
        if len(topics) > 1:
            fault(f"the device {device} holds the values of {sorted(topics)}")
    qx7t = [c for c in configs.values() if c.get("state_topic", "").startswith(args.topic + "/values/")]
    if len(qx7t) != 43:
        fault(f"{len(qx7t)} configs for QX7T's values, not 43")
    devices = {}
    for satellite in r.satellites:
        name = satellite["name"]
        base = f"{args.topic}/{name}/values/"
        mine = {t: c for t, c in configs.items() if c.get("state_topic", "").startswith(base)}
        keys = {c["state_topic"][len(base):]: (t, c) for t, c in mine.items()}
        newest = r.newest(name)
        if set(keys) != set(newest):
            fault(f"{name}: configs for {sorted(keys)}, its values are {sorted(newest)}")
        for key, (config_topic, config) in keys.items():
            component = config_topic.split("/")[1]
            wanted = "binary_sensor" if isinstance(newest.get(key), bool) else "sensor"
            if component != wanted:
                fault(f"{name} {key}: a {component}, its value is a {type(newest.get(key)).__name__}")
            if wanted == "binary_sensor" and (config.get("payload_on"), config.get("payload_off")) != ("true", "false"):
                fault(f"{name} {key}: payload_on/off {config.get('payload_on')}/{config.get('payload_off')}")
            unit = satellite.get("field", {}).get(key, {}).get("unit")
            if unit and config.get("unit_of_measurement") not in (unit, HOME_ASSISTANT_UNITS.get(unit)):
                fault(f"{name} {key}: unit {config.get('unit_of_measurement')!r}, the file gives {unit!r}")
            label = satellite.get("field", {}).get(key, {}).get("name")
            if label and label not in config.get("name", "") + config.get("device", {}).get("name", ""):
                fault(f"{name} {key}: named {config.get('name')!r}, the file names it {label!r}")
            if config.get("availability_topic", args.topic + "/status") != args.topic + "/status":
                fault(f"{name} {key}: availability {config.get('availability_topic')}")
        identifiers = {json.dumps(c.get("device", {}).get("identifiers")) for c in mine.values()}
        if len(identifiers) != 1:
            fault(f"{name}: its configs name {len(identifiers)} devices")
        devices[name] = identifiers
    qx7t_device = {json.dumps(c.get("device", {}).get("identifiers")) for c in qx7t}
    all_devices = [qx7t_device] + list(devices.values())
    if len(set().union(*all_devices)) != len(all_devices):
        fault(f"the satellites do not each have a device of their own: {all_devices}")
    print(f"{len(configs)} discovery configs, {len(ids)} unique_ids")


# Units as the operator may spell them, and as Home Assistant's device classes want them.
HOME_ASSISTANT_UNITS = {"deg C": "°C", "Deg. C": "°C", "degC": "°C", "C": "°C"}


def check_metrics(args, r):
    samples = {}
    with open(args.path) as text:
        for line in text:
            match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)", line.strip())
            if match:
                labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(2)))
                samples[(match.group(1), labels.get("satellite"), labels.get("key"))] = (labels, float(match.group(3)))
    for satellite in r.satellites:
        name = satellite["name"]
        reading = r.reading(name)
        counts = {"qx7t_satellite_frames_total": len(reading),
                  "qx7t_satellite_unreadable_frames_total": sum("error" in x for x in reading)}
        for family, count in counts.items():
            got = samples.get((family, name, None))
            if got is None or got[1] != count or got[0].get("norad") != str(satellite["norad"]):
                fault(f"metrics: {family} of {name} is {got}, heard {count}")
        for key, value in r.newest(name).items():
            if isinstance(value, str):
                continue
            # The value's own sample, not one saying its level under the limits.
            got = [v for (family, sat, k), (_, v) in samples.items()
                   if sat == name and k == key and not re.search("alarm|warning|level", family)]
            if len(got) != 1 or not same(got[0], value):
                fault(f"metrics: {name} {key} is {got}, described {value!r}")
    print(f"metrics: {len(samples)} samples with labels")


def check_influx(args, r):
    with open(args.path) as text:
        results = json.load(text)["results"]
    measurements = {}
    for result in results:
        for series in result.get("series", []):
            measurements[series["name"]] = [dict(zip(series["columns"], row)) for row in series["values"]]
    qx7t = measurements.get("99123", [])
    if len(qx7t) != len(r.owned["QX7T"]):
        fault(f"99123: {len(qx7t)} points for QX7T's {len(r.owned['QX7T'])} frames")
    for satellite in r.satellites:
        name, norad = satellite["name"], str(satellite["norad"])
        points = sorted(measurements.get(norad, []), key=lambda p: p["time"])
        readable = [x["fields"] for x in r.reading(name) if "fields" in x]
        if len(points) != len(readable):
            fault(f"{norad}: {len(points)} points for {name}'s {len(readable)} readable frames (none for unreadable ones)")
        for n, (point, fields) in enumerate(zip(points, readable), 1):
            compare(f"{norad} point {n}", point, fields)
            for key, value in fields.items():
                # InfluxDB gives each field its type: a text stays text, a boolean a boolean.
                if isinstance(value, (bool, str)) and type(point.get(key)) is not type(value):
                    fault(f"{norad} point {n}: {key} is {point.get(key)!r}, a {type(value).__name__} described")
        print(f"{norad}: {len(points)} points")


def check_sids(args, r):
    shared = collections.defaultdict(list)
    for record in records(args.path):
        shared[record["noradID"]].append(record)
    expected = {args.qx7t_norad: r.owned["QX7T"]}
    expected.update({str(s["norad"]): r.owned[s["name"]] for s in r.satellites})
    for norad, frames in expected.items():
        got = [x["frame"].lower() for x in shared.get(norad, [])]
        if got != [f.hex() for f in frames]:
            fault(f"SiDS {norad}: {len(got)} frames, not the {len(frames)} heard in order")
    strays = set(shared) - set(expected)
    if strays:
        fault(f"SiDS: frames under {sorted(strays)}")
    # Each request as QX7T's: the same station, position and version.
    station = {k: v for k, v in shared[args.qx7t_norad][0].items() if k in ("source", "locator", "latitude",
                                                                           "longitude", "version", "_path")}
    for norad in expected:
        for record in shared.get(norad, []):
            differs = {k: record.get(k) for k, v in station.items() if record.get(k) != v}
            if differs:
                fault(f"SiDS {norad}: {differs}, QX7T's have {station}")
                break
    print("SiDS: " + ", ".join(f"{n}: {len(shared.get(n, []))}" for n in expected))


def check_status(args, r):
    with open(args.path) as text:
        status = json.load(text)

    def found(node, name):
        if isinstance(node, dict):
            if node.get("name") == name:
                return node
            for key, value in node.items():
                if key == name and isinstance(value, dict):
                    return value
                hit = found(value, name)
                if hit is not None:
                    return hit
        elif isinstance(node, list):
            for value in node:
                hit = found(value, name)
                if hit is not None:
                    return hit
        return None

    # Every frame counted, the nobody's among them; QX7T's telemetry as before.
    counts = status.get("counts", {})
    if counts.get("frames") != len(r.frames) or counts.get("telemetry_frames") != len(r.owned["QX7T"]):
        fault(f"status: counts {counts}, heard {len(r.frames)} frames, {len(r.owned['QX7T'])} of them QX7T's")
    for satellite in r.satellites:
        name = satellite["name"]
        entry = found(status, name)
        unreadable = sum("error" in x for x in r.reading(name))
        if entry is None:
            fault(f"status: no entry for {name}")
            continue
        if entry.get("frames") != len(r.owned[name]) or entry.get("unreadable") != unreadable:
            fault(f"status {name}: frames {entry.get('frames')}, unreadable {entry.get('unreadable')}; "
                  f"heard {len(r.owned[name])}, {unreadable} unreadable")
        if str(entry.get("norad", satellite["norad"])) != str(satellite["norad"]):
            fault(f"status {name}: norad {entry.get('norad')}")


def write_newest(args, r):
    newest = {}
    for satellite in r.satellites:
        names = {k: v.get("name") for k, v in satellite.get("field", {}).items()}
        units = {k: v.get("unit") for k, v in satellite.get("field", {}).items()}
        reading = r.reading(satellite["name"])
        newest[satellite["name"]] = {"values": r.newest(satellite["name"]), "names": names, "units": units,
                                     "newest_error": reading[-1].get("error"),
                                     "readable": sum("fields" in x for x in reading)}
    with open(args.path, "w") as out:
        json.dump(newest, out, indent=1)


CHECKS = {"history": check_history, "mqtt": check_mqtt, "discovery": check_discovery, "influx": check_influx,
          "sids": check_sids, "status": check_status, "metrics": check_metrics, "newest": write_newest}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=CHECKS)
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--satellites", required=True)
    parser.add_argument("--burst", required=True)
    parser.add_argument("--qx7t", action="store_true")
    parser.add_argument("--satellite")
    parser.add_argument("--topic")
    parser.add_argument("--qx7t-norad")
    parser.add_argument("path")
    args = parser.parse_args()
    CHECKS[args.what](args, run(args))
    for text in faults[:20]:
        print("FAULT " + text)
    if len(faults) > 20:
        print(f"FAULT ... and {len(faults) - 20} more")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
