#!/bin/bash
# Described satellites on MQTT, against a Mosquitto of the test's own on loopback:
# QX7T's frames and two test satellites' (readable and unreadable, and frames of
# nobody's), replayed from a SatNOGS export with --mqtt-discovery. Each satellite's
# frame messages, retained values and Home Assistant configs are checked against
# `decoder --describe`'s reading of the same frames; QX7T's keep their topics.
#
# Usage: satellites_test.sh DECODER
set -u
decoder=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures/satellites
source "$here/../lib/common.sh"
export DECODER_CLOCK_TRUSTED=1

test_work mqtt-satellites MQTT_SATELLITES_KEEP
# The satellites file and its descriptions in the test's folder: their histories go
# beside it.
cp "$fixtures"/*.ksy "$fixtures/satellites.toml" "$work/"

start_broker() {
    broker_config "$work/mosquitto.conf" "$port" -
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- start_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }

spawn "$python" "$here/record.py" "$port" "$work/record.jsonl" 'qx7t/#' 'homeassistant/#'
wait_for 20 test -e "$work/record.jsonl.subscribed" || { echo "FAILED: the recorder does not subscribe"; exit 1; }

# QX7T, LUMEN-1, ORBIS-2 and an unreadable LUMEN-1 frame in turn, then ORBIS-2's
# frames to another destination (nobody's) among ORBIS-2's own.
{
    "$python" "$fixtures/frames.py" mixed 20 7
    "$python" "$fixtures/frames.py" orbis-other 2 8
    "$python" "$fixtures/frames.py" orbis 2 9
} > "$work/frames.txt"
awk '{ printf "2026-12-15 06:%02d:%02d|%s\n", NR / 60, NR % 60, $0 }' "$work/frames.txt" > "$work/export.txt"

(cd "$work" && exec "$decoder" --replay export.txt --satellites satellites.toml --mqtt "mqtt://127.0.0.1:$port" \
    --mqtt-topic qx7t/shack --mqtt-discovery > "$work/replay.txt" 2>&1)
check "the replay ends well" test $? -eq 0
# The last frame is ORBIS-2's: once its message is in, every message before it is
# (the broker hands one client's messages on in order).
last=$(tail -1 "$work/frames.txt" | tr a-f A-F)
seen_last() { grep -q "\"topic\": \"qx7t/shack/ORBIS-2/frame\".*$last" "$work/record.jsonl"; }
wait_for 20 seen_last
check "every satellite's frames, values and configs as --describe reads them" \
    "$python" "$here/check_satellites.py" "$decoder" "$work/satellites.toml" qx7t/shack "$work/frames.txt" \
    "$work/record.jsonl"
qx7t_frames=$(grep -c '"topic": "qx7t/shack/frame"' "$work/record.jsonl")
check "QX7T's five frames on its own topic, its 43 values and configs as before" \
    bash -c "[ $qx7t_frames -eq 5 ] &&
             [ \$(grep -o '\"topic\": \"qx7t/shack/values/[a-z_0-9]*\"' '$work/record.jsonl' | sort -u | wc -l) -eq 43 ] &&
             [ \$(grep -o '\"topic\": \"homeassistant/[a-z_]*/qx7t_[a-z0-9_-]*/[a-z_0-9]*/config\"' '$work/record.jsonl' |
                  sort -u | wc -l) -ge 43 ]"
check "every frame but nobody's two published" \
    bash -c "[ \$(grep -c '/frame\"' '$work/record.jsonl') -eq $(($(wc -l < "$work/frames.txt") - 2)) ]"
checks_done
