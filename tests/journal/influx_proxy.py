#!/usr/bin/python3
"""Passes InfluxDB writes on to the real server and records each one it took (a 2xx
answer) as a JSON line {"body": ...}, so that a test can count the points sent twice,
which the server itself folds into one.

Usage: influx_proxy.py PORT|PORT_FILE UPSTREAM_PORT RECORD

Given a file for its port, it listens on one of the system's choice and writes it there."""
import http.client
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ports  # noqa: E402

lock = threading.Lock()


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() in ("content-type", "authorization")}
        upstream.request("POST", self.path, body, headers)
        answer = upstream.getresponse()
        reply = answer.read()
        upstream.close()
        # Recorded before the answer goes back: a decoder killed now left points in.
        if 200 <= answer.status < 300:
            with lock, open(self.server.record, "a") as record:
                record.write(json.dumps({"body": body.decode(), "received": time.time()}) + "\n")
        self.send_response(answer.status)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class server_quietly(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a decoder killed in the middle of a request


def main():
    server = server_quietly(("127.0.0.1", ports.wanted(sys.argv[1])), handler)
    server.daemon_threads = True
    server.upstream = int(sys.argv[2])
    server.record = sys.argv[3]
    ports.tell(sys.argv[1], server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
