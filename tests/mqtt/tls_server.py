#!/usr/bin/python3
"""A TLS server that shows CERT (with KEY) to each client and closes: a broker whose
certificate the client's check must refuse.

Usage: tls_server.py PORT|PORT_FILE CERT KEY"""
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
listener = socket.create_server(("127.0.0.1", ports.wanted(sys.argv[1])))
ports.tell(sys.argv[1], listener.getsockname()[1])
while True:
    peer, _ = listener.accept()
    try:
        context.wrap_socket(peer, server_side=True).close()
    except (ssl.SSLError, OSError):
        peer.close()
