#!/bin/bash
# Sharing with a SiDS server of the test's own, over HTTPS with an authority made
# here: every field of frames from AGWPE, KISS and a replay; named satellites'
# frames under their NORAD IDs; the server down at
# start, answering 500, hanging during a burst; a SIGKILL in the middle of a backlog;
# a refusal; a full disk and a locked outbox; the dry run.
#
# Usage: sids_test.sh DECODER VERSION
set -u
decoder=$(realpath "$1")
version=$2
here=$(cd "$(dirname "$0")" && pwd)
satellites=$here/../fixtures/satellites
source "$here/../lib/common.sh"
# Loopback only, never through a proxy the machine may name.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DECODER_SHARE_INTERVAL_MS=0 DECODER_SHARE_BACKOFF_MS=500

test_work sids-test
at_cleanup 'mountpoint -q "$work/small" 2>/dev/null && umount -l "$work/small"'
frames_in_outbox() { grep -c '^F ' "$1" 2>/dev/null || echo 0; }
# Counted at every look: a count in the wait's own arguments is taken once, before it.
outbox_holds() { [ "$(frames_in_outbox "$1")" -ge "$2" ]; }
# The case's frames all sent or refused, so that a request sent twice would be in
# the record before the decoder stops.
all_sent() { wait_for 20 journal_drained "$case_dir/decoder.journal"; }

# The authority and the server's certificate for localhost.
test_authority "$work" "SiDS test authority"

record=$work/record.jsonl
control=$work/control
server_pid=
server_port=
# The first start takes a port of the system's choice; a restart takes it again, as
# the decoder's URL names it.
start_server() {
    if [ -z "$server_port" ]; then
        serve server_port "$work/server.port" "$python" "$here/sids_server.py" "$work/server.port" "$record" "$control" \
            "$work/server.pem" "$work/server.key" || return 1
    else
        spawn "$python" "$here/sids_server.py" "$server_port" "$record" "$control" "$work/server.pem" "$work/server.key"
        wait_for 20 listening "$server_port" || return 1
    fi
    server_pid=$!
}
stop_server() { kill -KILL "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
engine_pid=
start_engine() {  # KIND FIRST COUNT, or KIND @HEX_FILE; sets engine_port
    serve engine_port "$work/engine.port" "$python" "$here/engine.py" "$1" "$work/engine.port" "${@:2}"
    engine_pid=$!
}
start_server || { echo "FAILED: the SiDS server does not start"; exit 1; }
stop_engine() { kill -KILL "$engine_pid" 2>/dev/null; wait "$engine_pid" 2>/dev/null; }
share_options=(--share 99123 --callsign DL1ABC-7 --location 49.73145,-8.95564
               --share-url "https://localhost:$server_port/api/telemetry/" --share-ca "$work/ca.pem")
decoder_pid=
run_decoder() {  # FOLDER ARGS...: in the background, its output in FOLDER/out.txt
    local folder=$1; shift
    mkdir -p "$folder"
    (cd "$folder" && exec "$decoder" "$@" >> out.txt 2>&1) &
    decoder_pid=$!
    pids+=("$decoder_pid")
}
stop_decoder() { kill -INT "$decoder_pid" 2>/dev/null; wait "$decoder_pid" 2>/dev/null; }
check() { "$python" "$here/check_records.py" "$record" "$@" "$version"; }
fresh() { rm -f "$record" "$control"; }

result() {  # NAME STATUS
    if [ "$2" -eq 0 ]; then
        echo "ok $1"; passed=$((passed + 1))
    else
        echo "FAILED $1"; failed=$((failed + 1))
        [ -f "$case_dir/out.txt" ] && sed 's/^/    /' "$case_dir/out.txt" | head -20
    fi
}

# ---- Every field, from AGWPE and KISS, then the AGWPE frames again from a replay.
for kind in agwpe kiss; do
    fresh
    case_dir=$work/$kind
    start_engine "$kind" 1 5
    extra=(); [ "$kind" = kiss ] && extra=(--kiss)
    run_decoder "$case_dir" "${extra[@]}" 127.0.0.1 "$engine_port" --history h.csv "${share_options[@]}"
    wait_for 30 at_least "$record" 5; all_sent
    stop_decoder; stop_engine
    check 1 5; result "fields exact from $kind" $?
done
fresh
case_dir=$work/replay
run_decoder "$case_dir" --replay "$work/agwpe/h.csv" "${share_options[@]}" --share-replayed
wait "$decoder_pid"
check 1 5 --times "$work/agwpe/h.csv"; result "fields exact from a replay with --share-replayed" $?
fresh
case_dir=$work/replay-unshared
run_decoder "$case_dir" --replay "$work/agwpe/h.csv" "${share_options[@]}"
wait "$decoder_pid"
[ ! -f "$record" ] && grep -q "Frames from a replay are not shared" "$case_dir/out.txt"
result "a replay shares nothing without --share-replayed" $?

# ---- Two named satellites' frames among QX7T's: each as heard, under its own NORAD
# ID (the one its description cannot read too: SatNOGS DB decodes it itself), every
# other field as QX7T's, in order, each once.
fresh
case_dir=$work/satellites
mkdir -p "$case_dir"
cp "$satellites/forwarded.ksy" "$satellites/forwarded.toml" "$case_dir/"
"$python" "$satellites/forwarded_frames.py" 3 > "$case_dir/frames.txt"
start_engine agwpe "@$case_dir/frames.txt"
run_decoder "$case_dir" 127.0.0.1 "$engine_port" --satellites forwarded.toml "${share_options[@]}"
wait_for 30 at_least "$record" 10; all_sent
stop_decoder; stop_engine
"$python" - "$record" "$satellites" "$version" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[2])
from forwarded_frames import frames
norad = {"QX7T": "99123", "FWD-1": "99801", "FWD-2": "99802"}
sent = [(norad[satellite], data.hex().upper()) for satellite, data in frames(3)]
records = [json.loads(line) for line in open(sys.argv[1])]
got = [(r.get("noradID"), r.get("frame")) for r in records]
faults = [] if got == sent else [f"requests {got}, not {sent}"]
for r in records:
    for field, value in {"source": "DL1ABC-7", "latitude": "49.73145N", "longitude": "8.95564W",
                         "locator": "longLat", "version": "decoder-" + sys.argv[3]}.items():
        if r.get(field) != value:
            faults.append(f"{field} is {r.get(field)!r}, not {value!r}")
print("\n".join(faults[:10]))
sys.exit(1 if faults else 0)
PY
result "named satellites' frames shared under their NORAD IDs" $?

# ---- A certificate from an authority nobody told the program about is refused.
fresh
case_dir=$work/untrusted
start_engine agwpe 1 1
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]:0:8}"
wait_for 30 grep -q "fails (TLS failure" "$case_dir/out.txt"
stop_decoder; stop_engine
[ ! -f "$record" ] && [ "$(frames_in_outbox "$case_dir/decoder.journal")" -eq 1 ]
result "a certificate of an unknown authority is refused and the frame waits" $?
# The line gives the reason, libcurl's words for what the check found.
grep -q "fails (TLS failure: SSL certificate problem: unable to get local issuer certificate" "$case_dir/out.txt"
result "the refusal says why: the certificate's issuer is not known" $?

# ---- The server down at start, up after a while: every frame once, in order.
stop_server; fresh
case_dir=$work/down
start_engine agwpe 1 20
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 30 grep -q "fails (no connection" "$case_dir/out.txt"
sleep 2  # down a while longer, the decoder trying again: the case itself
start_server
wait_for 60 at_least "$record" 20; all_sent
stop_decoder; stop_engine
check 1 20 && grep -q "works again: 20 frames sent" "$case_dir/out.txt"
result "server down at start, then up" $?

# ---- 500 for a while.
fresh; echo "500 4" > "$control"
case_dir=$work/500
start_engine kiss 1 10
run_decoder "$case_dir" --kiss 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 60 at_least "$record" 10; all_sent
stop_decoder; stop_engine
check 1 10 && grep -q "fails (HTTP 500)" "$case_dir/out.txt"
result "500s for a while, then every frame once" $?

# ---- One frame refused with 400: kept aside, the others go on.
fresh; echo "400 1" > "$control"
case_dir=$work/400
start_engine agwpe 1 3
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 30 at_least "$record" 2; all_sent
stop_decoder; stop_engine
check 2 3 && [ "$(lines "$case_dir/share.outbox.refused")" -eq 1 ] &&
    grep -q "|$("$python" "$here/frame_hex.py" 1)|HTTP 400" "$case_dir/share.outbox.refused" &&
    grep -q "kept in share.outbox.refused" "$case_dir/out.txt"
result "a refused frame is kept aside and the rest go on" $?

# ---- A server that takes the connection and never answers, while 10,000 frames
# arrive: the report and the history keep pace, and a stop still ends at once.
fresh; echo hang > "$control"
case_dir=$work/hang
start_engine kiss 1 10000
run_decoder "$case_dir" --kiss 127.0.0.1 "$engine_port" --history h.csv "${share_options[@]}"
wait_for 300 at_least "$case_dir/h.csv" 10001
rows=$(lines "$case_dir/h.csv")
began=$SECONDS
stop_decoder
took=$((SECONDS - began)); stop_engine
[ "$rows" -eq 10001 ] && [ ! -f "$record" ] && [ "$(frames_in_outbox "$case_dir/decoder.journal")" -eq 10000 ] &&
    [ "$took" -le 5 ] && grep -q "10000 frames wait in decoder.journal for the next start" "$case_dir/out.txt"
result "a hanging server never holds up the report during a burst" $?
stop_server; start_server

# ---- SIGKILL in the middle of a backlog of thousands, then a restart.
fresh
case_dir=$work/kill
stop_server
start_engine agwpe 1 3000
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 300 outbox_holds "$case_dir/decoder.journal" 3000
stop_decoder; stop_engine
start_server
start_engine agwpe 1 0
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 300 at_least "$record" 1000
kill -KILL "$decoder_pid"; wait "$decoder_pid" 2>/dev/null
sent_before=$(lines "$record")
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 600 at_least "$record" 3000; all_sent
stop_decoder; stop_engine
[ "$sent_before" -lt 3000 ] && check 1 3000 --twice 1
result "SIGKILL mid-backlog: nothing lost, at most the one in flight twice" $?

# ---- The journal under another process's lock: frames wait, then all go in order.
fresh
case_dir=$work/lock
mkdir -p "$case_dir"; : > "$case_dir/decoder.journal"; : > "$work/hold"
"$python" -c 'import fcntl,os,sys,time
f = open(sys.argv[1], "a"); fcntl.flock(f, fcntl.LOCK_EX)
while os.path.exists(sys.argv[2]): time.sleep(0.05)' "$case_dir/decoder.journal" "$work/hold" &
locker=$!; pids+=("$locker")
start_engine kiss 1 5
run_decoder "$case_dir" --kiss 127.0.0.1 "$engine_port" "${share_options[@]}"
wait_for 30 grep -q "cannot be written" "$case_dir/out.txt"
early=$(lines "$record")
rm "$work/hold"; wait "$locker"
wait_for 30 at_least "$record" 5; all_sent
stop_decoder; stop_engine
[ "$early" -eq 0 ] && check 1 5 && grep -q "cannot be written" "$case_dir/out.txt"
result "a locked journal holds frames in memory, unsent, until it is let go" $?

# ---- A full disk under the journal.
fresh
case_dir=$work/full
mkdir -p "$work/small"
if mount -t tmpfs -o size=64k tmpfs "$work/small" 2>/dev/null; then
    dd if=/dev/zero of="$work/small/filler" bs=4k 2>/dev/null
    start_engine agwpe 1 5
    run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}" --journal "$work/small/journal"
    wait_for 20 grep -q "cannot be written (No space left" "$case_dir/out.txt"
    early=$(lines "$record")
    rm "$work/small/filler"
    wait_for 30 at_least "$record" 5; wait_for 20 journal_drained "$work/small/journal"
    stop_decoder; stop_engine
    [ "$early" -eq 0 ] && check 1 5 && grep -q "written again: 5 frames" "$case_dir/out.txt"
    result "a full disk holds frames in memory, unsent, until there is room" $?
    umount -l "$work/small"
else
    echo "skipped a full disk: no tmpfs can be mounted here"
fi

# ---- The dry run shows each request and sends nothing.
fresh
case_dir=$work/dry
start_engine agwpe 1 2
run_decoder "$case_dir" 127.0.0.1 "$engine_port" "${share_options[@]}" --share-dry-run
wait_for 20 grep -qx "  frame: $("$python" "$here/frame_hex.py" 2)" "$case_dir/out.txt"
stop_decoder; stop_engine
grep -qx "Would share: POST https://localhost:$server_port/api/telemetry/" "$case_dir/out.txt" &&
    grep -qx "  source: DL1ABC-7" "$case_dir/out.txt" &&
    grep -qx "  frame: $("$python" "$here/frame_hex.py" 2)" "$case_dir/out.txt" &&
    grep -q "^  body: noradID=99123&source=DL1ABC-7&timestamp=2" "$case_dir/out.txt" &&
    grep -q "frame=$("$python" "$here/frame_hex.py" 2)&locator=longLat&longitude=8.95564W" \
    "$case_dir/out.txt" && [ ! -f "$record" ] && [ ! -f "$case_dir/decoder.journal" ]
result "the dry run shows each request and sends nothing" $?

# ---- The test server itself refuses as SatNOGS DB does.
fresh
post() { curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" -d "$1" "https://localhost:$server_port/api/telemetry/"; }
ok="noradID=1&source=X&timestamp=2026-12-15T10:21:33.560Z&locator=longLat"
[ "$(post "$ok&frame=AA&latitude=49.7N&longitude=8.9E")" = 201 ] &&
    [ "$(post "$ok&frame=&latitude=49.7N&longitude=8.9E")" = 400 ] &&
    [ "$(post "$ok&frame=AA&latitude=north&longitude=8.9E")" = 400 ] &&
    [ "$(post "$ok&frame=AA&latitude=91N&longitude=8.9E")" = 400 ] &&
    [ "$(post "$ok&frame=AA&latitude=49.7N&longitude=181W")" = 400 ]
result "the test server refuses as SatNOGS DB does" $?

echo
echo "sharing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
