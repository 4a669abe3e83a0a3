#!/usr/bin/python3
"""Records every frame message on TOPIC (or each of several, given with commas between
them) as a JSON line {"frame": HEX, "topic": TOPIC, "received": SECONDS} (and a described
satellite's "satellite" and "uptime" as its message gives them), through a
persistent session (QoS 1) that outlives the decoder's restarts; runs until killed.
FILE.subscribed appears once the broker has taken the subscription.
With Debian's paho-mqtt.

Usage: mqtt_frames.py PORT TOPIC FILE [CLIENT_ID]"""
import json
import sys
import time

import paho.mqtt.client as mqtt


def main():
    port, topic, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    client_id = sys.argv[4] if len(sys.argv) > 4 else "qx7t-kill-test"
    out = open(path, "a", buffering=1)
    client = mqtt.Client(client_id=client_id, clean_session=False)
    client.on_connect = lambda c, userdata, flags, rc: c.subscribe([(t, 1) for t in topic.split(",")]) if rc == 0 else None
    client.on_subscribe = lambda c, userdata, mid, granted_qos: open(path + ".subscribed", "w").close()
    def message(c, userdata, msg):
        payload = json.loads(msg.payload)
        record = {"frame": payload["frame"], "topic": msg.topic, "received": time.time()}
        if "satellite" in payload:  # a described satellite's: its name and uptime as read
            record.update(satellite=payload["satellite"], uptime=payload.get("values", {}).get("uptime"))
        out.write(json.dumps(record) + "\n")

    client.on_message = message
    while True:
        try:
            client.connect("127.0.0.1", port, keepalive=10)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_forever(retry_first_connection=True)


if __name__ == "__main__":
    main()
