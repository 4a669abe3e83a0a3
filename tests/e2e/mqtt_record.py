#!/usr/bin/python3
"""Records every message under # as a JSON line {"topic", "payload", "retain"}, from
before the decoder's first; FILE.subscribed appears once the broker has taken the
subscription. With Debian's paho-mqtt; runs until killed.

Usage: mqtt_record.py PORT FILE"""
import json
import sys
import time

import paho.mqtt.client as mqtt


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    out = open(path, "a", buffering=1)
    client = mqtt.Client(client_id="satellites-recorder", clean_session=True)
    client.on_connect = lambda c, userdata, flags, rc: c.subscribe("#", qos=1) if rc == 0 else None
    client.on_subscribe = lambda c, userdata, mid, granted_qos: open(path + ".subscribed", "w").close()
    client.on_message = lambda c, userdata, msg: out.write(json.dumps(
        {"topic": msg.topic, "payload": msg.payload.decode("utf-8", "replace"), "retain": bool(msg.retain)}) + "\n")
    while True:
        try:
            client.connect("127.0.0.1", port, keepalive=10)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_forever(retry_first_connection=True)


if __name__ == "__main__":
    main()
