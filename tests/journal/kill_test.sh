#!/bin/bash
# The journal under SIGKILL: a burst from an engine while the decoder, writing the
# history, sharing with a SiDS server, writing to InfluxDB and publishing to MQTT
# (Debian's influxd and mosquitto, of the test's own), is killed at random instants and started again at once in the
# same folder. Every output must end with every frame: the history each once, SiDS
# with at most the one request in flight at each kill again, InfluxDB with its
# repeats in at most one request (the batch in flight) for each kill, MQTT with
# repeats only of the newest batch of 100 and at most a batch for each kill.
#
# Usage: kill_test.sh DECODER
# KILL_FRAMES (4000), KILLS (35) and KILL_SEED (random, printed) change the run;
# KILL_KEEP=1 keeps its folders.
set -u
decoder=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
sids=$here/../sids
frames=${KILL_FRAMES:-4000}
kills=${KILLS:-35}
seed=${KILL_SEED:-$((RANDOM * 32768 + RANDOM))}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_SHARE_BACKOFF_MS=500 DECODER_CLOCK_TRUSTED=1

python=/usr/bin/python3  # Debian's paho-mqtt is for this one
for tool in influxd mosquitto curl python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAILED: $tool is missing (scripts/install-deps servers installs it)"
        exit 1
    fi
done

base=/dev/shm
[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/kill-test.XXXXXX")
# The station's folder on a disk, as a station's is: each flush takes its time there,
# which is when a kill lands between two files.
disk=$(mktemp -d "${TMPDIR:-/tmp}/kill-test.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${KILL_KEEP:-0}" = 1 ]; then echo "kept $work and $disk"; else rm -rf "$work" "$disk"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {  # SECONDS COMMAND...: true once COMMAND is
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.2
    done
}
background() { "$@" & pids+=("$!"); }

# ---- The servers: SiDS over plain HTTP, InfluxDB 1.x behind a proxy that records
# each write (InfluxDB folds a point written twice into one).
sids_port=$(free_port)
background python3 "$sids/sids_server.py" "$sids_port" "$work/sids.jsonl" "$work/control" 2>> "$work/sids.log"
influx_port=$(free_port)
rpc_port=$(free_port)
cat > "$work/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$work/influxdb/meta"
[data]
  dir = "$work/influxdb/data"
  wal-dir = "$work/influxdb/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[retention]
  enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$influx_port"
  log-enabled = false
CONF
influxd run -config "$work/influxdb.conf" >> "$work/influxd.log" 2>&1 &
pids+=("$!")
proxy_port=$(free_port)
background python3 "$here/influx_proxy.py" "$proxy_port" "$influx_port" "$work/influx.jsonl"
if ! wait_for 60 curl -sf "http://127.0.0.1:$influx_port/ping" ||
    ! curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE burst" >/dev/null; then
    echo "FAILED: influxd did not start"; tail -20 "$work/influxd.log" | sed 's/^/    /'
    exit 1
fi
mqtt_port=$(free_port)
cat > "$work/mosquitto.conf" <<CONF
per_listener_settings false
user $(id -un)
allow_anonymous true
persistence false
max_queued_messages 0
log_dest file $work/broker.log
listener $mqtt_port 127.0.0.1
CONF
background mosquitto -c "$work/mosquitto.conf" 2>> "$work/broker.log"
if ! wait_for 20 listening "$sids_port" || ! wait_for 20 listening "$proxy_port" || ! wait_for 20 listening "$mqtt_port"; then
    echo "FAILED: a server did not start"; exit 1
fi

background "$python" "$here/mqtt_frames.py" "$mqtt_port" qx7t/kill/frame "$work/mqtt.jsonl"
sleep 1  # the persistent session subscribed before any frame goes

# ---- The engine resumes after the newest frame in the decoder's files, whichever
# kind of file this decoder keeps them in.
folder=$disk
mkdir -p "$folder"
engine_port=$(free_port)
(cd "$folder" && exec python3 "$here/resuming_engine.py" "$engine_port" "$frames" 1 \
    h.csv decoder.journal share.outbox influx.outbox mqtt.outbox > "$work/resumed.txt") &
pids+=("$!")
wait_for 20 listening "$engine_port" || { echo "FAILED: the engine did not start"; exit 1; }

decoder_pid=
run_decoder() {
    (cd "$folder" && exec "$decoder" 127.0.0.1 "$engine_port" --history h.csv \
        --share 99123 --callsign DL1ABC-7 --location 49.73145,-8.95564 \
        --share-url "http://127.0.0.1:$sids_port/api/telemetry/" \
        --influx "http://127.0.0.1:$proxy_port/write?db=burst" \
        --mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-topic qx7t/kill >> out.txt 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}
check() { python3 "$here/check_outputs.py" "$folder/h.csv" "$work/sids.jsonl" "$work/influx.jsonl" "$work/mqtt.jsonl" \
    "$frames" "$kills" "$@"; }

echo "$frames frames, $kills kills, KILL_SEED=$seed"
RANDOM=$seed
began=$SECONDS
run_decoder
for _ in $(seq "$kills"); do
    pause=$((20 + RANDOM % 281))
    sleep "$(printf '0.%03d' "$pause")"
    kill -KILL "$decoder_pid"; wait "$decoder_pid" 2>/dev/null
    run_decoder
done
kill_time=$((SECONDS - began))
# Until every output has every frame, or nothing has come for 10 s.
sizes() { cat "$folder/h.csv" "$work/sids.jsonl" "$work/influx.jsonl" "$work/mqtt.jsonl" 2>/dev/null | wc -c; }
last_size=-1
still=0
until check --ready || [ $still -ge 50 ] || [ $((SECONDS - began)) -ge 120 ]; do
    sleep 0.2
    size=$(sizes)
    if [ "$size" -eq "$last_size" ]; then still=$((still + 1)); else still=0; last_size=$size; fi
done
kill -INT "$decoder_pid"; wait "$decoder_pid"
status=$?
connections() { [ "$(wc -l < "$work/resumed.txt")" -gt "$kills" ]; }
wait_for 5 connections  # the engine says a connection's last frame once it closed
curl -sf -G "http://127.0.0.1:$influx_port/query" --data-urlencode db=burst \
    --data-urlencode 'q=SELECT voltage_1, voltage_2 FROM "99123"' > "$work/points.json"
echo "kills over ${kill_time} s, drained and stopped after $((SECONDS - began)) s;" \
    "the engine sent $(awk '$2 >= $1 { n += $2 - $1 + 1 } END { print n - '"$frames"' }' "$work/resumed.txt")" \
    "frames again that a killed decoder had read but not kept, in $(wc -l < "$work/resumed.txt") connections"
# InfluxDB's own points too: each frame's distinct time is kept in the journal, so
# a point sent again after a kill lands on itself and none takes another's place.
check --points "$work/points.json" --exact-points
checked=$?
python3 "$sids/check_records.py" "$work/sids.jsonl" 1 "$frames" "$("$decoder" --version | awk '{ print $2; exit }')" \
    --twice "$kills"
fields=$?
# A stop request ends the program by its own signal.
if [ "$status" -ne 130 ] || grep -q "rror\|annot" "$folder/out.txt"; then
    echo "the last run ended with $status:"; grep -v "^QX7T\|^  " "$folder/out.txt" | tail -20 | sed 's/^/    /'
fi
if [ "$checked" -eq 0 ] && [ "$fields" -eq 0 ] && [ "$status" -eq 130 ]; then
    echo "ok every output has every frame after $kills kills"
else
    echo "FAILED every output has every frame after $kills kills (KILL_SEED=$seed)"
    exit 1
fi
