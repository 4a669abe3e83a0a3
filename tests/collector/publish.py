#!/usr/bin/python3
"""Publishes what stations would, with Debian's paho-mqtt, for the collector's test.

Usage: publish.py PORT USER PASSWORD < LINES

Each line is TOPIC<TAB>PAYLOAD, published at QoS 1 and waited for; a line
"sleep SECONDS" pauses; one "retain TOPIC<TAB>PAYLOAD" is published
for the broker to keep, as a station's status is. A payload "frame STATION TIME NUMBER" stands for the frame
message a station publishes for telemetry frame NUMBER heard at TIME (ISO 8601, or
null)."""
import json
import os
import sys
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sids"))
from frame_hex import frame  # noqa: E402


def payload(text):
    words = text.split(" ")
    if len(words) == 4 and words[0] == "frame":
        station, when, number = words[1], words[2], int(words[3])
        return json.dumps({"id": number, "time": None if when == "null" else when, "station": station,
                           "frame": frame(number).hex().upper(), "values": {}})
    return text


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    client = mqtt.Client(client_id="qx7t-test-publisher-%d" % os.getpid(), clean_session=True)
    client.username_pw_set(user, password)
    client.connect("127.0.0.1", port, keepalive=10)
    client.loop_start()
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        if line.startswith("sleep "):
            time.sleep(float(line.split(" ", 1)[1]))
            continue
        retain = line.startswith("retain ")
        topic, text = line[len("retain "):].split("\t", 1) if retain else line.split("\t", 1)
        client.publish(topic, payload(text), qos=1, retain=retain).wait_for_publish()
    client.loop_stop()
    client.disconnect()


main()
