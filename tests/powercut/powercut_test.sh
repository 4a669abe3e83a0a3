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

python=/usr/bin/python3  # Debian's pyfuse3 and paho-mqtt are for this one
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

base=/dev/shm
[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/powercut-test.XXXXXX")
mount=$work/mount
pids=()
cleanup() {
    # Unmounted first, lazily if still busy: the file system's process goes with the others.
    if grep -q " $mount fuse" /proc/mounts; then fusermount3 -u "$mount" 2>/dev/null || fusermount3 -uz "$mount"; fi
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${POWERCUT_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {  # SECONDS COMMAND...: true once COMMAND is
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.1
    done
}
background() { "$@" & pids+=("$!"); }

# ---- The servers, as the SIGKILL test has them: one set for the recorded run and one
# for each worker that starts the decoder again after the cuts.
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
background influxd run -config "$work/influxdb.conf" >> "$work/influxd.log" 2>&1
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
if ! wait_for 60 curl -sf "http://127.0.0.1:$influx_port/ping" ||
    ! curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE burst" >/dev/null; then
    echo "FAILED: influxd did not start"; tail -20 "$work/influxd.log" | sed 's/^/    /'
    exit 1
fi
workers=${POWERCUT_WORKERS:-2}
servers=()  # NAME SIDS_PORT PROXY_PORT, for the recording and each worker
for name in run $(seq "$workers"); do
    mkdir -p "$work/$name"
    sids_port=$(free_port)
    background python3 "$sids/sids_server.py" "$sids_port" "$work/$name/sids.jsonl" "$work/$name/control" 2>> "$work/sids.log"
    proxy_port=$(free_port)
    background python3 "$journal/influx_proxy.py" "$proxy_port" "$influx_port" "$work/$name/influx.jsonl"
    background "$python" "$journal/mqtt_frames.py" "$mqtt_port" "qx7t/pc$name/frame" "$work/$name/mqtt.jsonl" "qx7t-powercut-$name"
    wait_for 20 listening "$sids_port" && wait_for 20 listening "$proxy_port" ||
        { echo "FAILED: a server did not start"; exit 1; }
    servers+=("$name:$sids_port:$proxy_port")
done
wait_for 20 listening "$mqtt_port" || { echo "FAILED: mosquitto did not start"; exit 1; }
sleep 1  # the persistent sessions subscribed before any frame goes

# ---- The recorded run.
mkdir -p "$work/backing" "$mount"
background "$python" "$here/powercut_fs.py" "$work/backing" "$mount" "$work/log" 2>> "$work/fs.log"
wait_for 20 mountpoint -q "$mount" || { echo "FAILED: the power-cut file system did not mount"; cat "$work/fs.log"; exit 1; }
mkdir "$mount/collector"
# The collector's folder is the test's: on the disk before either program starts.
python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$mount"
sync_mode=()
[ "$control" = --control ] && sync_mode=(eatmydata)
IFS=: read -r _ sids_port proxy_port <<< "${servers[0]}"
engine_port=$(free_port)
(cd "$mount" && exec python3 "$journal/resuming_engine.py" "$engine_port" "$frames" 15 \
    h.csv decoder.journal > "$work/resumed.txt") &
engine_pid=$!
pids+=("$engine_pid")
wait_for 20 listening "$engine_port" || { echo "FAILED: the engine did not start"; exit 1; }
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
everything() { python3 "$journal/check_outputs.py" "$mount/h.csv" "$work/run/sids.jsonl" "$work/run/influx.jsonl" \
    "$work/run/mqtt.jsonl" "$frames" 0 --ready &&
    [ "$(grep -c . "$mount/collector/history.csv" 2>/dev/null)" -gt "$frames" ]; }
if ! wait_for 120 everything; then
    echo "FAILED: the recorded run did not deliver every frame"; tail "$work/decoder.txt" "$work/collector.txt"; exit 1
fi
sleep 0.5  # the last marks
kill -INT "$decoder_pid" "$collector_pid"
wait "$decoder_pid" "$collector_pid"
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null  # its working folder is in the mount
fusermount3 -u "$mount"

# ---- The cuts.
worker_servers=("${servers[@]:1}")
"$python" "$here/check_cuts.py" --log "$work/log" --decoder "$decoder" --work "$work" --seed "$seed" \
    --cuts "${POWERCUT_CUTS:-1000}" --mqtt "$mqtt_port" --workers "${worker_servers[*]}" \
    --recorded "$work/run" ${control:+--control} -- "${decoder_options[@]}"
