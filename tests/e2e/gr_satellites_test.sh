#!/usr/bin/env bash
# End to end through gr-satellites, an independent demodulator that speaks only KISS:
# it decodes the telemetry audio (with a frame whose block holds FEND and FESC bytes)
# through the satellite file operators use (docs/qx7t.yml), and serves the
# frames, each after a frame with its reception time, on its KISS TCP server. A plain client keeps that
# stream as a KISS file, which the program's own reader (frame_dump) must find to give
# the reports worked out by hand beside this script. The decoder, connected with
# --kiss beside it, must write the same reports and gr-satellites' times in its
# history; then replays of the kept KISS file, of a SatNOGS export made from it and of
# the live history must give the same rows.
# Usage: gr_satellites_test.sh FRAME_DUMP [DECODER]   (without DECODER: the stream alone)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib/direwolf.sh"
source "$here/../../scripts/lib/gr_satellites.sh"
frame_dump=$(realpath "$1")
decoder=${2:+$(realpath "$2")}
source "$here/../lib/common.sh"

test_work gr-satellites-test "" "${TMPDIR:-/tmp}"
at_cleanup gs_stop
decoder_pid=
capture_pid=

station="$work/station"
mkdir -p "$station"
fail() {
  echo "FAILED: $*"
  if [ -n "$decoder" ]; then
    echo "--- decoder console"; cat "$station/console.txt" 2>/dev/null
    echo "--- report"; cat "$station/tm.tmp" 2>/dev/null || echo "(none)"
  fi
  echo "--- frames kept from the KISS stream"; "$frame_dump" "$work/capture.kiss" 2>&1 || true
  echo "--- gr-satellites log"; tail -30 "$gs_dir/gr_satellites.log"
  exit 1
}

console_count() { [ "$(grep -c "$1" "$station/console.txt")" -ge "$2" ]; }
frames_kept() { [ "$("$frame_dump" "$work/capture.kiss" 2>/dev/null | wc -l)" -ge "$1" ]; }
lines_in() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
# The report lines without units: a history row's values.
values_of() { sed -e 's/ \(V\|mA\|Deg\. C\|UTC\|Sec\.\)$//' "$here/report-$1.txt" | paste -sd,; }

# Telemetry frames in this order give these reports; two foreign frames among them.
order=(1 2 4 3)
cat "$here/telemetry-1.txt" "$here/foreign.txt" "$here/telemetry-2.txt" "$here/telemetry-4.txt" \
  "$here/telemetry-3.txt" >"$work/frames.txt"

gs_start_free "$work/gr-satellites" || fail "gr-satellites did not start"
port=$gs_port
gs_spawn "$python" "$here/../../scripts/lib/kiss_capture.py" 127.0.0.1 "$port" "$work/capture.kiss"
capture_pid=$!
pids+=("$capture_pid")
clients=1
if [ -n "$decoder" ]; then
  gs_spawn sh -c 'cd "$1" && exec "$2" --kiss 127.0.0.1 "$3" --history live.csv >console.txt 2>&1' \
    - "$station" "$decoder" "$port"
  decoder_pid=$!
  pids+=("$decoder_pid")
  wait_for 10 console_count "Connected to 127.0.0.1:$port" 1 || fail "no connection"
  clients=2
fi
gs_clients "$clients" || fail "KISS clients not connected"
gs_send "$work/frames.txt"
wait_for 60 frames_kept 6 || fail "gr-satellites did not serve 6 frames"
if [ -n "$decoder" ]; then
  wait_for 20 lines_in "$station/live.csv" 5 || fail "live history: expected a heading and 4 rows"
fi
gs_stop
wait "$capture_pid" || fail "the KISS client failed"
capture_pid=

# The kept stream: six data frames in order, each dated by a time frame ahead of it;
# FEND and FESC escaped on the wire.
"$frame_dump" "$work/capture.kiss" "$work/kiss" >"$work/kiss-frames.txt" 2>"$work/skips.txt" || fail "capture not read"
[ ! -s "$work/skips.txt" ] || fail "capture: $(cat "$work/skips.txt")"
[ "$(wc -l <"$work/kiss-frames.txt")" -eq 6 ] || fail "capture: expected 6 frames"
grep -q '^- ' "$work/kiss-frames.txt" && fail "capture: a frame without its time frame"
for n in 1 2 3 4; do
  cmp -s "$work/kiss-$n.txt" "$here/report-${order[n - 1]}.txt" ||
    fail "telemetry frame $n of the capture: not report-${order[n - 1]}"
done
[ ! -e "$work/kiss-5.txt" ] || fail "capture: a foreign frame taken for telemetry"
wire=$(od -An -v -tx1 "$work/capture.kiss" | tr -d ' \n')
[[ $wire == *dbdc* && $wire == *dbdd* ]] || fail "capture: no escaped FEND and FESC on the wire"

# A SatNOGS export of the same frames: times to the second, frames in upper-case hex.
awk '{ t = substr($1, 1, 10) " " substr($1, 12, 8); print t "|" toupper($2) }' "$work/kiss-frames.txt" \
  >"$work/export.txt"
"$frame_dump" "$work/export.txt" "$work/satnogs" >"$work/satnogs-frames.txt" 2>"$work/skips.txt" ||
  fail "export not read"
[ ! -s "$work/skips.txt" ] || fail "export: $(cat "$work/skips.txt")"
sed -E 's/\.[0-9]{3}Z /.000Z /' "$work/kiss-frames.txt" | cmp -s - "$work/satnogs-frames.txt" ||
  fail "export: frames or times differ from the capture's"
echo "gr-satellites' KISS stream read: 6 dated frames, 4 telemetry reports as worked out by hand"
[ -n "$decoder" ] || exit 0

# Live: the last report, and a row for each telemetry frame with gr-satellites' time.
kill -0 "$decoder_pid" || fail "decoder ended with the engine"
cmp -s "$station/tm.tmp" "$here/report-3.txt" || fail "live: last report not report-3"
grep '^[^ ]* a2b06ea8' "$work/kiss-frames.txt" | cut -d' ' -f1 >"$work/telemetry-times.txt"
[ "$(wc -l <"$station/live.csv")" -eq 5 ] || fail "live history: expected a heading and 4 rows"
for n in 1 2 3 4; do
  row=$(sed -n "$((n + 1))p" "$station/live.csv")
  [ "${row%%,*}" = "$(sed -n "${n}p" "$work/telemetry-times.txt")" ] || fail "live row $n: not gr-satellites' time"
  [ "$(cut -d, -f2-44 <<<"$row")" = "$(values_of "${order[n - 1]}")" ] || fail "live row $n: values"
done

# replay NAME FILE...: the decoder replays FILE... in a folder of its own into NAME.csv.
replay() {
  local name=$1; shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$decoder" --replay "$@" --history "$name.csv" >console.txt 2>&1) ||
    fail "replay of $*: status $? ($(cat "$work/$name/console.txt"))"
  cmp -s "$work/$name/tm.tmp" "$here/report-3.txt" || fail "replay of $*: last report not report-3"
}
# The kept KISS file and the live history give the live rows again, times and all.
replay kiss "$work/capture.kiss"
cmp -s "$work/kiss/kiss.csv" "$station/live.csv" || fail "replay of the KISS file: rows differ from the live ones"
replay history "$station/live.csv"
cmp -s "$work/history/history.csv" "$station/live.csv" || fail "replay of the history: rows differ from the live ones"
# The export's rows differ only in their times' milliseconds.
replay satnogs "$work/export.txt"
sed -E 's/^([^,]*)\.[0-9]{3}Z,/\1.000Z,/' "$station/live.csv" | cmp -s - "$work/satnogs/satnogs.csv" ||
  fail "replay of the SatNOGS export: rows differ from the live ones"
# A file that cannot be opened is named, with status 1.
status=0
(cd "$work" && "$decoder" --replay "$work/missing.kiss" >missing.txt 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "replay of a missing file: status $status"
grep -q "missing.kiss" "$work/missing.txt" || fail "replay of a missing file: not named"

echo "--- decoder console"
cat "$station/console.txt"
echo "end to end through gr-satellites: 4 telemetry frames with FEND and FESC decoded live and from replays"
