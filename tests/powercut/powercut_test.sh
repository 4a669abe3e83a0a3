#!/bin/bash
# Power cuts under every output. The decoder writes the history, the report, the page,
# status and metrics and shares through its journal with a SiDS server, InfluxDB (behind
# the recording proxy) and Mosquitto, all of the test's own, under a burst of frames;
# a collector takes the frames back from the broker with its journal, history and
# stations file. Both run on powercut_fs.py, which records every change and every sync.
# check_cuts.py then makes the folder as the disk would hold it after a power cut at
# each sync (right before it and right after it) and at random instants, starts the
# decoder again on it, and checks every promise the README makes about a power cut.
#
# Usage: powercut_test.sh DECODER [--control]
# --control runs the recording under eatmydata (every sync a no-op): the test then
# passes only when the checks find broken promises, which proves they see them.
# POWERCUT_FRAMES (80), POWERCUT_CUTS (1000), POWERCUT_SEED (random, printed),
# POWERCUT_WORKERS (2) change the run; POWERCUT_KEEP=1 keeps its folders.
set -u
decoder=$(realpath "$1")
control=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
journal=$here/../journal
sids=$here/../sids
frames=${POWERCUT_FRAMES:-80}
seed=${POWERCUT_SEED:-$((RANDOM * 32768 + RANDOM))}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_SHARE_BACKOFF_MS=300 DECODER_CLOCK_TRUSTED=1
# The journals are compacted within the burst, so that cuts land around each compaction.
export DECODER_COLLECTOR_JOURNAL_LINES=20

source "$here/../lib/common.sh"  # $python: Debian's, whose pyfuse3 and paho-mqtt these are
for tool in influxd mosquitto curl fusermount3 eatmydata; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAILED: $tool is missing (scripts/install-deps servers installs it)"
        exit 1
    fi
done
if ! "$python" -c 'import pyfuse3, trio, paho.mqtt.client' 2>/dev/null || [ ! -e /dev/fuse ]; then
    echo "FAILED: pyfuse3, paho-mqtt or /dev/fuse is missing (scripts/install-deps servers installs them)"
    exit 1
fi

test_work powercut-test POWERCUT_KEEP
mount=$work/mount
# Unmounted once the programs are killed, lazily if one is still going: the file
# system's process then ends, and the folder can go.
fs_pid=
unmount() {
    if grep -q " $mount fuse" /proc/mounts; then fusermount3 -u "$mount" 2>/dev/null || fusermount3 -uz "$mount"; fi
    [ -z "$fs_pid" ] || kill -KILL "$fs_pid" 2>/dev/null
}
at_cleanup unmount

# ---- The servers, as the SIGKILL test has them: one set for the recorded run and one
# for each worker that starts the decoder again after the cuts. InfluxDB and Mosquitto
# are given their ports, and started again on others if one was taken meanwhile.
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
    ! curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE burst" >/dev/null; then
    echo "FAILED: influxd did not start"; tail -20 "$work/influxd.log" | sed 's/^/    /'
    exit 1
fi
first_broker() {
    broker_config "$work/mosquitto.conf" "$mqtt_port" - "persistence false" "max_queued_messages 0"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports mqtt_port -- first_broker || { echo "FAILED: mosquitto did not start"; exit 1; }
workers=${POWERCUT_WORKERS:-2}
servers=()  # NAME:SIDS_PORT:PROXY_PORT, for the recording and each worker
for name in run $(seq "$workers"); do
    mkdir -p "$work/$name"
    serve sids_port "$work/$name/sids.port" "$python" "$sids/sids_server.py" "$work/$name/sids.port" \
        "$work/$name/sids.jsonl" "$work/$name/control" 2>> "$work/sids.log" &&
        serve proxy_port "$work/$name/proxy.port" "$python" "$journal/influx_proxy.py" "$work/$name/proxy.port" \
            "$influx_port" "$work/$name/influx.jsonl" || { echo "FAILED: a server did not start"; exit 1; }
    spawn "$python" "$journal/mqtt_frames.py" "$mqtt_port" "qx7t/pc$name/frame" "$work/$name/mqtt.jsonl" \
        "qx7t-powercut-$name"
    servers+=("$name:$sids_port:$proxy_port")
done
# The persistent sessions subscribed before any frame goes.
subscribed() { for name in run $(seq "$workers"); do [ -e "$work/$name/mqtt.jsonl.subscribed" ] || return 1; done; }
wait_for 20 subscribed || { echo "FAILED: a subscriber did not subscribe"; exit 1; }

# ---- The recorded run.
mkdir -p "$work/backing" "$mount"
"$python" "$here/powercut_fs.py" "$work/backing" "$mount" "$work/log" 2>> "$work/fs.log" &
fs_pid=$!
wait_for 20 mountpoint -q "$mount" || { echo "FAILED: the power-cut file system did not mount"; cat "$work/fs.log"; exit 1; }
mkdir "$mount/collector"
# The collector's folder is the test's: on the disk before either program starts.
"$python" -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$mount"
sync_mode=()
[ "$control" = --control ] && sync_mode=(eatmydata)
IFS=: read -r _ sids_port proxy_port <<< "${servers[0]}"
resuming_engine() {
    cd "$mount" && exec "$python" "$journal/resuming_engine.py" "$work/engine.port" "$frames" 15 \
        h.csv decoder.journal > "$work/resumed.txt"
}
serve engine_port "$work/engine.port" resuming_engine || { echo "FAILED: the engine did not start"; exit 1; }
engine_pid=${pids[-1]}
decoder_options=(--history h.csv --page tm.html --status status.json --metrics metrics.prom
    --share 99123 --callsign DL1ABC-7 --location 49.73145,-8.95564)
(cd "$mount/collector" && exec "${sync_mode[@]}" "$decoder" --mqtt-source "mqtt://127.0.0.1:$mqtt_port" \
    --mqtt-topic qx7t/pcrun --mqtt-client-id powercut-collector \
    --history history.csv --stations stations.csv > "$work/collector.txt" 2>&1) &
collector_pid=$!
pids+=("$collector_pid")
(cd "$mount" && exec "${sync_mode[@]}" "$decoder" 127.0.0.1 "$engine_port" "${decoder_options[@]}" \
    --share-url "http://127.0.0.1:$sids_port/api/telemetry/" \
    --influx "http://127.0.0.1:$proxy_port/write?db=burst" \
    --mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-topic qx7t/pcrun > "$work/decoder.txt" 2>&1) &
decoder_pid=$!
pids+=("$decoder_pid")
everything() { "$python" "$journal/check_outputs.py" "$mount/h.csv" "$work/run/sids.jsonl" "$work/run/influx.jsonl" \
    "$work/run/mqtt.jsonl" "$frames" 0 --ready &&
    [ "$(grep -c . "$mount/collector/history.csv" 2>/dev/null)" -gt "$frames" ]; }
# Every frame at every server, and then its mark in the journal: the recording ends
# with nothing waiting.
if ! wait_for 120 everything || ! wait_for 20 journal_drained "$mount/decoder.journal"; then
    echo "FAILED: the recorded run did not deliver every frame"; tail "$work/decoder.txt" "$work/collector.txt"; exit 1
fi
kill -INT "$decoder_pid" "$collector_pid"
wait "$decoder_pid" "$collector_pid"
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null  # its working folder is in the mount
fusermount3 -u "$mount"

# ---- The cuts.
worker_servers=("${servers[@]:1}")
"$python" "$here/check_cuts.py" --log "$work/log" --decoder "$decoder" --work "$work" --seed "$seed" \
    --cuts "${POWERCUT_CUTS:-1000}" --mqtt "$mqtt_port" --workers "${worker_servers[*]}" \
    --recorded "$work/run" ${control:+--control} -- "${decoder_options[@]}"
