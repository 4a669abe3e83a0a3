#!/bin/bash
# QX7T and two described satellites in one engine burst, through every output at once
# against real servers: Debian's Mosquitto and InfluxDB of the test's own, the test's
# SiDS server, and the page in Debian's Chromium. Each output is checked field by field
# against what `decoder --describe` reads in the same frames: each history, MQTT's
# values, frame messages and discovery configs (a second station's beside them),
# InfluxDB's points read back, the SiDS requests, the status file, the metrics and the
# page's values. Frames no satellite claims and frames a description cannot read are
# among them.
#
# Usage: satellites_test.sh DECODER [CHROMIUM BROWSER_FOLDER]
# Without CHROMIUM the page is not loaded. SATELLITES_KEEP=1 keeps the folders.
set -u
decoder=$(realpath "$1")
chromium=${2:-}
browser_folder=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures/satellites
sids=$here/../sids
source "$here/../lib/common.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_CLOCK_TRUSTED=1

for tool in influxd mosquitto mosquitto_pub curl; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/install-deps servers installs it)"; exit 1; }
done

test_work satellites-test SATELLITES_KEEP
station=$work/station
mkdir -p "$station"
# The satellites file and its descriptions where the station keeps them: a satellite's
# history lands beside QX7T's.
cp -r "$fixtures" "$work/satellites"
show_logs() {
    echo "--- decoder console"; cat "$station/console.txt" 2>/dev/null
    ls -l "$station" | sed 's/^/    /'
}

# ---- The burst: QX7T, LUMEN-1, ORBIS-2 and LUMEN-1 frames without the beacon's magic
# in turn, and now and then ORBIS-2's callsign to a destination it does not claim.
"$python" "$fixtures/frames.py" mixed 40 36 > "$work/claimed.hex"
"$python" "$fixtures/frames.py" orbis-other 4 37 > "$work/nobody.hex"
awk 'NR == FNR { nobody[FNR] = $0; next } { print } FNR % 10 == 5 { print nobody[FNR / 10 + 0.5] }' \
    "$work/nobody.hex" "$work/claimed.hex" > "$work/burst.hex"
# Each kind's frames in the burst (one in four of the 40 claimed ones).
qx7t_frames=10 lumen_frames=20 orbis_frames=10

# ---- The servers.
serve sids_port "$work/sids.port" "$python" "$sids/sids_server.py" "$work/sids.port" "$work/sids.jsonl" \
    "$work/control" 2>> "$work/sids.log" || { echo "FAILED: the SiDS server did not start"; exit 1; }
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
    ! curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE e2e" >/dev/null; then
    echo "FAILED: influxd did not start"; tail -20 "$work/influxd.log" | sed 's/^/    /'
    exit 1
fi
first_broker() {
    broker_config "$work/mosquitto.conf" "$mqtt_port" - "persistence false" "max_queued_messages 0"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports mqtt_port -- first_broker || { echo "FAILED: the broker did not start"; exit 1; }
# Every message the broker hands on, before the decoder's first.
spawn "$python" "$here/mqtt_record.py" "$mqtt_port" "$work/mqtt.jsonl"
wait_for 20 test -e "$work/mqtt.jsonl.subscribed" || { echo "FAILED: the recorder did not subscribe"; exit 1; }

serve engine_port "$work/engine.port" "$python" "$here/burst_engine.py" "$work/engine.port" "$work/burst.hex" ||
    { echo "FAILED: the engine did not start"; exit 1; }

topic=qx7t/e2e
(cd "$station" && exec "$decoder" 127.0.0.1 "$engine_port" --satellites ../satellites/satellites.toml \
    --history history.csv --page page.html --status status.json --metrics metrics.prom \
    --share 99123 --callsign DL1ABC-7 --location 49.73145,8.95564 \
    --share-url "http://127.0.0.1:$sids_port/api/telemetry/" \
    --influx "http://127.0.0.1:$influx_port/write?db=e2e" \
    --mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-topic "$topic" --mqtt-discovery > console.txt 2>&1) &
decoder_pid=$!
pids+=("$decoder_pid")
# A second station with the same satellites on the same broker: Home Assistant must
# see its devices apart from the first's.
other=$work/other
mkdir -p "$other"
(cd "$other" && exec "$decoder" 127.0.0.1 "$engine_port" --satellites ../satellites/satellites.toml \
    --history history.csv --mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-topic qx7t/other --mqtt-discovery > console.txt 2>&1) &
other_pid=$!
pids+=("$other_pid")

# ---- Done once every history has its rows, every forwarder has marked every frame of
# the journal, and a marker sent to the broker after them has come back through it.
landed() {
    rows_at_least "$station/history.csv" "$qx7t_frames" && rows_at_least "$station/LUMEN-1.csv" "$lumen_frames" &&
        rows_at_least "$station/ORBIS-2.csv" "$orbis_frames"
}
# What did not come within the time is told by the checks after.
check "every history has its rows" wait_for 30 landed
check "every forwarder marked every frame of the journal" wait_for 30 journal_drained "$station/decoder.journal"
check "the second station marked every frame of its journal" wait_for 30 journal_drained "$other/decoder.journal"
mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -q 1 -t marker/after -m after
check "a marker after the frames came back through the broker" \
    wait_for 20 grep -q '"topic": "marker/after"' "$work/mqtt.jsonl"
curl -sf -G "http://127.0.0.1:$influx_port/query" --data-urlencode db=e2e --data-urlencode epoch=ns \
    --data-urlencode 'q=SELECT * FROM "99101"; SELECT * FROM "99102"; SELECT * FROM "99123"' > "$work/points.json"

satellite_check() {  # satellite_check WHAT ARGUMENTS...: check_satellites.py on this run
    "$python" "$here/check_satellites.py" "$1" --decoder "$(printf %q "$decoder")" --satellites "$work/satellites/satellites.toml" \
        --burst "$work/burst.hex" "${@:2}"
}
check "QX7T's history holds its frames alone, as before" satellite_check history --qx7t "$station/history.csv"
check "LUMEN-1's history: every frame, values as described, unreadable ones with their error" \
    satellite_check history --satellite LUMEN-1 "$station/LUMEN-1.csv"
check "ORBIS-2's history: every frame, values as described" \
    satellite_check history --satellite ORBIS-2 "$station/ORBIS-2.csv"
check "MQTT: each satellite's frame messages, named, and its values as described" \
    satellite_check mqtt --topic "$topic" "$work/mqtt.jsonl"
check "MQTT: each satellite's Home Assistant device, its unique_ids its own" \
    satellite_check discovery --topic "$topic" "$work/mqtt.jsonl"
check "MQTT: the second station's devices, no unique_id of the first's" \
    satellite_check discovery --topic qx7t/other "$work/mqtt.jsonl"
check "InfluxDB: each readable frame a point in its NORAD ID's measurement, fields as described" \
    satellite_check influx "$work/points.json"
check "SiDS: each satellite's frames as heard under its NORAD ID, QX7T's under --share's" \
    satellite_check sids --qx7t-norad 99123 "$work/sids.jsonl"
wait_for 10 satellite_check status "$station/status.json" >/dev/null
check "the status file counts each satellite's frames and unreadable ones" \
    satellite_check status "$station/status.json"
# The metrics are written every 10 s.
wait_for 15 satellite_check metrics "$station/metrics.prom" >/dev/null
check "the metrics count each satellite's frames and give its newest numbers" \
    satellite_check metrics "$station/metrics.prom"

if [ -n "$chromium" ]; then
    # The page's values in Chromium, against the newest frame each satellite could read.
    mkdir -p "$browser_folder"
    cp "$here/../browser/package.json" "$here/../browser/package-lock.json" "$browser_folder/"
    if ! cmp -s "$browser_folder/package-lock.json" "$browser_folder/node_modules/.installed-lock" 2>/dev/null; then
        (cd "$browser_folder" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts \
            --loglevel=error && cp package-lock.json node_modules/.installed-lock)
    fi
    satellite_check newest "$work/newest.json"
    cp "$here/check_satellite_page.mjs" "$browser_folder/"
    page_check() { node "$browser_folder/check_satellite_page.mjs" "$chromium" "$station/page.html" "$work/newest.json"; }
    # The page is written at most once a second: until it shows the burst's end.
    wait_for 10 page_check >/dev/null
    check "the page shows each satellite's newest values as described" page_check
fi

stop_decoder() { kill -INT "$1"; wait "$1"; [ $? -eq 130 ]; }
check "the decoder stops cleanly" stop_decoder "$decoder_pid"
check "the second station stops cleanly" stop_decoder "$other_pid"
[ "$failed" -eq 0 ] || show_logs
checks_done
