#!/bin/bash
# The journal under SIGKILL: a burst from an engine while the decoder, writing the
# history, sharing with a SiDS server, writing to InfluxDB and publishing to MQTT
# (Debian's influxd and mosquitto, of the test's own), is killed at random instants and started again at once in the
# same folder. One frame in five is a described satellite's (LUMEN-1 of
# tests/fixtures/satellites), which has a history of its own and goes to every
# forwarder under its own name. Every output must end with every frame: each history each once, SiDS
# with at most the one request in flight at each kill again, InfluxDB with its
# repeats in at most one request (the batch in flight) for each kill, MQTT with
# repeats only of the newest batch of 100 and at most a batch for each kill.
#
# Usage: kill_test.sh DECODER
# KILL_FRAMES (4000), KILLS (35), KILL_DESCRIBED (5: every fifth frame LUMEN-1's, 0
# none) and KILL_SEED (random, printed) change the run;
# KILL_KEEP=1 keeps its folders.
set -u
decoder=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
sids=$here/../sids
source "$here/../lib/common.sh"
frames=${KILL_FRAMES:-4000}
kills=${KILLS:-35}
seed=${KILL_SEED:-$((RANDOM * 32768 + RANDOM))}
described=${KILL_DESCRIBED:-5}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_SHARE_BACKOFF_MS=500 DECODER_CLOCK_TRUSTED=1

for tool in influxd mosquitto curl python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAILED: $tool is missing (scripts/install-deps servers installs it)"
        exit 1
    fi
done

test_work kill-test KILL_KEEP
# The station's folder on a disk, as a station's is: each flush takes its time there,
# which is when a kill lands between two files.
test_folder disk kill-test "${TMPDIR:-/tmp}"

# ---- The servers: SiDS over plain HTTP, InfluxDB 1.x behind a proxy that records
# each write (InfluxDB folds a point written twice into one).
serve sids_port "$work/sids.port" "$python" "$sids/sids_server.py" "$work/sids.port" "$work/sids.jsonl" "$work/control" \
    2>> "$work/sids.log" || { echo "FAILED: the SiDS server did not start"; exit 1; }
# InfluxDB is given its ports (it says nothing of one it chose), and started again
# on others if one was taken meanwhile.
influx_pid=
influx_up() { curl -sf "http://127.0.0.1:$influx_port/ping" || ! kill -0 "$influx_pid" 2>/dev/null; }
start_influx() {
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
    spawn influxd run -config "$work/influxdb.conf" >> "$work/influxd.log" 2>&1
    influx_pid=$!
    wait_for 60 influx_up && kill -0 "$influx_pid" 2>/dev/null
}
if ! on_unused_ports influx_port rpc_port -- start_influx ||
    ! serve proxy_port "$work/proxy.port" "$python" "$here/influx_proxy.py" "$work/proxy.port" "$influx_port" "$work/influx.jsonl" ||
    ! curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE burst" >/dev/null; then
    echo "FAILED: influxd did not start"; tail -20 "$work/influxd.log" | sed 's/^/    /'
    exit 1
fi
first_broker() {
    broker_config "$work/mosquitto.conf" "$mqtt_port" - "persistence false" "max_queued_messages 0"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports mqtt_port -- first_broker || { echo "FAILED: the broker did not start"; exit 1; }

spawn "$python" "$here/mqtt_frames.py" "$mqtt_port" qx7t/kill/frame,qx7t/kill/LUMEN-1/frame "$work/mqtt.jsonl"
# The persistent session subscribed before any frame goes.
wait_for 20 test -e "$work/mqtt.jsonl.subscribed" || { echo "FAILED: the subscriber did not subscribe"; exit 1; }

# ---- The engine resumes after the newest frame in the decoder's files, whichever
# kind of file this decoder keeps them in.
folder=$disk
mkdir -p "$folder"
cp -r "$here/../fixtures/satellites" "$work/satellites"
resuming_engine() {
    cd "$folder" && exec "$python" "$here/resuming_engine.py" "$work/engine.port" "$frames" 1 --described "$described" \
        h.csv LUMEN-1.csv decoder.journal share.outbox influx.outbox mqtt.outbox > "$work/resumed.txt"
}
serve engine_port "$work/engine.port" resuming_engine || { echo "FAILED: the engine did not start"; exit 1; }

decoder_pid=
run_decoder() {
    (cd "$folder" && exec "$decoder" 127.0.0.1 "$engine_port" --history h.csv --satellites "$work/satellites/satellites.toml" \
        --share 99123 --callsign DL1ABC-7 --location 49.73145,-8.95564 \
        --share-url "http://127.0.0.1:$sids_port/api/telemetry/" \
        --influx "http://127.0.0.1:$proxy_port/write?db=burst" \
        --mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-topic qx7t/kill >> out.txt 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}
check() { "$python" "$here/check_outputs.py" "$folder/h.csv" "$work/sids.jsonl" "$work/influx.jsonl" "$work/mqtt.jsonl" \
    "$frames" "$kills" --described "$described" --satellite-history "$folder/LUMEN-1.csv" "$@"; }

echo "$frames frames$([ "$described" -gt 0 ] && echo " (every ${described}th LUMEN-1's)"), $kills kills, KILL_SEED=$seed"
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
sizes() { cat "$folder/h.csv" "$folder/LUMEN-1.csv" "$work/sids.jsonl" "$work/influx.jsonl" "$work/mqtt.jsonl" 2>/dev/null | wc -c; }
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
    --data-urlencode 'q=SELECT voltage_1, voltage_2 FROM "99123"; SELECT uptime FROM "99101"' > "$work/points.json"
echo "kills over ${kill_time} s, drained and stopped after $((SECONDS - began)) s;" \
    "the engine sent $(awk '$2 >= $1 { n += $2 - $1 + 1 } END { print n - '"$frames"' }' "$work/resumed.txt")" \
    "frames again that a killed decoder had read but not kept, in $(wc -l < "$work/resumed.txt") connections"
# InfluxDB's own points too: each frame's distinct time is kept in the journal, so
# a point sent again after a kill lands on itself and none takes another's place.
check --points "$work/points.json" --exact-points
checked=$?
"$python" "$sids/check_records.py" "$work/sids.jsonl" 1 "$frames" "$("$decoder" --version | awk '{ print $2; exit }')" \
    --twice "$kills" --described "$described"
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
