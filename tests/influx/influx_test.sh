#!/bin/bash
# Writing to servers of the test's own: Debian's InfluxDB 1.x (every field of every
# point read back against the decoder's values; named satellites' points against
# --describe's reading; a replay of the history; a recording without times; SIGKILL
# of the server during a burst, every point there once afterwards) and
# VictoriaMetrics through the 2.x write API.
#
# Usage: influx_test.sh DECODER PROGRAM_VALUES
set -u
decoder=$(realpath "$1")
program_values=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
engines=$here/../sids
satellites=$here/../fixtures/satellites
source "$here/../lib/common.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_SHARE_BACKOFF_MS=500 DECODER_CLOCK_TRUSTED=1

for tool in influxd victoria-metrics curl python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAILED: $tool is missing (scripts/install-deps servers installs it)"
        exit 1
    fi
done

test_work influx-test
result() {  # NAME STATUS
    if [ "$2" -eq 0 ]; then
        echo "ok $1"; passed=$((passed + 1))
    else
        echo "FAILED $1"; failed=$((failed + 1))
        [ -f "$case_dir/out.txt" ] && sed 's/^/    /' "$case_dir/out.txt" | head -20
    fi
}

# ---- InfluxDB 1.x on loopback only, its files in the work folder. It is given its
# ports (it says nothing of one it chose), and started again on others if one was
# taken meanwhile.
influx_config() {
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
}
influx_pid=
influx_up() { curl -sf "http://127.0.0.1:$influx_port/ping" || ! kill -0 "$influx_pid" 2>/dev/null; }
start_influx() {
    spawn influxd run -config "$work/influxdb.conf" >> "$work/influxd.log" 2>&1
    influx_pid=$!
    wait_for 60 influx_up && kill -0 "$influx_pid" 2>/dev/null
}
first_influx() { influx_config && start_influx; }
influxql() {  # DB QUERY: the JSON answer
    curl -sf -G "http://127.0.0.1:$influx_port/query" --data-urlencode "db=$1" --data-urlencode epoch=ms \
        --data-urlencode "q=$2"
}
create_db() { curl -sf -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE $1" >/dev/null; }
count() {  # DB MEASUREMENT: its points
    influxql "$1" "SELECT COUNT(voltage_1) FROM \"$2\"" |
        "$python" -c 'import json,sys; s=json.load(sys.stdin)["results"][0].get("series"); print(s[0]["values"][0][1] if s else 0)'
}
has_points() { [ "$(count "$1" "$2")" -ge "$3" ]; }
write_url() { echo "http://127.0.0.1:$influx_port/write?db=$1"; }

engine_pid=
start_engine() {  # FIRST COUNT [PAUSE_MS]; sets engine_port
    serve engine_port "$work/engine.port" "$python" "$engines/engine.py" agwpe "$work/engine.port" "$@"
    engine_pid=$!
}
stop_engine() { kill -KILL "$engine_pid" 2>/dev/null; wait "$engine_pid" 2>/dev/null; }
decoder_pid=
run_decoder() {  # FOLDER ARGS...: in the background, its output in FOLDER/out.txt
    local folder=$1; shift
    mkdir -p "$folder"
    (cd "$folder" && exec "$decoder" "$@" >> out.txt 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}
stop_decoder() { kill -INT "$decoder_pid" 2>/dev/null; wait "$decoder_pid" 2>/dev/null; }
host=$("$python" -c 'import socket; print(socket.gethostname().split(".")[0].lower())')

if ! on_unused_ports influx_port rpc_port -- first_influx; then
    echo "FAILED: influxd did not start"; sed 's/^/    /' "$work/influxd.log" | tail -20
    exit 1
fi
"$python" "$engines/frame_hex.py" 1 20 > "$work/frames.txt"
"$program_values" "$work/frames.txt" > "$work/values.json"

# ---- Every field of every point, from an engine.
case_dir=$work/live
create_db live
start_engine 1 20
run_decoder "$case_dir" 127.0.0.1 "$engine_port" --history h.csv --influx "$(write_url live)"
wait_for 30 has_points live qx7t 20; wait_for 20 journal_drained "$case_dir/decoder.journal"
stop_decoder; stop_engine
influxql live 'SELECT * FROM qx7t' > "$case_dir/points.json"
"$python" "$here/check_points.py" influxql "$case_dir/points.json" "$work/values.json" "$case_dir/h.csv" qx7t "$host"
result "every field of 20 frames from an engine, under the host's name" $?
range=$("$python" -c 'import json,sys; v=json.load(open(sys.argv[1]))["results"][0]["series"][0]["values"]; print(v[0][0], v[-1][0])' \
    "$case_dir/points.json")
# shellcheck disable=SC2086 # the first and the last time
"$python" "$here/check_dashboard.py" "$here/../../docs/grafana/qx7t-dashboard.json" \
    "http://127.0.0.1:$influx_port/query" live qx7t "$host" $range
result "every query of the Grafana dashboard, expanded as Grafana does, gives its values under the names its overrides match" $?

# ---- Two named satellites' frames among QX7T's: each satellite's points under its
# NORAD ID, every field as --describe reads the frame, none for the frame its
# description cannot read; and a query as SatNOGS' dashboards make theirs.
case_dir=$work/satellites
mkdir -p "$case_dir"
create_db satellites
cp "$satellites/forwarded.ksy" "$satellites/forwarded.toml" "$case_dir/"
"$python" "$satellites/forwarded_frames.py" 10 > "$case_dir/frames.txt"
count_of() {  # DB MEASUREMENT FIELD: its points
    influxql "$1" "SELECT COUNT(\"$3\") FROM \"$2\"" |
        "$python" -c 'import json,sys; s=json.load(sys.stdin)["results"][0].get("series"); print(s[0]["values"][0][1] if s else 0)'
}
all_points() { [ "$(count_of satellites qx7t voltage_1)" -ge 10 ] && [ "$(count_of satellites 99801 batt_mv)" -ge 10 ] &&
    [ "$(count_of satellites 99802 batt_mv)" -ge 10 ]; }
start_engine "@$case_dir/frames.txt"
run_decoder "$case_dir" 127.0.0.1 "$engine_port" --satellites forwarded.toml --influx "$(write_url satellites)"
wait_for 30 all_points; wait_for 20 journal_drained "$case_dir/decoder.journal"
stop_decoder; stop_engine
status=0
for satellite in FWD-1:99801 FWD-2:99802; do
    name=${satellite%%:*} norad=${satellite#*:}
    "$python" "$satellites/forwarded_frames.py" 10 "$name" | "$decoder" --describe "$case_dir/forwarded.ksy" \
        > "$case_dir/$name.json"
    influxql satellites "SELECT * FROM \"$norad\"" > "$case_dir/$name.points.json"
    "$python" "$here/check_described.py" "$case_dir/$name.points.json" "$case_dir/$name.json" "$name" forwarded \
        "$host" || status=1
done
[ "$(count_of satellites qx7t voltage_1)" -eq 10 ] && grep -q '^{"error": ' "$case_dir/FWD-1.json" || status=1
# SatNOGS' panels: a field's mean from the measurement of the NORAD ID, for the
# stations picked, over the dashboard's time.
mean=$(influxql satellites "SELECT mean(\"batt_voltage\") FROM \"99801\" WHERE (\"station\" =~ /^$host\$/) AND time >= 0 GROUP BY \"satellite\"" |
    "$python" -c 'import json,sys; s=json.load(sys.stdin)["results"][0]["series"]; print(len(s), s[0]["tags"]["satellite"], round(s[0]["values"][0][1], 6))')
[ "$mean" = "1 FWD-1 3.0055" ] || { echo "    the dashboard's query gave: $mean"; status=1; }
result "two named satellites' points under their NORAD IDs, every field as --describe reads it" $status

# ---- The history replayed: the same points, under the NORAD ID and the callsign.
case_dir=$work/replay
create_db replay
run_decoder "$case_dir" --replay "$work/live/h.csv" --influx "$(write_url replay)" \
    --share 99123 --callsign DL1ABC-7 --location 49.73145,8.95564
wait "$decoder_pid"
influxql replay 'SELECT * FROM "99123"' > "$case_dir/points.json"
"$python" "$here/check_points.py" influxql "$case_dir/points.json" "$work/values.json" "$work/live/h.csv" 99123 DL1ABC-7 &&
    [ "$("$python" -c 'import json,sys; print([r[0] for r in json.load(open(sys.argv[1]))["results"][0]["series"][0]["values"]] == [r[0] for r in json.load(open(sys.argv[2]))["results"][0]["series"][0]["values"]])' \
        "$case_dir/points.json" "$work/live/points.json")" = True ] &&
    grep -q "Frames from a replay are not shared" "$case_dir/out.txt"
result "a replay of the history writes the same points, named as shared" $?

# ---- A KISS recording has no times: nothing is written, and that is said once.
case_dir=$work/untimed
mkdir -p "$case_dir"
create_db untimed
"$python" - "$work/frames.txt" "$case_dir/r.kss" <<'PY'
import sys
with open(sys.argv[2], "wb") as out:
    for line in open(sys.argv[1]):
        data = bytes.fromhex(line.strip()).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
        out.write(b"\xc0\x00" + data + b"\xc0")
PY
run_decoder "$case_dir" --replay r.kss --influx "$(write_url untimed)"
wait "$decoder_pid"
[ "$(count untimed qx7t)" -eq 0 ] &&
    [ "$(grep -c "Frames without a reception time are not written to InfluxDB" "$case_dir/out.txt")" -eq 1 ]
result "a recording without times writes nothing and says so once" $?

# ---- A wrong URL or token ends the program at once as a usage error.
case_dir=$work/usage
mkdir -p "$case_dir"
(cd "$case_dir" && "$decoder" --replay ../untimed/r.kss --influx "http://127.0.0.1:$influx_port/query?db=x" > url.txt 2>&1)
url_status=$?
(cd "$case_dir" && DECODER_INFLUX_TOKEN=$'abc\r\nX: y' "$decoder" --replay ../untimed/r.kss \
    --influx "$(write_url x)" > token.txt 2>&1)
token_status=$?
[ "$url_status" -eq 2 ] && grep -q '^--influx: Invalid InfluxDB URL' "$case_dir/url.txt" &&
    [ "$token_status" -eq 2 ] && grep -q '^--influx: DECODER_INFLUX_TOKEN holds a line break' "$case_dir/token.txt" &&
    [ ! -e "$case_dir/influx.outbox" ]
result "a wrong URL or token is a usage error" $?

# ---- InfluxDB killed during a burst of 5000 frames and started again: each point
# there once, none lost, the outage said once and its end once.
case_dir=$work/burst
create_db burst
start_engine 1 5000 2
run_decoder "$case_dir" 127.0.0.1 "$engine_port" --history h.csv --influx "$(write_url burst)"
wait_for 60 has_points burst qx7t 300
before=$(count burst qx7t)
kill -KILL "$influx_pid"; wait "$influx_pid" 2>/dev/null
wait_for 30 grep -q "fails (" "$case_dir/out.txt"
sleep 2  # down a while longer, the frames waiting: the case itself
start_influx
wait_for 300 has_points burst qx7t 5000; wait_for 20 journal_drained "$case_dir/decoder.journal"
stop_decoder; stop_engine
points=$(count burst qx7t)
distinct=$(influxql burst 'SELECT voltage_1, voltage_2 FROM qx7t' | "$python" -c '
import json, sys
rows = json.load(sys.stdin)["results"][0]["series"][0]["values"]
numbers = {round(v1 * 1000) + (round(v2 * 1000) << 16) for _, v1, v2 in rows}
print(len({r[0] for r in rows}) if numbers == set(range(1, 5001)) else -1)')
[ "$before" -lt 5000 ] && [ "$points" -eq 5000 ] && [ "$distinct" -eq 5000 ] &&
    [ "$(grep -c "InfluxDB at .* fails (" "$case_dir/out.txt")" -eq 1 ] &&
    [ "$(grep -c "InfluxDB at .* works again" "$case_dir/out.txt")" -eq 1 ]
result "InfluxDB killed during a burst: all 5000 points there once ($points points, $distinct times)" $?

# ---- VictoriaMetrics through the 2.x write API, with a token.
vm_pid=
vm_up() { curl -sf "http://127.0.0.1:$vm_port/health" >/dev/null || ! kill -0 "$vm_pid" 2>/dev/null; }
start_vm() {
    spawn victoria-metrics -httpListenAddr "127.0.0.1:$vm_port" -storageDataPath "$work/vm" >> "$work/vm.log" 2>&1
    vm_pid=$!
    wait_for 60 vm_up && kill -0 "$vm_pid" 2>/dev/null
}
case_dir=$work/vm-replay
if on_unused_ports vm_port -- start_vm; then
    DECODER_INFLUX_TOKEN=s3cr3t run_decoder "$case_dir" --replay "$work/live/h.csv" \
        --influx "http://127.0.0.1:$vm_port/api/v2/write?org=club&bucket=qx7t"
    wait "$decoder_pid"
    curl -sf "http://127.0.0.1:$vm_port/internal/force_flush" >/dev/null
    curl -sf "http://127.0.0.1:$vm_port/api/v1/export" --data-urlencode 'match[]={__name__=~"qx7t_.*"}' \
        > "$case_dir/export.jsonl"
    "$python" "$here/check_points.py" vm "$case_dir/export.jsonl" "$work/values.json" "$work/live/h.csv" qx7t "$host" qx7t
    result "VictoriaMetrics takes the 2.x write with every field" $?
else
    result "VictoriaMetrics started" 1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
