#!/usr/bin/python3
"""A broker that takes connections and never answers: it reads nothing and sends
nothing. HELD appears once it holds a connection.

Usage: silent_broker.py PORT|PORT_FILE HELD"""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402

listener = socket.create_server(("127.0.0.1", ports.wanted(sys.argv[1])))
ports.tell(sys.argv[1], listener.getsockname()[1])
held = []
while True:
    client, _ = listener.accept()
    held.append(client)
    open(sys.argv[2], "w").close()
