#!/bin/bash
# Publishing to a Mosquitto broker of the test's own, on loopback with a password
# file and persistence: a burst of frames through two broker restarts and a SIGKILL
# of the decoder, counted by a subscriber with a persistent session; the discovery
# configs and the retained values; offline after a clean stop; refused credentials;
# a TLS listener with an authority made here.
#
# Usage: mqtt_test.sh DECODER [FRAMES]
set -u
decoder=$(realpath "$1")
frames=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
sids=$here/../sids
python=/usr/bin/python3  # Debian's paho-mqtt is for this one
export DECODER_SHARE_BACKOFF_MS=300 DECODER_CLOCK_TRUSTED=1

base=/dev/shm
[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/mqtt-test.XXXXXX")
pids=()
broker_pid=
cleanup() {
    for pid in "${pids[@]}" $broker_pid; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ -n "${MQTT_TEST_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...
    local name=$1; shift
    if "$@"; then
        passed=$((passed + 1)); echo "ok: $name"
    else
        failed=$((failed + 1)); echo "FAILED: $name"
    fi
}

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.1
    done
}
lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }
at_least() { [ "$(lines "$1")" -ge "$2" ]; }

# The authority and the broker's certificate for localhost.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=MQTT test authority" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null

port=$(free_port)
tls_port=$(free_port)
mosquitto_passwd -b -c "$work/passwords" station s3cret
mosquitto_passwd -b "$work/passwords" reader r3ader
mkdir -p "$work/db"
cat > "$work/mosquitto.conf" <<CONF
per_listener_settings false
user $(id -un)
allow_anonymous false
password_file $work/passwords
persistence true
persistence_location $work/db/
autosave_interval 60
max_queued_messages 0
log_dest file $work/broker.log
listener $port 127.0.0.1
listener $tls_port 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
CONF
start_broker() {
    mosquitto -c "$work/mosquitto.conf" &
    broker_pid=$!
    wait_for 20 listening "$port"
}
stop_broker() {
    kill -TERM "$broker_pid"
    wait "$broker_pid" 2>/dev/null
    broker_pid=
}
start_broker || { echo "FAILED: the broker does not start"; cat "$work/broker.log"; exit 1; }

topic=qx7t/test
ids=$work/ids.txt
"$python" "$here/subscriber.py" count "$port" reader r3ader "$topic/frame" "$ids" &
pids+=($!)
sleep 1  # the persistent session subscribed before any frame goes

engine_port=$(free_port)
"$python" "$sids/engine.py" agwpe "$engine_port" 1 "$frames" &
pids+=($!)
quiet_engine=$(free_port)
"$python" "$sids/engine.py" agwpe "$quiet_engine" 1 0 &
pids+=($!)
wait_for 20 listening "$engine_port" && wait_for 20 listening "$quiet_engine"

mkdir -p "$work/station"
decoder_pid=
run_decoder() {  # run_decoder ENGINE_PORT LOG [URL]
    (cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "${3:-mqtt://station@127.0.0.1:$port}" \
        --mqtt-topic "$topic" --mqtt-discovery 127.0.0.1 "$1" > "$2" 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}

started=$(date +%s.%N)
run_decoder "$engine_port" "$work/run1.txt"
# Through the burst: the broker stopped and started twice, the decoder killed once.
wait_for 300 at_least "$ids" $((frames / 5))
first_rate=$("$python" -c "import sys; print(int($(lines "$ids") / ($(date +%s.%N) - $started)))")
stop_broker; sleep 2; start_broker
wait_for 300 at_least "$ids" $((frames * 2 / 5))
stop_broker; sleep 2; start_broker
wait_for 300 at_least "$ids" $((frames * 3 / 5))
kill -KILL "$decoder_pid"
wait "$decoder_pid" 2>/dev/null
# Restarted while the broker is away: its absence and return are said by this run.
stop_broker
run_decoder "$quiet_engine" "$work/run2.txt"
wait_for 60 grep -q "fails" "$work/run2.txt"
start_broker
wait_for 600 at_least "$ids" "$frames"
sleep 2
# A request carries a batch of up to 100 frames (outputs::mqtt_batch_frames) and a
# lost one goes again whole: the SIGKILL and each broker restart may repeat the batch
# in flight, always one of the newest. Each restart also has the broker send again,
# with the DUP flag, all it had sent the subscriber without seeing the acknowledgement,
# which Mosquitto lets run to hundreds of messages behind a fast station.
batch=100
check "every frame arrives, in order, repeats only of the batches in flight" \
    "$python" "$here/check_ids.py" "$ids" "$frames" $((5 * batch)) "$batch" 3
echo "frames per second to the broker before the first restart: $first_rate"
# Two outages before the backlog drained are one to the console.
check "the broker's absence is said once while frames wait" \
    bash -c "[ \$(grep -c 'Publishing to mqtt://station@127.0.0.1:$port fails' '$work/run1.txt') -eq 1 ]"
waited=$(sed -n 's/^MQTT: \([0-9]*\) frames\? waits\? in decoder.journal from before.*/\1/p' "$work/run2.txt")
check "the restart finds the journal's frames" [ -n "$waited" ]
check "the broker's absence is said once and its return with the count" \
    bash -c "[ \$(grep -c 'Publishing to mqtt://station@127.0.0.1:$port fails (no connection' '$work/run2.txt') -eq 1 ] &&
             grep -q 'Publishing to mqtt://station@127.0.0.1:$port works again: $waited frames sent' '$work/run2.txt'"

retained=$work/retained.txt
"$python" "$here/subscriber.py" retained "$port" reader r3ader "#" > "$retained"
config() { grep "^homeassistant/$1/qx7t_[a-z0-9_-]*/$2/config	" "$retained" | cut -f2-; }
key_is() {  # key_is KIND KEY FIELD VALUE: the config's FIELD is VALUE (JSON)
    "$python" -c 'import json,sys; c=json.loads(sys.argv[1]); sys.exit(0 if c.get(sys.argv[2]) == json.loads(sys.argv[3]) else 1)' \
        "$(config "$1" "$2")" "$3" "$4"
}
check "43 discovery configs" [ "$(grep -c '^homeassistant/.*/config	' "$retained")" -eq 43 ]
check "voltage: unit, class, topics" bash -c "$(declare -f config key_is); python=$python retained=$retained
    key_is sensor voltage_1 unit_of_measurement '\"V\"' && key_is sensor voltage_1 device_class '\"voltage\"' &&
    key_is sensor voltage_1 state_topic '\"$topic/values/voltage_1\"' &&
    key_is sensor voltage_1 availability_topic '\"$topic/status\"' && key_is sensor voltage_1 name '\"voltage 1\"'"
check "current, temperature, time" bash -c "$(declare -f config key_is); python=$python retained=$retained
    key_is sensor current_9 unit_of_measurement '\"mA\"' && key_is sensor current_9 device_class '\"current\"' &&
    key_is sensor temperature_6 unit_of_measurement '\"\\u00b0C\"' && key_is sensor temperature_6 device_class '\"temperature\"' &&
    key_is sensor time_2 device_class '\"timestamp\"'"
check "status bits are binary sensors" bash -c "$(declare -f config key_is); python=$python retained=$retained
    key_is binary_sensor status_bit_24 payload_on '\"true\"' && key_is binary_sensor status_bit_24 state_topic '\"$topic/values/status_bit_24\"'"
last_counter=$("$python" -c "import struct,sys; sys.path.insert(0,'$sids'); from frame_hex import frame; print(struct.unpack('<I', frame($frames)[24+36:24+40])[0])")
check "the newest values retained" grep -qx "$topic/values/counter	$last_counter" "$retained"
check "online while it runs" grep -qx "$topic/status	online" "$retained"

kill -INT "$decoder_pid"
wait "$decoder_pid" 2>/dev/null
"$python" "$here/subscriber.py" retained "$port" reader r3ader "$topic/status" > "$retained"
check "offline after a clean stop" grep -qx "$topic/status	offline" "$retained"

# Refused credentials: said once with the broker's reason, the frames waiting.
rm -rf "$work/station"/decoder.journal*
(cd "$work/station" && exec "$decoder" --mqtt "mqtt://station:n0tit@127.0.0.1:$port" --mqtt-topic "$topic" \
    --journal refused.journal 127.0.0.1 "$engine_port" > "$work/refused.txt" 2>&1) &
refused_pid=$!
pids+=("$refused_pid")
wait_for 20 grep -q "refused the connection" "$work/refused.txt"
sleep 2
kill -INT "$refused_pid"
wait "$refused_pid" 2>/dev/null
check "refused credentials said once, with the reason" \
    bash -c "[ \$(grep -c 'answers the broker refused the connection: .*not authorised' '$work/refused.txt') -eq 1 ]"
check "the password is never shown" bash -c "! grep -q n0tit '$work/refused.txt'"
check "refused frames wait in the journal" bash -c "[ \$(grep -c '^F ' '$work/station/refused.journal') -eq $frames ]"

# Settings that cannot be used end the start with the option named (status 2).
: > "$work/empty.kss"
usage_case() {  # usage_case WORDS LINE: the replay ends at once, its pause being for windows
    local said status
    said=$(cd "$work" && "$decoder" --replay empty.kss "${@:1:$#-1}" 2>&1)
    status=$?
    [ "$status" -eq 2 ] && grep -qF -- "${!#}" <<< "$said"
}
check "an authority that cannot be read" usage_case --mqtt mqtts://b --mqtt-ca "$work/missing.pem" \
    "--mqtt-ca $work/missing.pem cannot be read"
check "a topic with a wildcard" usage_case --mqtt mqtt://b --mqtt-topic a/+ \
    'Invalid topic prefix "a/+" for --mqtt-topic'
check "the MQTT outbox named for another job too" usage_case --mqtt mqtt://b --mqtt-queue h.csv --history h.csv \
    "are the same file"

# A broker that takes the connection and never answers: the report keeps up with the
# frames, and a stop still ends the program within a second.
silent_port=$(free_port)
"$python" - "$silent_port" <<'PY' &
import socket, sys, threading
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
held = []
while True:
    client, _ = listener.accept()
    held.append(client)  # read nothing, answer nothing
PY
pids+=($!)
wait_for 20 listening "$silent_port"
mkdir -p "$work/silent"
(cd "$work/silent" && exec "$decoder" --mqtt "mqtt://127.0.0.1:$silent_port" --mqtt-topic "$topic" \
    127.0.0.1 "$engine_port" > "$work/silent.txt" 2>&1) &
silent_pid=$!
pids+=("$silent_pid")
report_newest() { [ -f "$work/silent/tm.tmp" ] && grep -qx "$last_counter" "$work/silent/tm.tmp"; }
check "a silent broker holds no report up" wait_for 60 report_newest
sleep 1
stop_began=$(date +%s%N)
kill -INT "$silent_pid"; wait "$silent_pid" 2>/dev/null
stop_ms=$((($(date +%s%N) - stop_began) / 1000000))
echo "stop with a silent broker: $stop_ms ms"
check "a stop with a silent broker ends within a second" [ "$stop_ms" -lt 1000 ]

# TLS, with the test's authority; the system's authorities do not know it.
tls_ids=$work/tls.txt
"$python" - "$tls_port" "$work/ca.pem" <<'PY' > "$tls_ids" &
import sys, paho.mqtt.client as mqtt
c = mqtt.Client(); c.username_pw_set("reader", "r3ader"); c.tls_set(ca_certs=sys.argv[2])
c.connect("localhost", int(sys.argv[1])); c.subscribe("tls/test/status", 1)
c.on_message = lambda c, u, m: (print(m.payload.decode(), flush=True))
c.loop_forever()
PY
pids+=($!)
untrusted=$work/untrusted.txt
(cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "mqtts://station@localhost:$tls_port" \
    --mqtt-topic tls/test --journal tls2.journal 127.0.0.1 "$engine_port" > "$untrusted" 2>&1) &
untrusted_pid=$!
pids+=("$untrusted_pid")
wait_for 20 grep -q "fails" "$untrusted"
kill -INT "$untrusted_pid"; wait "$untrusted_pid" 2>/dev/null
check "an authority the system does not know fails the connection" grep -q "fails (TLS failure\|fails (no connection" "$untrusted"
(cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "mqtts://station@localhost:$tls_port" \
    --mqtt-ca "$work/ca.pem" --mqtt-topic tls/test --journal tls2.journal 127.0.0.1 "$quiet_engine" > "$work/tls2.txt" 2>&1) &
tls_pid=$!
pids+=("$tls_pid")
# Every frame the untrusted run kept goes, its mark beside it (or the journal compacted empty).
drained() {
    grep -q online "$tls_ids" &&
        [ "$(grep -c '^F ' "$work/station/tls2.journal")" -eq "$(grep -c '^S ' "$work/station/tls2.journal")" ]
}
wait_for 120 drained
check "over TLS with --mqtt-ca: the waiting frames go" drained
kill -INT "$tls_pid"; wait "$tls_pid" 2>/dev/null

# Each TLS fault with its reason, from a TLS server that shows a certificate that
# fails: expired, for another name, or signed by an authority no one was told of.
openssl req -newkey rsa:2048 -nodes -keyout "$work/bad.key" -out "$work/bad.csr" -subj "/CN=elsewhere" 2>/dev/null
printf 'subjectAltName=DNS:elsewhere.example\n' > "$work/elsewhere.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/expired.pem" -days -1 -extfile "$work/ext.cnf" 2>/dev/null
openssl x509 -req -in "$work/bad.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/elsewhere.pem" -days 2 -extfile "$work/elsewhere.cnf" 2>/dev/null
tls_fault() {  # tls_fault CERTIFICATE KEY CA_OPTION...: the decoder's first failure line
    local fault_port out server decoder_run
    fault_port=$(free_port)
    out=$work/tls-fault-$fault_port.txt
    "$python" - "$fault_port" "$1" "$2" <<'PY' &
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    peer, _ = listener.accept()
    try:
        context.wrap_socket(peer, server_side=True).close()
    except (ssl.SSLError, OSError):
        peer.close()
PY
    server=$!
    pids+=("$server")
    wait_for 20 listening "$fault_port"
    shift 2
    (cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "mqtts://station@127.0.0.1:$fault_port" \
        "$@" --mqtt-topic tls/fault --journal tls-fault.journal 127.0.0.1 "$engine_port" > "$out" 2>&1) &
    decoder_run=$!
    pids+=("$decoder_run")
    wait_for 20 grep -q "fails" "$out"
    kill -INT "$decoder_run"; wait "$decoder_run" 2>/dev/null
    kill "$server"; wait "$server" 2>/dev/null
    grep -m1 "fails" "$out"
}
expired=$(tls_fault "$work/expired.pem" "$work/server.key" --mqtt-ca "$work/ca.pem")
check "an expired certificate is said to be expired" \
    grep -qF "fails (TLS failure: the broker's certificate is refused: certificate has expired)" <<< "$expired"
elsewhere=$(tls_fault "$work/elsewhere.pem" "$work/bad.key" --mqtt-ca "$work/ca.pem")
check "a certificate for another name is said to be so" grep -qF \
    "fails (TLS failure: the broker's certificate is refused: IP address mismatch (it is not for 127.0.0.1))" <<< "$elsewhere"
unknown=$(tls_fault "$work/server.pem" "$work/server.key")
check "an authority the system does not know is said to be unknown" grep -qF \
    "fails (TLS failure: the broker's certificate is refused: unable to get local issuer certificate (no authority of the system's signed it: --mqtt-ca FILE names its own))" <<< "$unknown"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
