#!/usr/bin/env bash
# End to end through Dire Wolf's KISS TCP port: the telemetry audio of the AGWPE test,
# plus a frame whose block holds FEND and FESC bytes, decoded by Dire Wolf and served
# as KISS. A plain client keeps the stream, which the program's own KISS reader
# (frame_dump) must find to give the reports worked out by hand beside this script;
# the decoder, connected with --kiss beside it, must write the same reports.
# Usage: kiss_direwolf_test.sh FRAME_DUMP [DECODER]   (without DECODER: the stream alone)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib/direwolf.sh"
frame_dump=$(realpath "$1")
decoder=${2:+$(realpath "$2")}
source "$here/../lib/common.sh"

test_work kiss-direwolf-test "" "${TMPDIR:-/tmp}"
at_cleanup dw_stop
decoder_pid=
capture_pid=

station="$work/station"
mkdir -p "$station"
fail() {
  echo "FAILED: $*"
  if [ -n "$decoder" ]; then
    echo "--- decoder console"; cat "$station/console.txt"
    echo "--- report"; cat "$station/tm.tmp" 2>/dev/null || echo "(none)"
  fi
  echo "--- frames kept from the KISS stream"; "$frame_dump" "$work/capture.kiss" 2>&1 || true
  echo "--- Dire Wolf log"; tail -30 "$dw_dir/direwolf.log"
  exit 1
}

report_is() { cmp -s "$station/tm.tmp" "$here/$1"; }
console_count() { [ "$(grep -c "$1" "$station/console.txt")" -ge "$2" ]; }

dw_start_free "$work/engine" kiss || fail "Dire Wolf did not start"
kiss_port=$dw_kiss_port

dw_spawn "$python" "$here/../../scripts/lib/kiss_capture.py" 127.0.0.1 "$kiss_port" "$work/capture.kiss"
capture_pid=$!
pids+=("$capture_pid")
clients=1
if [ -n "$decoder" ]; then
  dw_spawn sh -c 'cd "$1" && exec "$2" --kiss 127.0.0.1 "$3" --history history.csv >console.txt 2>&1' \
    - "$station" "$decoder" "$kiss_port"
  decoder_pid=$!
  pids+=("$decoder_pid")
  wait_for 10 console_count "Connected to 127.0.0.1:$kiss_port" 1 || fail "no connection"
  clients=2
fi
dw_wait_kiss_clients "$clients" || fail "KISS clients not attached"

dw_send "$here/telemetry-1.txt"
[ -z "$decoder" ] || wait_for 20 report_is report-1.txt || fail "first frame not decoded as expected"
# Frames for other destinations ahead of the next telemetry frame change nothing.
cat "$here/foreign.txt" "$here/telemetry-2.txt" >"$work/mixed.txt"
dw_send "$work/mixed.txt"
[ -z "$decoder" ] || wait_for 20 report_is report-2.txt || fail "second frame not decoded as expected"
dw_send "$here/telemetry-4.txt"
[ -z "$decoder" ] || wait_for 20 report_is report-4.txt || fail "frame with FEND and FESC not decoded as expected"

# At the end of its input Dire Wolf exits and closes the stream the client keeps.
dw_stop
wait "$capture_pid" || fail "the KISS client failed"
capture_pid=

# Dire Wolf's stream: five data frames in order, no time frames, FEND and FESC escaped.
"$frame_dump" "$work/capture.kiss" "$work/dump" >"$work/frames.txt" 2>"$work/skips.txt" || fail "capture not read"
[ ! -s "$work/skips.txt" ] || fail "capture: $(cat "$work/skips.txt")"
[ "$(wc -l <"$work/frames.txt")" -eq 5 ] || fail "capture: expected 5 frames"
[ "$(cut -d' ' -f1 "$work/frames.txt" | sort -u)" = "-" ] || fail "capture: Dire Wolf sent times"
n=0
for expected in 1 2 4; do
  n=$((n + 1))
  cmp -s "$work/dump-$n.txt" "$here/report-$expected.txt" || fail "telemetry frame $n of the capture: not report-$expected"
done
[ ! -e "$work/dump-4.txt" ] || fail "capture: a foreign frame taken for telemetry"
wire=$(od -An -v -tx1 "$work/capture.kiss" | tr -d ' \n')
[[ $wire == *dbdc* && $wire == *dbdd* ]] || fail "capture: no escaped FEND and FESC on the wire"
echo "Dire Wolf's KISS stream read: 5 frames, 3 telemetry reports as worked out by hand"
[ -n "$decoder" ] || exit 0

# The decoder stays for the next engine; its history has a row for each telemetry
# frame with the time of arrival, and each row's values are its report's.
kill -0 "$decoder_pid" || fail "decoder ended with the engine"
[ "$(wc -l <"$station/history.csv")" -eq 4 ] || fail "history: expected a heading and 3 rows"
n=1
for expected in 1 2 4; do
  n=$((n + 1))
  row=$(sed -n "${n}p" "$station/history.csv")
  [[ $row =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z, ]] || fail "history row $n: no time of arrival"
  values=$(cut -d, -f2-44 <<<"$row")
  want=$(sed -e 's/ \(V\|mA\|Deg\. C\|UTC\|Sec\.\)$//' "$here/report-$expected.txt" | paste -sd,)
  [ "$values" = "$want" ] || fail "history row $n: $values, expected $want"
done
echo "--- decoder console"
cat "$station/console.txt"
echo "end to end through Dire Wolf's KISS port: 3 telemetry frames decoded, 2 foreign frames ignored"
