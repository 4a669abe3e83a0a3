#!/bin/bash
# The 64-bit Windows program as a team's collector under Wine, against Debian's
# Mosquitto on loopback with a password: the frames two stations publish merged
# once into its history and stations file, and each station's retained state in its
# status file.
#
# Usage: collector_wine_test.sh DECODER_EXE WINE
set -u
decoder=$(realpath "$1")
wine=$2
here=$(cd "$(dirname "$0")" && pwd)
collector_tests=$here/../collector
sids=$here/../sids
source "$here/../lib/common.sh"
export DECODER_CLOCK_TRUSTED=1 WINEDEBUG=-all

test_work collector-wine COLLECTOR_TEST_KEEP "${TMPDIR:-/tmp}"
collector_pid=
# The history's rows, its heading aside.
at_least() { rows_at_least "$@"; }

broker_users "$work/passwords" station:s3cret collector:c0llect
first_broker() {
    broker_config "$work/mosquitto.conf" "$port" "$work/passwords" "persistence false"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- first_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }
publish() { "$python" "$collector_tests/publish.py" "$port" station s3cret; }
printf 'retain qx7t/one/status\tonline\nretain qx7t/two/status\toffline\n' | publish

mkdir -p "$work/collector"
# A session of its own, so that the stop reaches Wine and the program under it.
(cd "$work/collector" && DECODER_MQTT_PASSWORD=c0llect exec setsid "$python" "$here/wine_launch.py" "$wine" "$decoder" \
    --mqtt-source "mqtt://collector@127.0.0.1:$port" --history history.csv --stations stations.csv \
    --status status.json > "$work/collector.txt" 2>&1) &
collector_pid=$!
groups+=("$collector_pid")  # the stop reaches Wine and the program under it
wait_for 60 grep -qs "^Collecting from mqtt://collector@127.0.0.1:$port, topics qx7t/+/frame and /status" \
    "$work/collector.txt" || { echo "FAILED: the collector does not subscribe"; cat "$work/collector.txt"; exit 1; }

# Three frames, the second heard by both stations; times a minute ago, in the window.
T=$(date -u -d '-1 min' +%Y-%m-%dT%H:%M)
publish <<LINES
qx7t/one/frame	frame alpha ${T}:00.000Z 300001
qx7t/one/frame	frame alpha ${T}:10.000Z 300002
qx7t/two/frame	frame bravo ${T}:09.500Z 300002
qx7t/two/frame	frame bravo ${T}:20.000Z 300003
LINES
history=$work/collector/history.csv
wait_for 30 at_least "$history" 3
hex() { "$python" "$sids/frame_hex.py" "$1"; }
check "each frame once in the Windows collector's history, with the earliest time" \
    diff <(printf '%s\t%s\n' "${T}:00.000Z" "$(hex 300001)" "${T}:09.500Z" "$(hex 300002)" "${T}:20.000Z" "$(hex 300003)") \
    <("$python" "$collector_tests/check_rows.py" history "$history")
check "its history's lines end in CR LF" bash -c "[ \$(grep -c $'\r\$' '$history') -eq 4 ]"
check "every copy in its stations file" bash -c "[ \$(( \$(wc -l < '$work/collector/stations.csv') - 1 )) -eq 4 ]"
team() { "$python" "$collector_tests/check_rows.py" team "$work/collector/status.json"; }
expected=$(printf '%s\n' "alpha 2 2 1 online heard" "bravo 2 2 1 offline heard")
wait_for 10 bash -c "[ \"\$('$python' '$collector_tests/check_rows.py' team '$work/collector/status.json')\" = '$expected' ]"
check "each station's counts and retained state in its status file" diff <(echo "$expected") <(team)

kill -INT -- "-$collector_pid" 2>/dev/null
wait_for 20 bash -c "! kill -0 -- -$collector_pid 2>/dev/null"
kill -KILL -- "-$collector_pid" 2>/dev/null
collector_pid=
[ "$failed" -eq 0 ] || { echo "--- collector"; cat "$work/collector.txt"; }
checks_done
