#!/usr/bin/python3
"""Records every message under the filters given, with Debian's paho-mqtt, for the
satellites' MQTT tests.

Usage: record.py PORT FILE FILTER...

Appends one JSON object a message to FILE: {"topic", "payload", "retain"}, the payload
as text. FILE.subscribed appears once the broker has taken every subscription; runs
until killed."""
import json
import sys

import paho.mqtt.client as mqtt


def main():
    port, path, filters = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    out = open(path, "a", buffering=1)

    def connected(client, userdata, flags, rc):
        client.subscribe([(f, 1) for f in filters])

    def subscribed(client, userdata, mid, granted):
        open(path + ".subscribed", "w").close()

    def message(client, userdata, m):
        out.write(json.dumps({"topic": m.topic, "payload": m.payload.decode("utf-8", "replace"),
                              "retain": bool(m.retain)}) + "\n")

    client = mqtt.Client(client_id="qx7t-test-recorder", clean_session=True)
    client.on_connect = connected
    client.on_subscribe = subscribed
    client.on_message = message
    client.connect("127.0.0.1", port, keepalive=10)
    client.loop_forever()


main()
