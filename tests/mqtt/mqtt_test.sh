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
source "$here/../lib/common.sh"
export DECODER_SHARE_BACKOFF_MS=300 DECODER_CLOCK_TRUSTED=1
test_work mqtt-test MQTT_TEST_KEEP

# The authority and the broker's certificate for localhost.
test_authority "$work" "MQTT test authority"

broker_users "$work/passwords" station:s3cret reader:r3ader
mkdir -p "$work/db"
# Restarted on the same ports: the decoder's URL names them.
first_broker() {
    broker_config "$work/mosquitto.conf" "$port" "$work/passwords" "persistence true" "persistence_location $work/db/" \
        "autosave_interval 60" "max_queued_messages 0" "listener $tls_port 127.0.0.1" "cafile $work/ca.pem" \
        "certfile $work/server.pem" "keyfile $work/server.key"
    broker_start "$work/mosquitto.conf"
}
start_broker() { broker_start "$work/mosquitto.conf"; }
stop_broker() { broker_stop; }
on_unused_ports port tls_port -- first_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }

topic=qx7t/test
ids=$work/ids.txt
spawn "$python" "$here/subscriber.py" count "$port" reader r3ader "$topic/frame" "$ids"
# The persistent session subscribed before any frame goes.
wait_for 20 test -e "$ids.subscribed" || { echo "FAILED: the subscriber does not subscribe"; exit 1; }

serve engine_port "$work/engine.port" "$python" "$sids/engine.py" agwpe "$work/engine.port" 1 "$frames" &&
    serve quiet_engine "$work/quiet.port" "$python" "$sids/engine.py" agwpe "$work/quiet.port" 1 0 ||
    { echo "FAILED: the engines do not start"; exit 1; }

mkdir -p "$work/station"
decoder_pid=
run_decoder() {  # run_decoder ENGINE_PORT LOG [URL]
    (cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "${3:-mqtt://station@127.0.0.1:$port}" \
        --mqtt-topic "$topic" --mqtt-discovery 127.0.0.1 "$1" > "$2" 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}
# Every frame of the station's journal sent and marked, so that it sends none again,
# then a marker after them through the broker: once it reached the subscriber, so
# has everything the broker took before it.
all_arrived() {  # all_arrived JOURNAL
    wait_for 60 journal_drained "$1" || return 1
    rm -f "$ids.marker"
    mosquitto_pub -h 127.0.0.1 -p "$port" -u reader -P r3ader -q 1 -t "$topic/frame/marker" -m after &&
        wait_for 20 test -e "$ids.marker"
}

started=$(date +%s.%N)
run_decoder "$engine_port" "$work/run1.txt"
# Through the burst: the broker stopped and started twice, the decoder killed once.
wait_for 300 at_least "$ids" $((frames / 5))
first_rate=$("$python" -c "import sys; print(int($(lines "$ids") / ($(date +%s.%N) - $started)))")
stop_broker; wait_for 20 grep -q "fails" "$work/run1.txt"; start_broker
wait_for 300 at_least "$ids" $((frames * 2 / 5))
# Away long enough for the station to try again into the outage (its backoff is
# 300 ms), which it says nothing of: the second outage's length is the case itself.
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
all_arrived "$work/station/decoder.journal"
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
# Refused three times more by the broker after saying so, and said no more.
refusals() { grep -c "not authorised" "$work/mosquitto.conf.log"; }
said_at=$(refusals)
more_refusals() { [ "$(refusals)" -ge $((said_at + 3)) ]; }
wait_for 20 more_refusals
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
serve silent_port "$work/silent.port" "$python" "$here/silent_broker.py" "$work/silent.port" "$work/silent.held"
mkdir -p "$work/silent"
(cd "$work/silent" && exec "$decoder" --mqtt "mqtt://127.0.0.1:$silent_port" --mqtt-topic "$topic" \
    127.0.0.1 "$engine_port" > "$work/silent.txt" 2>&1) &
silent_pid=$!
pids+=("$silent_pid")
report_newest() { [ -f "$work/silent/tm.tmp" ] && grep -qx "$last_counter" "$work/silent/tm.tmp"; }
check "a silent broker holds no report up" wait_for 60 report_newest
# The stop comes while the broker holds the station's connection unanswered.
wait_for 20 test -e "$work/silent.held"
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
    serve fault_port "$work/tls-fault.port" "$python" "$here/tls_server.py" "$work/tls-fault.port" "$1" "$2"
    server=$!
    out=$work/tls-fault-$fault_port.txt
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

checks_done
