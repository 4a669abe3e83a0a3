#!/usr/bin/env bash
# End to end through a real soft modem: telemetry frames as AFSK 1200 audio, decoded
# by Dire Wolf and served over AGWPE to the decoder, whose reports must match the
# ones worked out by hand beside this script.
# Usage: direwolf_test.sh DECODER
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib/direwolf.sh"
source "$here/../lib/common.sh"
decoder=$(realpath "$1")

test_work direwolf-test "" "${TMPDIR:-/tmp}"
at_cleanup dw_stop

fail() {
  echo "FAILED: $*"
  echo "--- decoder console"; cat "$station/console.txt"
  echo "--- report"; cat "$station/tm.tmp" 2>/dev/null || echo "(none)"
  echo "--- Dire Wolf log"; tail -30 "$dw_dir/direwolf.log"
  exit 1
}

report_is() { cmp -s "$station/tm.tmp" "$here/$1"; }
console_count() { [ "$(grep -c "$1" "$station/console.txt")" -ge "$2" ]; }
replacements() { grep -c '^tm.tmp$' "$work/events" || true; }

station="$work/station"
mkdir -p "$station"
dw_start_free "$work/engine-1" || fail "Dire Wolf did not start"
port=$dw_port

dw_spawn inotifywait -m -q -e moved_to -e close_write --format '%f' "$station" >"$work/events" 2>&1
pids+=($!)
dw_spawn sh -c 'cd "$1" && exec "$2" 127.0.0.1 "$3" --history history.csv >console.txt 2>&1' - "$station" "$decoder" "$port"
decoder_pid=$!
pids+=("$decoder_pid")
wait_for 10 console_count "Connected to 127.0.0.1:$port" 1 || fail "no connection"
dw_wait_request || fail "no request"

dw_send "$here/telemetry-1.txt"
wait_for 20 report_is report-1.txt || fail "first frame not decoded as expected"

# Frames for other destinations ahead of the next telemetry frame change nothing.
cat "$here/foreign.txt" "$here/telemetry-2.txt" >"$work/mixed.txt"
dw_send "$work/mixed.txt"
wait_for 20 report_is report-2.txt || fail "second frame not decoded as expected"
# A replacement too many would follow at once: half a second of none is the check.
sleep 0.5
[ "$(replacements)" -eq 2 ] || fail "expected 2 report replacements, saw $(replacements)"

# Dire Wolf exits at the end of its input; the decoder waits for the next one.
dw_stop
wait_for 10 console_count "Connection to the packet engine lost" 1 || fail "loss not reported"
kill -0 "$decoder_pid" || fail "decoder ended with the engine"
dw_start "$work/engine-2" "$port"
wait_for 20 console_count "Connected to 127.0.0.1:$port" 2 || fail "no reconnection"
dw_wait_request || fail "no request after reconnection"
dw_send "$here/telemetry-3.txt"
wait_for 20 report_is report-3.txt || fail "frame after reconnection not decoded as expected"
sleep 0.5  # as above
[ "$(replacements)" -eq 3 ] || fail "expected 3 report replacements, saw $(replacements)"
[ -z "$(find "$station" -name "tm.tmp.*")" ] || fail "temporary report left behind"

# The history has the heading and one row for each telemetry frame, none for the
# foreign ones; each row's values are its report's, without units.
[ "$(wc -l <"$station/history.csv")" -eq 4 ] || fail "history: expected a heading and 3 rows"
for n in 1 2 3; do
  values=$(sed -n "$((n + 1))p" "$station/history.csv" | cut -d, -f2-44)
  expected=$(sed -e 's/ \(V\|mA\|Deg\. C\|UTC\|Sec\.\)$//' "$here/report-$n.txt" | paste -sd,)
  [ "$values" = "$expected" ] || fail "history row $n: $values, expected $expected"
done

echo "--- decoder console"
cat "$station/console.txt"
echo "end to end through Dire Wolf: 3 telemetry frames decoded, 2 foreign frames ignored, reconnection survived"
