#!/usr/bin/env bash
# A recorded pass through gr-satellites as docs/running.md tells operators to play
# it: a WAV file padded with sox, played at its own pace (--throttle) to gr-satellites'
# KISS server, the decoder connected with --kiss once it listens. Every frame of the
# recording must reach the history, the last one too, and gr-satellites' end must
# leave the decoder waiting for the engine, not failing.
# Usage: gr_satellites_recording_test.sh DECODER
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib/gr_satellites.sh"
decoder=$(realpath "$1")
source "$here/../lib/common.sh"

test_work gr-satellites-recording "" "${TMPDIR:-/tmp}"
gs_pid= decoder_pid=
fail() {
  echo "FAILED: $*"
  echo "--- decoder console"; cat "$work/console.txt" 2>/dev/null
  echo "--- history"; cat "$work/pass.csv" 2>/dev/null || echo "(none)"
  echo "--- gr-satellites log"; tail -30 "$work/gr_satellites.log"
  exit 1
}

# Three telemetry frames, the last one right at the recording's end.
cat "$here/telemetry-1.txt" "$here/telemetry-2.txt" "$here/telemetry-3.txt" >"$work/frames.txt"
gen_packets -r 48000 -o "$work/pass.wav" "$work/frames.txt" >/dev/null
# gr-satellites is given its port, as the recipe does; its start is the recipe's own,
# so a port taken meanwhile fails this run rather than being tried again.
port=$(unused_port)

# The recipe, word for word but for the satellite file's folder and the port.
cd "$work"
sox pass.wav padded.wav pad 0 2
mkdir -p home
HOME="$work/home" "$python" /usr/bin/gr_satellites "$gs_satellite" --wavfile padded.wav \
  --samp_rate 48000 --throttle --kiss_server "$port" --kiss_server_address 127.0.0.1 \
  </dev/null >"$work/gr_satellites.log" 2>&1 &
gs_pid=$!
pids+=("$gs_pid")
gs_listening() { ss -Htln "sport = :$port" | grep -q . || ! kill -0 "$gs_pid" 2>/dev/null; }
wait_for 60 gs_listening || true
kill -0 "$gs_pid" 2>/dev/null || fail "gr-satellites ended before it listened"
DECODER_CLOCK_TRUSTED=1 "$decoder" --kiss --history pass.csv 127.0.0.1 "$port" </dev/null >console.txt 2>&1 &
decoder_pid=$!
pids+=("$decoder_pid")

# gr-satellites ends with its recording; the decoder then waits for it again.
gs_ended() { ! kill -0 "$gs_pid" 2>/dev/null; }
wait_for 30 gs_ended || true
kill -0 "$gs_pid" 2>/dev/null && fail "gr-satellites still plays after 30 s"
wait "$gs_pid" || true
gs_pid=
wait_for 5 at_least pass.csv 4 || true
[ "$(wc -l <pass.csv)" -eq 4 ] || fail "the history holds $(($(wc -l <pass.csv) - 1)) of the 3 frames"
kill -0 "$decoder_pid" 2>/dev/null || fail "the decoder ended when gr-satellites did"
kill -TERM "$decoder_pid"
wait "$decoder_pid" || true
decoder_pid=
grep -q "may serve no more clients" console.txt && fail "the decoder blamed the engine's client limit"
echo "A played recording: 3 of 3 frames in the history, the last one too"
