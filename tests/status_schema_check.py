#!/usr/bin/env python3
"""Checks status files against docs/status.schema.json.

usage: status_schema_check.py SCHEMA FILE...

The schema itself must be valid, every file must validate, and files broken on
purpose (a field left out, one added, a time in another form) must not: a schema
that accepts anything would pass the first two checks alone."""

import copy
import json
import sys

import jsonschema


def main():
    schema_path, files = sys.argv[1], sys.argv[2:]
    if not files:
        sys.exit("no status files given")
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)

    failed = False
    for path in files:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        for error in errors:
            failed = True
            print(f"{path}: {'/'.join(map(str, error.path)) or '(top)'}: {error.message}")

        broken = []
        for field in schema["required"]:
            missing = copy.deepcopy(document)
            del missing[field]
            broken.append((f"without {field}", missing))
        extra = copy.deepcopy(document)
        extra["unexpected"] = 1
        broken.append(("with an unknown field", extra))
        local_time = copy.deepcopy(document)
        local_time["written"] = local_time["written"].replace("T", " ").rstrip("Z")
        broken.append(("with a local time", local_time))
        negative = copy.deepcopy(document)
        negative["counts"]["frames"] = -1
        broken.append(("with a negative count", negative))
        if document.get("stations"):
            for field, wrong in (("state", "asleep"), ("frames_24h", -1), ("last_heard", "yesterday"), ("name", "")):
                station = copy.deepcopy(document)
                station["stations"][0][field] = wrong
                broken.append((f"with a station's {field} {wrong!r}", station))
            station = copy.deepcopy(document)
            del station["stations"][0]["only_heard"]
            broken.append(("with a station without only_heard", station))
        if document.get("satellites"):
            for field, wrong in (("frames", -1), ("unreadable", 1.5), ("last_frame", "yesterday"), ("name", ""),
                                 ("norad", "99101"), ("last_error", "")):
                satellite = copy.deepcopy(document)
                satellite["satellites"][0][field] = wrong
                broken.append((f"with a satellite's {field} {wrong!r}", satellite))
            satellite = copy.deepcopy(document)
            del satellite["satellites"][0]["unreadable"]
            broken.append(("with a satellite without unreadable", satellite))
            satellite = copy.deepcopy(document)
            satellite["satellites"][0]["out_of_normal"][0]["level"] = "normal"
            broken.append(("with a satellite's value out of normal at level normal", satellite))
        for what, variant in broken:
            if validator.is_valid(variant):
                failed = True
                print(f"{path}: the schema accepts it {what}")
    if failed:
        sys.exit(1)
    print(f"{len(files)} status files match {schema_path}")


if __name__ == "__main__":
    main()
