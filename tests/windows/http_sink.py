"""A web server for the HTTP client's tests, on 127.0.0.1 at a port of the system's
choice (written to PORT_FILE once listening). Each request is appended to LOG_FILE as
one JSON line: method, path, Content-Type and the body in hex. The path (its query
aside) picks the answer: /created 201 and /bad 400 with empty bodies, /moved a 301
to /created, /hang reads the request and never answers, /reset reads it and resets
the connection. With CERT and KEY it speaks TLS.
Usage: http_sink.py PORT_FILE LOG_FILE [CERT KEY]"""

import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading

port_file, log_file = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()
stop = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.record()

    def do_GET(self):
        self.record()

    def record(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "content_type": self.headers.get("Content-Type"), "body": body.hex()}
        with log_lock, open(log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")
        route = self.path.split("?")[0]
        if route == "/hang":
            stop.wait()
            return
        if route == "/reset":
            # Closed with a reset once the request is in: no answer at all.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        answers = {"/created": 201, "/moved": 301}
        self.send_response(answers.get(route, 400))
        if route == "/moved":
            self.send_header("Location", "/created")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    # The handshake on the request's own thread: one that fails or stalls holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
try:
    server.serve_forever()
finally:
    stop.set()
