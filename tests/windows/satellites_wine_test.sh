#!/bin/bash
# The 64-bit Windows program under Wine as a station with two described satellites
# (tests/fixtures/satellites): a fake engine's burst of QX7T's, LUMEN-1's, ORBIS-2's
# and unreadable LUMEN-1 frames lands in each satellite's own history (CR LF), and
# goes to Debian's Mosquitto on loopback under each satellite's name with a Home
# Assistant device of its own; each checked field by field against what the same
# program's --describe reads in the same frames.
#
# Usage: satellites_wine_test.sh DECODER_EXE WINE
set -u
decoder=$(realpath "$1")
wine=$2
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../e2e
fixtures=$here/../fixtures/satellites
mqtt_tests=$here/../mqtt
source "$here/../lib/common.sh"
export DECODER_CLOCK_TRUSTED=1 WINEDEBUG=-all

test_work satellites-wine SATELLITES_WINE_KEEP "${TMPDIR:-/tmp}"
station_pid=
show_logs() { echo "--- station"; cat "$work/station.txt" 2>/dev/null; ls -l "$work/station" | sed 's/^/    /'; }

cp -r "$fixtures" "$work/satellites"
mkdir -p "$work/station"
"$python" "$fixtures/frames.py" mixed 24 41 > "$work/burst.hex"

first_broker() {
    broker_config "$work/mosquitto.conf" "$port" - "persistence false"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- first_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }
spawn "$python" "$e2e/mqtt_record.py" "$port" "$work/mqtt.jsonl"
wait_for 20 test -e "$work/mqtt.jsonl.subscribed" || { echo "FAILED: the recorder does not subscribe"; exit 1; }

serve engine_port "$work/engine.port" "$python" "$e2e/burst_engine.py" "$work/engine.port" "$work/burst.hex" ||
    { echo "FAILED: the engine does not start"; exit 1; }

topic=qx7t/winsat
# The satellites file named from the station's folder, as a Windows path would be.
(cd "$work/station" && exec setsid "$python" "$here/wine_launch.py" "$wine" "$decoder" \
    --satellites ../satellites/satellites.toml --history history.csv \
    --mqtt "mqtt://127.0.0.1:$port" --mqtt-topic "$topic" --mqtt-discovery 127.0.0.1 "$engine_port" \
    > "$work/station.txt" 2>&1) &
station_pid=$!
groups+=("$station_pid")  # Wine's run is a session of its own: the whole group goes

landed() {
    rows_at_least "$work/station/history.csv" 6 && rows_at_least "$work/station/LUMEN-1.csv" 12 &&
        rows_at_least "$work/station/ORBIS-2.csv" 6
}
check "every history has its rows" wait_for 60 landed
check "every frame marked sent" wait_for 30 journal_drained "$work/station/decoder.journal"
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t marker/after -m after
check "a marker after the frames came back through the broker" \
    wait_for 20 grep -q '"topic": "marker/after"' "$work/mqtt.jsonl"

satellite_check() {  # satellite_check WHAT ARGUMENTS...: against the Windows program's own reading
    "$python" "$e2e/check_satellites.py" "$1" --decoder "$(printf '%q ' "$python" "$here/wine_launch.py" "$wine" "$decoder")" \
        --satellites "$work/satellites/satellites.toml" --burst "$work/burst.hex" "${@:2}"
}
crlf() {  # every line of FILE ends in CR LF
    [ -s "$1" ] && [ "$(grep -c $'\r$' "$1")" -eq "$(wc -l < "$1")" ]
}
check "QX7T's history holds its frames alone" satellite_check history --qx7t "$work/station/history.csv"
check "LUMEN-1's history: every frame, values as described, unreadable ones with their error" \
    satellite_check history --satellite LUMEN-1 "$work/station/LUMEN-1.csv"
check "ORBIS-2's history: every frame, values as described" \
    satellite_check history --satellite ORBIS-2 "$work/station/ORBIS-2.csv"
check "the satellites' histories in CR LF" bash -c "$(declare -f crlf); crlf '$work/station/LUMEN-1.csv' &&
    crlf '$work/station/ORBIS-2.csv'"
check "MQTT: each satellite's frame messages, named, and its values as described" \
    satellite_check mqtt --topic "$topic" "$work/mqtt.jsonl"
check "MQTT: each satellite's Home Assistant device, its unique_ids its own" \
    satellite_check discovery --topic "$topic" "$work/mqtt.jsonl"
retained=$work/retained.txt
"$python" "$mqtt_tests/subscriber.py" retained "$port" reader - "$topic/#" > "$retained"
check "each satellite's newest values retained" bash -c "grep -q '^$topic/LUMEN-1/values/uptime	[0-9]*$' '$retained' &&
    grep -q '^$topic/ORBIS-2/values/payload_on	\\(true\\|false\\)$' '$retained'"

stop_group() {  # SIGINT to the session, as Ctrl+C in a console
    kill -INT -- "-$1" 2>/dev/null
    wait_for 20 bash -c "! kill -0 -- -$1 2>/dev/null"
    local stopped=$?
    kill -KILL -- "-$1" 2>/dev/null
    return $stopped
}
check "the station stops cleanly on SIGINT" stop_group "$station_pid"
station_pid=

[ "$failed" -eq 0 ] || show_logs
checks_done
