#!/bin/bash
# Three stations and a collector, each with the test satellites' file, on a Mosquitto
# of the test's own: the stations replay overlapping passes of QX7T's and two
# described satellites' frames (readable and not) and publish them; the collector
# takes QX7T's from PREFIX/frame and the satellites' from PREFIX/NAME/frame, keeps
# each frame once in its satellite's history, credits every station's copy in the
# stations file and reads each satellite's frame once with its description; started
# again, it writes none of them twice.
#
# Usage: satellites_test.sh DECODER
set -u
decoder=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures/satellites
source "$here/../lib/common.sh"
export DECODER_CLOCK_TRUSTED=1

test_work collector-satellites COLLECTOR_SATELLITES_KEEP
start_broker() {
    broker_config "$work/mosquitto.conf" "$port" - "persistence false" "max_queued_messages 0"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- start_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }

# Each of the four runs with the satellites file and descriptions of its own folder:
# their histories go beside it.
for folder in collector a b c; do
    mkdir -p "$work/$folder"
    cp "$fixtures"/*.ksy "$fixtures/satellites.toml" "$work/$folder/"
done
(cd "$work/collector" && exec "$decoder" --mqtt-source "mqtt://127.0.0.1:$port" --mqtt-client-id team \
    --satellites satellites.toml --history history.csv --stations stations.csv --verbose > collector.txt 2>&1) &
collector_pid=$!
pids+=("$collector_pid")
wait_for 20 grep -qs "^Collecting from mqtt://127.0.0.1:$port, topics qx7t/+/frame, qx7t/+/+/frame and /status" \
    "$work/collector/collector.txt" || { echo "FAILED: the collector does not subscribe"; cat "$work/collector/collector.txt"; exit 1; }

# 60 frames in turn QX7T's, LUMEN-1's, ORBIS-2's and LUMEN-1's unreadable, a second
# apart. A hears 1..30, B 11..45, C 21..60: a frame is heard by one, two or three.
"$python" "$fixtures/frames.py" mixed 60 11 > "$work/frames.txt"
pass() {  # pass STATION FIRST LAST CALLSIGN: a station's replay of its part, published
    awk -v first="$2" -v last="$3" 'NR >= first && NR <= last { printf "2026-12-15 06:%02d:%02d|%s\n", NR / 60, NR % 60, $0 }' \
        "$work/frames.txt" > "$work/$1/pass.txt"
    (cd "$work/$1" && exec "$decoder" --replay pass.txt --satellites satellites.toml --mqtt "mqtt://127.0.0.1:$port" \
        --mqtt-topic "qx7t/$1" --share 99999 --callsign "$4" --location 49.7,8.9 --share-dry-run > replay.txt 2>&1)
}
pass a 1 30 A1STA & a=$!
pass b 11 45 B1STA & b=$!
pass c 21 60 C1STA & c=$!
pids+=("$a" "$b" "$c")
wait "$a" "$b" "$c"
check "the three stations' replays published" bash -c "grep -q '^Replayed' '$work/a/replay.txt' &&
    grep -q '^Replayed' '$work/b/replay.txt' && grep -q '^Replayed' '$work/c/replay.txt'"
# Each copy lands in the stations file once its frame is handed on, three seconds
# after its first copy came: every station's copy of every frame but nobody's.
copies=$((30 + 35 + 40))
wait_for 30 rows_at_least "$work/collector/stations.csv" "$copies"
kill -INT "$collector_pid"
wait "$collector_pid" 2>/dev/null
check "every frame kept once, every copy credited, each satellite's read once" \
    "$python" "$here/check_satellites.py" "$work/frames.txt" "$work/collector" A1STA:1:30 B1STA:11:45 C1STA:21:60
check "the collector's count: 60 frames from $copies copies" \
    grep -q "^Collected 60 frames from $copies copies ($((copies - 60)) repeats)" "$work/collector/collector.txt"

# Started again, the collector reads its histories back: A's pass published once more
# is repeats of frames kept, none written twice.
mv "$work/collector/collector.txt" "$work/collector/first.txt"
(cd "$work/collector" && exec "$decoder" --mqtt-source "mqtt://127.0.0.1:$port" --mqtt-client-id team \
    --satellites satellites.toml --history history.csv --stations stations.csv --verbose > collector.txt 2>&1) &
collector_pid=$!
pids+=("$collector_pid")
wait_for 20 grep -qs "^Collecting from" "$work/collector/collector.txt"
pass a 1 30 A1STA
wait_for 30 rows_at_least "$work/collector/stations.csv" $((copies + 30))
kill -INT "$collector_pid"
wait "$collector_pid" 2>/dev/null
kept_once() {
    grep -q '^Collected 0 frames from 30 copies (30 repeats)' "$work/collector/collector.txt" &&
        [ "$(rows "$work/collector/history.csv")" -eq 15 ] && [ "$(rows "$work/collector/LUMEN-1.csv")" -eq 30 ] &&
        [ "$(rows "$work/collector/ORBIS-2.csv")" -eq 15 ]
}
check "a restart's copies of kept frames are repeats, no frame written again" kept_once
checks_done
