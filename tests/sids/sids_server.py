#!/usr/bin/python3
"""A SiDS server for the sharing tests, reading frames as SatNOGS DB does: a
form-encoded POST with noradID, source, timestamp, frame, locator, latitude,
longitude and version; 201 with an empty body for a frame it takes, 400 for an empty
frame or a position that is no number or out of range.

Usage: sids_server.py PORT|PORT_FILE RECORD CONTROL [CERT KEY]

Every request it takes goes to RECORD as one JSON object a line. CONTROL holds the
answer for the next requests, read at each one: "201" (or missing), "500 N" (500 for
N requests, then 201), "400 N", "404", "hang" (never answers). With CERT and KEY it
speaks HTTPS. Given a file for its port, it listens on one of the system's
choice and writes it there."""
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402

lock = threading.Lock()


def position(text, positive, negative, limit):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)([A-Z])", text or "")
    if not match or match.group(2) not in (positive, negative):
        return None
    value = float(match.group(1)) * (1 if match.group(2) == positive else -1)
    return value if -limit <= value <= limit else None


def refusal(fields):
    if not fields.get("frame"):
        return {"frame": ["This field may not be blank."]}
    if fields.get("locator") == "longLat":
        if position(fields.get("latitude"), "N", "S", 90) is None:
            return {"latitude": ["A valid number is required."]}
        if position(fields.get("longitude"), "E", "W", 180) is None:
            return {"longitude": ["A valid number is required."]}
    return None


class control:
    """The answer the test asked for, counting down "500 N" and "400 N"."""

    def __init__(self, path):
        self.path = path

    def next(self):
        with lock:
            try:
                with open(self.path) as text:
                    words = text.read().split()
            except FileNotFoundError:
                words = []
            if not words:
                return "201"
            if len(words) == 2:
                left = int(words[1])
                with open(self.path + ".tmp", "w") as text:
                    text.write(f"{words[0]} {left - 1}" if left > 1 else "201")
                os.replace(self.path + ".tmp", self.path)
            return words[0]


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("ascii", "replace")
        mode = self.server.control.next()
        if mode == "hang":
            time.sleep(3600)
            return
        if mode in ("500", "404", "400"):
            self.answer(int(mode), b'{"detail": "told to"}' if mode == "400" else b"")
            return
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            self.answer(415)
            return
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        refused = refusal(fields)
        if refused:
            self.answer(400, json.dumps(refused).encode())
            return
        fields["_path"] = self.path
        fields["_user_agent"] = self.headers.get("User-Agent", "")
        fields["_received"] = time.time()
        with lock, open(self.server.record, "a") as record:
            record.write(json.dumps(fields, sort_keys=True) + "\n")
        self.answer(201)


def main():
    where, record, control_path = sys.argv[1], sys.argv[2], sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", ports.wanted(where)), handler)
    server.daemon_threads = True
    server.record = record
    server.control = control(control_path)
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports.tell(where, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
