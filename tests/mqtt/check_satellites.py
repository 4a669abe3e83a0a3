#!/usr/bin/python3
"""Checks what a station published for its described satellites against
`decoder --describe`'s reading of the same frames.

Usage: check_satellites.py DECODER SATELLITES_TOML PREFIX FRAMES RECORD

FRAMES holds the frames in the order heard, one hex line each; RECORD is record.py's.
Each satellite's frame messages must be its frames in order, each with --describe's
values or its error; its retained values the newest readable frame's; its Home
Assistant configs one for each value, of its kind, with the file's names and units,
a device of its own, and no unique_id or entity id given twice. Prints a line per
satellite; ends non-zero on the first fault."""
import collections
import json
import os
import subprocess
import sys
import tomllib

# The unit the satellites file gives, as Home Assistant writes it.
UNITS = {"deg C": "\u00b0C"}


def fail(text):
    print("FAULT: " + text)
    sys.exit(1)


def main():
    decoder, toml_path, prefix, frames_path, record_path = sys.argv[1:6]
    with open(toml_path, "rb") as text:
        satellites = tomllib.load(text)["satellite"]
    frames = [line.strip() for line in open(frames_path) if line.strip()]
    records = [json.loads(line) for line in open(record_path) if line.endswith("\n")]
    by_topic = collections.defaultdict(list)
    for m in records:
        by_topic[m["topic"]].append(m)
    configs = {}
    for m in records:
        if m["topic"].startswith("homeassistant/") and m["payload"]:
            configs[m["topic"]] = json.loads(m["payload"])
    folder = os.path.dirname(toml_path)
    devices = set()
    for satellite in satellites:
        name = satellite["name"]
        base = prefix + "/" + name
        sent = [json.loads(m["payload"]) for m in by_topic[base + "/frame"]]
        # --describe reads every frame; the satellite's are those its messages carry.
        described = subprocess.run([decoder, "--describe", os.path.join(folder, satellite["description"])],
                                   input="\n".join(frames) + "\n", capture_output=True, text=True, check=True)
        readings = dict(zip((f.upper() for f in frames), (json.loads(l) for l in described.stdout.split("\n") if l)))
        callsign = satellite["callsigns"][0]
        mine = [f for f in frames
                if bytes((b >> 1) for b in bytes.fromhex(f)[7:13]).decode().strip().startswith(callsign)
                and ("destinations" not in satellite or
                     any(bytes((b >> 1) for b in bytes.fromhex(f)[0:6]).decode().strip().startswith(d)
                         for d in satellite["destinations"]))]
        if [m["frame"] for m in sent] != [f.upper() for f in mine]:
            fail(f"{base}/frame: {len(sent)} messages, not its {len(mine)} frames in order")
        newest = {}
        for m in sent:
            reading = readings[m["frame"]]
            if m.get("satellite") != name:
                fail(f"{base}/frame: satellite {m.get('satellite')!r}")
            if "error" in reading:
                if m.get("error") != reading["error"] or m.get("values"):
                    fail(f"{base}/frame: unreadable frame sent as {m}, described {reading}")
            else:
                if m.get("values") != reading["fields"] or "error" in m:
                    fail(f"{base}/frame: values {m.get('values')}, described {reading['fields']}")
                newest.update(reading["fields"])
        # The retained values: the newest of each, as text.
        shown = {t[len(base) + 8:]: ms[-1]["payload"] for t, ms in by_topic.items() if t.startswith(base + "/values/")}
        want = {k: ("true" if v is True else "false" if v is False else str(v)) for k, v in newest.items()}
        if shown.keys() != want.keys():
            fail(f"{base}/values: topics {sorted(shown)}, values {sorted(want)}")
        for key, text in want.items():
            same = shown[key] == text or (isinstance(newest[key], float) and float(shown[key]) == newest[key])
            if not same:
                fail(f"{base}/values/{key}: {shown[key]!r}, described {newest[key]!r}")
        # One config for each value, on the device of its own.
        owned = {c["state_topic"][len(base) + 8:]: (t, c) for t, c in configs.items()
                 if c.get("state_topic", "").startswith(base + "/values/")}
        if owned.keys() != newest.keys():
            fail(f"{name}: configs for {sorted(owned)}, values {sorted(newest)}")
        ids = set()
        for key, (topic, config) in owned.items():
            binary = isinstance(newest[key], bool)
            if topic.split("/")[1] != ("binary_sensor" if binary else "sensor"):
                fail(f"{name} {key}: config {topic} for a {type(newest[key]).__name__}")
            field = satellite.get("field", {}).get(key, {})
            if config["name"] != field.get("name", key):
                fail(f"{name} {key}: named {config['name']!r}")
            if "unit" in field and config.get("unit_of_measurement") != UNITS.get(field["unit"], field["unit"]):
                fail(f"{name} {key}: unit {config.get('unit_of_measurement')!r}, the file gives {field['unit']!r}")
            if config["availability_topic"] != prefix + "/status":
                fail(f"{name} {key}: availability {config['availability_topic']}")
            ids.add(json.dumps(config["device"]["identifiers"]))
        if len(ids) != 1:
            fail(f"{name}: its configs name {len(ids)} devices")
        devices |= ids
        readable = sum("fields" in readings[f.upper()] for f in mine)
        print(f"{name}: {len(sent)} frame messages ({readable} readable), {len(shown)} values, {len(owned)} configs")
    if len(devices) != len(satellites):
        fail(f"the satellites share devices: {devices}")
    unique = collections.Counter(c["unique_id"] for c in configs.values())
    entities = collections.Counter(c["default_entity_id"] for c in configs.values())
    if max(unique.values()) > 1 or max(entities.values()) > 1:
        fail("a unique_id or an entity id given twice")
    print(f"{len(configs)} configs, every unique_id and entity id once")


main()
