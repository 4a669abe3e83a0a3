#!/usr/bin/env bash
# A host name with two addresses, the first where nothing listens: the engine, MQTT
# (plain and over TLS), InfluxDB and sharing must each reach their server at the
# second, as getaddrinfo's users do. The servers run in a network namespace of the
# test's own, on 127.0.0.1 only, and its own hosts file (/etc/netns/NAME/hosts, which
# `ip netns exec` puts in place of /etc/hosts) gives:
#   both.test  ::1 first (as Debian's netbase gives localhost), then 127.0.0.1
#   two.test   127.0.0.2 first (nothing there), then 127.0.0.1
#
# Usage: addresses_test.sh DECODER   (as root)
set -u
decoder=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sids=$here/../sids
source "$here/../lib/common.sh"
ns=decoder-addresses-$$
test_work addresses-test
# ip netns exec waits for its command as a child: each is ended through the namespace,
# then the namespace and its hosts file go.
end_namespace() {
  local pid
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns"
}
at_cleanup end_namespace
# check_or_show LOG NAME COMMAND...: a check whose failure shows the decoder's console.
check_or_show() {
  local log=$1 before=$failed
  shift
  check "$@"
  [ "$failed" -eq "$before" ] || { [ -f "$log" ] && sed 's/^/    /' "$log" | head -20; }
}
holds() { [[ $1 == *"$2"* ]]; }
in_ns() { ip netns exec "$ns" "$@"; }
# Inside the namespace, where its servers are.
listening_in_ns() { in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

for tool in ip mosquitto mosquitto_sub openssl "$python"; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing: scripts/install-deps e2e servers"; exit 1; }
done
# 127.0.0.2 an address of its own, so that the resolver's sorting by source address
# leaves the two addresses of two.test in the order the hosts file gives.
ip netns add "$ns" && ip -n "$ns" link set lo up && ip -n "$ns" address add 127.0.0.2/32 dev lo || { echo "FAILED: no network namespace (run as root)"; exit 1; }
mkdir -p "/etc/netns/$ns"
printf '::1 both.test\n127.0.0.1 both.test\n127.0.0.2 two.test\n127.0.0.1 two.test\n' > "/etc/netns/$ns/hosts"
# The resolver's own order, which the cases stand on, asked as the clients ask it
# (no AI_ADDRCONFIG, which getent would set, dropping IPv6 with only loopback here).
for pair in both.test:::1 two.test:127.0.0.2; do
  name=${pair%%:*} first=${pair#*:}
  got=$(in_ns "$python" -c 'import socket, sys
print(socket.getaddrinfo(sys.argv[1], None, socket.AF_UNSPEC, socket.SOCK_STREAM)[0][4][0])' "$name")
  [ "$got" = "$first" ] || { echo "FAILED: $name resolves first to '$got' here, not $first"; exit 1; }
done

# The servers, on 127.0.0.1 only: Mosquitto (plain and TLS), SiDS, a stand-in InfluxDB
# that keeps each write's body, and an AGWPE engine.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=Address test authority" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=both.test" 2>/dev/null
printf 'subjectAltName=DNS:both.test,DNS:two.test\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null
mqtt=1883 mqtts=8883 influx=8086 share=8080 engine=8000
cat > "$work/mosquitto.conf" <<CONF
per_listener_settings false
user $(id -un)
allow_anonymous true
persistence false
log_dest file $work/broker.log
listener $mqtt 127.0.0.1
listener $mqtts 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
CONF
cat > "$work/influx.py" <<'PY'
import http.server, sys
class Write(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "ab") as points:
            points.write(body if body.endswith(b"\n") else body + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Write).serve_forever()
PY
# The namespace is the test's alone: its ports are fixed, no other program takes them.
spawn in_ns mosquitto -c "$work/mosquitto.conf"
spawn in_ns "$python" "$work/influx.py" "$influx" "$work/points.txt"
spawn in_ns "$python" "$sids/sids_server.py" "$share" "$work/shared.txt" "$work/control"
spawn in_ns "$python" "$sids/engine.py" agwpe "$engine" 1 3
for port in $mqtt $mqtts $influx $share $engine; do
  wait_for 20 listening_in_ns "$port" || { echo "FAILED: nothing listens on 127.0.0.1:$port"; cat "$work/broker.log"; exit 1; }
done

# One decoder a case, every output to the name: its three frames must reach each.
run_case() {  # NAME MQTT-URL [ARGS...]
  local name=$1 url=$2 folder="$work/$1" topic="addresses/$1"
  shift 2
  rm -f "$work/points.txt" "$work/shared.txt"
  mkdir -p "$folder"
  (cd "$folder" && DECODER_CLOCK_TRUSTED=1 DECODER_SHARE_BACKOFF_MS=300 exec ip netns exec "$ns" "$decoder" \
    --mqtt "$url" --mqtt-topic "$topic" "$@" \
    --influx "http://$name:$influx/write?db=test" \
    --share 99123 --callsign DL1ABC-7 --location 49.73145,-8.95564 --share-url "http://$name:$share/api/telemetry/" \
    "$name" "$engine" > out.txt 2>&1) &
  local decoder_pid=$!
  pids+=("$decoder_pid")
  check_or_show "$folder/out.txt" "$name: the engine reached" wait_for 20 grep -q "^Connected to " "$folder/out.txt"
  check_or_show "$folder/out.txt" "$name: sharing reached" wait_for 30 at_least "$work/shared.txt" 3
  check_or_show "$folder/out.txt" "$name: InfluxDB reached" wait_for 30 at_least "$work/points.txt" 3
  local seen
  seen=$(in_ns mosquitto_sub -h 127.0.0.1 -p "$mqtt" -t "$topic/frame" -t "$topic/status" -v -W 10 -C 2 2>/dev/null |
    sort | tr '\n' ' ')
  check_or_show "$folder/out.txt" "$name: MQTT reached ($url)" holds "$seen" "$topic/status online"
  kill -INT "$decoder_pid" 2>/dev/null
  wait "$decoder_pid" 2>/dev/null
}

run_case both.test "mqtt://both.test:$mqtt"
run_case two.test "mqtt://two.test:$mqtt"
# Over TLS the certificate is checked against the name: the same name is tried over
# each family.
run_case both.test "mqtts://both.test:$mqtts" --mqtt-ca "$work/ca.pem"

checks_done
