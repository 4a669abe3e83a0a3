#!/bin/bash
# The 64-bit Windows program as a station under Wine, publishing to Debian's
# Mosquitto on loopback with a password: every frame of an engine's burst once, the
# retained values and discovery configs, online while it runs and offline after a
# clean stop; the Windows collector, under the same Wine, merging those frames into
# its history.
#
# Usage: mqtt_wine_test.sh DECODER_EXE WINE [FRAMES]
set -u
decoder=$(realpath "$1")
wine=$2
frames=${3:-300}
here=$(cd "$(dirname "$0")" && pwd)
mqtt_tests=$here/../mqtt
collector_tests=$here/../collector
sids=$here/../sids
source "$here/../lib/common.sh"
export DECODER_CLOCK_TRUSTED=1 WINEDEBUG=-all

test_work mqtt-wine MQTT_WINE_TEST_KEEP "${TMPDIR:-/tmp}"
station_pid=
collector_pid=
stop_group() {  # stop_group PID: SIGINT to the session, as Ctrl+C in a console
    kill -INT -- "-$1" 2>/dev/null
    wait_for 20 bash -c "! kill -0 -- -$1 2>/dev/null"
    local stopped=$?
    kill -KILL -- "-$1" 2>/dev/null
    return $stopped
}
show_logs() {
    local log
    for log in station collector; do [ -f "$work/$log.txt" ] && { echo "--- $log"; cat "$work/$log.txt"; }; done
}

broker_users "$work/passwords" station:s3cret reader:r3ader collector:c0llect
first_broker() {
    broker_config "$work/mosquitto.conf" "$port" "$work/passwords" "persistence false"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- first_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }

topic=qx7t/winstation
ids=$work/ids.txt
spawn "$python" "$mqtt_tests/subscriber.py" count "$port" reader r3ader "$topic/frame" "$ids"
# The persistent session subscribed before any frame goes.
wait_for 20 test -e "$ids.subscribed" || { echo "FAILED: the subscriber does not subscribe"; exit 1; }

# The collector first, so that it has subscribed before the station's first frame.
mkdir -p "$work/collector" "$work/station"
(cd "$work/collector" && DECODER_MQTT_PASSWORD=c0llect exec setsid "$python" "$here/wine_launch.py" "$wine" "$decoder" \
    --mqtt-source "mqtt://collector@127.0.0.1:$port" --history history.csv --stations stations.csv \
    --status status.json > "$work/collector.txt" 2>&1) &
collector_pid=$!
groups+=("$collector_pid")  # Wine's run is a session of its own: the whole group goes
wait_for 60 grep -qs "^Collecting from mqtt://collector@127.0.0.1:$port, topics qx7t/+/frame and /status" \
    "$work/collector.txt" || { echo "FAILED: the collector does not subscribe"; show_logs; exit 1; }

serve engine_port "$work/engine.port" "$python" "$sids/engine.py" agwpe "$work/engine.port" 1 "$frames" ||
    { echo "FAILED: the engine does not start"; exit 1; }

# The password reaches the program under Wine through the environment, as any variable does.
(cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec setsid "$python" "$here/wine_launch.py" "$wine" "$decoder" \
    --mqtt "mqtt://station@127.0.0.1:$port" --mqtt-topic "$topic" --mqtt-discovery 127.0.0.1 "$engine_port" \
    > "$work/station.txt" 2>&1) &
station_pid=$!
groups+=("$station_pid")

wait_for 60 at_least "$ids" "$frames"
# Every frame sent and marked, then a marker through the broker after them: once it
# arrived, so has any repeat.
wait_for 30 journal_drained "$work/station/decoder.journal"
mosquitto_pub -h 127.0.0.1 -p "$port" -u reader -P r3ader -q 1 -t "$topic/frame/marker" -m after &&
    wait_for 20 test -e "$ids.marker"
check "every frame published once, in order" "$python" "$mqtt_tests/check_ids.py" "$ids" "$frames" 0

retained=$work/retained.txt
last_counter=$("$python" -c "import struct,sys; sys.path.insert(0,'$sids'); from frame_hex import frame; print(struct.unpack('<I', frame($frames)[24+36:24+40])[0])")
newest_retained() {
    "$python" "$mqtt_tests/subscriber.py" retained "$port" reader r3ader "#" > "$retained" &&
        grep -qx "$topic/values/counter	$last_counter" "$retained"
}
wait_for 20 newest_retained
check "the newest frame's values retained" grep -qx "$topic/values/counter	$last_counter" "$retained"
check "every value retained, voltage 1 among them" bash -c "grep -q '^$topic/values/voltage_1	[-0-9.]*$' '$retained' &&
    grep -q '^$topic/values/status_bit_24	\\(true\\|false\\)$' '$retained'"
check "43 discovery configs" [ "$(grep -c '^homeassistant/.*/config	' "$retained")" -eq 43 ]
state_topic() {  # state_topic KEY: the discovery config of the value KEY names its state topic
    grep "^homeassistant/[a-z_]*/qx7t_[a-z0-9_-]*/$1/config	" "$retained" | cut -f2- |
        "$python" -c 'import json,sys; c=json.load(sys.stdin); sys.exit(0 if c["state_topic"] == sys.argv[1] and c["availability_topic"] == sys.argv[2] else 1)' \
            "$topic/values/$1" "$topic/status"
}
check "the configs name the station's topics" bash -c "$(declare -f state_topic); python=$python retained=$retained topic=$topic
    state_topic voltage_1 && state_topic status_bit_24"
check "online while it runs" grep -qx "$topic/status	online" "$retained"

# The collector under the same Wine: the station's frames once in its history.
history=$work/collector/history.csv
wait_for 30 at_least "$history" $((frames + 1))
check "the Windows collector keeps each frame once" \
    "$python" "$collector_tests/check_rows.py" once "$history" 1 "$frames"
# The station names itself by the machine's name, which Wine gives as Windows does:
# in upper case, at most 15 characters.
team() { "$python" "$collector_tests/check_rows.py" team "$work/collector/status.json" 2>/dev/null; }
team_is() { [ "$(team | cut -d' ' -f2-)" = "$1" ]; }
wait_for 10 team_is "$frames $frames $frames online heard"
check "the station's counts and state in the collector's status file" team_is "$frames $frames $frames online heard"
# Windows' computer name is upper case: the station goes by it in lower case, as a
# Linux station does (Windows keeps 15 characters of it).
machine=$(hostname -s | cut -c1-15 | tr A-Z a-z)
named_by_machine() { [ "$(team | cut -d' ' -f1)" = "$machine" ]; }
check "the station is named by the machine's name in lower case" named_by_machine

check "the station stops cleanly on SIGINT" stop_group "$station_pid"
station_pid=
"$python" "$mqtt_tests/subscriber.py" retained "$port" reader r3ader "$topic/status" > "$retained"
check "offline after a clean stop" grep -qx "$topic/status	offline" "$retained"
wait_for 10 team_is "$frames $frames $frames offline heard"
check "the collector sees the station offline" team_is "$frames $frames $frames offline heard"
check "the collector stops cleanly on SIGINT" stop_group "$collector_pid"
collector_pid=

[ "$failed" -eq 0 ] || show_logs
checks_done
