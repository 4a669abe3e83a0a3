#!/usr/bin/python3
"""The MQTT tests' subscriber, with Debian's paho-mqtt.

Usage:
  subscriber.py count PORT USER PASSWORD TOPIC FILE
      A persistent session (clean_session false, QoS 1) that appends the id of
      every message on TOPIC to FILE, one a line ("ID dup" for one that came with
      the DUP flag), and reconnects whenever the broker comes back; runs until
      killed. FILE.subscribed appears once the broker has taken the
      subscription. A message on TOPIC/marker, which a test sends after the
      frames, makes FILE.marker: the broker delivers a client's messages in
      order, so what it took before has arrived.
  subscriber.py retained PORT USER PASSWORD FILTER [CAFILE]
      Prints every retained message under FILTER as TOPIC<TAB>PAYLOAD, one a line,
      once none has come for half a second."""
import json
import ssl
import sys
import threading
import time

import paho.mqtt.client as mqtt


def count(port, user, password, topic, path):
    out = open(path, "a", buffering=1)
    client = mqtt.Client(client_id="qx7t-test-counter", clean_session=False)
    client.username_pw_set(user, password)
    client.reconnect_delay_set(min_delay=1, max_delay=1)

    def connected(c, userdata, flags, rc):
        if rc == 0:
            c.subscribe([(topic, 1), (topic + "/marker", 1)])

    def message(c, userdata, msg):
        if msg.topic == topic + "/marker":
            open(path + ".marker", "w").close()
            return
        # The DUP flag tells the broker's own redelivery from a frame the station sent again.
        out.write("%d%s\n" % (json.loads(msg.payload)["id"], " dup" if msg.dup else ""))

    def subscribed(c, userdata, mid, granted_qos):
        open(path + ".subscribed", "w").close()

    client.on_connect = connected
    client.on_message = message
    client.on_subscribe = subscribed
    while True:
        try:
            client.connect("127.0.0.1", port, keepalive=10)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_forever(retry_first_connection=True)


def retained(port, user, password, topic_filter, ca=None):
    got = {}
    last = [time.monotonic()]
    done = threading.Event()
    client = mqtt.Client(clean_session=True)
    client.username_pw_set(user, password)
    if ca:
        client.tls_set(ca_certs=ca)

    def connected(c, userdata, flags, rc):
        if rc != 0:
            print("refused %d" % rc, file=sys.stderr)
            done.set()
            return
        c.subscribe(topic_filter, qos=1)

    def message(c, userdata, msg):
        if msg.retain:
            got[msg.topic] = msg.payload.decode("utf-8")
        last[0] = time.monotonic()

    client.on_connect = connected
    client.on_message = message
    client.connect("localhost" if ca else "127.0.0.1", port, keepalive=10)
    client.loop_start()
    start = time.monotonic()
    while not done.is_set() and time.monotonic() - last[0] < 0.5 or time.monotonic() - start < 1.0:
        time.sleep(0.05)
    client.loop_stop()
    for topic in sorted(got):
        print("%s\t%s" % (topic, got[topic]))


if __name__ == "__main__":
    mode, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "count":
        count(port, user, password, sys.argv[5], sys.argv[6])
    else:
        retained(port, user, password, sys.argv[5], sys.argv[6] if len(sys.argv) > 6 else None)
