#!/usr/bin/env bash
# Each named satellite's history, from a live engine and from every kind of recording
# (its own history, a KISS file, a SatNOGS export), checked field by field against
# decoder --describe's reading of the same frames; a history begun under another
# heading refused at the start.
# Usage: history_test.sh DECODER SOURCE_DIR
set -euo pipefail
decoder=$1 source=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
. "$here/../lib/common.sh"
test_work satellite_history KEEP_SATELLITE_HISTORY
fixtures=$source/tests/fixtures/satellites
cd "$work"

# QX7T, LUMEN-1, ORBIS-2 and an unreadable LUMEN-1 frame in turn (frames.py mixed).
"$python" "$fixtures/frames.py" mixed 40 11 > all.hex
awk 'NR % 4 == 2 || NR % 4 == 0' all.hex > lumen.hex
awk 'NR % 4 == 3' all.hex > orbis.hex
"$decoder" --describe "$fixtures/lumen1.ksy" < lumen.hex > lumen.jsonl
"$decoder" --describe "$fixtures/orbis2.ksy" < orbis.hex > orbis.jsonl

satellites_file() {  # FOLDER: the two test satellites, their histories beside it
    mkdir -p "$1"
    cat > "$1/satellites.toml" <<TOML
[[satellite]]
name = "LUMEN-1"
norad = 99101
description = "$fixtures/lumen1.ksy"
callsigns = ["LUM1"]

[[satellite]]
name = "ORBIS-2"
norad = 99102
description = "$fixtures/orbis2.ksy"
callsigns = ["ORB2"]
destinations = ["CQ"]
TOML
}

# ---- Live, from an AGWPE engine
serve engine_port "$work/engine.port" "$python" "$here/hex_engine.py" all.hex "$work/engine.port" ||
    { echo "FAILED: the engine does not start"; exit 1; }
satellites_file live
cd live
spawn "$decoder" --satellites satellites.toml --history qx7t.csv 127.0.0.1 "$engine_port" > out.txt 2>&1
decoder_pid=$!
cd "$work"
all_rows() { rows_at_least live/LUMEN-1.csv 20 && rows_at_least live/ORBIS-2.csv 10 && rows_at_least live/qx7t.csv 10; }
check "every frame's row within 20 s" wait_for 20 all_rows
kill -TERM "$decoder_pid"
wait "$decoder_pid" || true
check "LUMEN-1's history as --describe reads its frames" "$python" "$here/compare_history.py" live/LUMEN-1.csv lumen.jsonl lumen.hex
check "ORBIS-2's history as --describe reads its frames" "$python" "$here/compare_history.py" live/ORBIS-2.csv orbis.jsonl orbis.hex
check "QX7T's history holds its frames alone" test "$(rows live/qx7t.csv)" = 10
said_once() { [ "$(grep -c "A frame of LUMEN-1 could not be read with its description (magic: not the contents the description gives): it is kept in LUMEN-1's history with the reason (said once for LUMEN-1)" live/out.txt)" = 1 ]; }
check "the unreadable frame said once" said_once

# ---- Replayed: the satellite's own history, a KISS file, a SatNOGS export
replay() {  # FOLDER FILE: replayed into FOLDER's histories
    satellites_file "$1"
    (cd "$1" && "$decoder" --replay "$2" --satellites satellites.toml > out.txt 2>&1)
}
"$python" - all.hex all.kiss all.satnogs <<'PY'
import sys
frames = [bytes.fromhex(line) for line in open(sys.argv[1]).read().split()]
with open(sys.argv[2], "wb") as kiss:
    for frame in frames:
        kiss.write(b"\xc0\x00" + frame.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0")
with open(sys.argv[3], "w") as export:
    for n, frame in enumerate(frames):
        export.write("2026-12-15 06:%02d:%02d|%s\n" % (n // 60, n % 60, frame.hex().upper()))
PY
times() {  # HEX_FILE: the SatNOGS export's times of its frames, as the history writes them
    grep -nxFf "$1" all.hex | cut -d: -f1 |
        awk '{ n = $1 - 1; printf "2026-12-15T06:%02d:%02d.000Z\n", int(n / 60), n % 60 }'
}
times lumen.hex > lumen.times
times orbis.hex > orbis.times
: > none.times
for n in $(seq 20); do echo >> none.times; done  # a KISS file gives no times

replay from-history "$work/live/LUMEN-1.csv"
check "a satellite's history replayed is the same file again" cmp live/LUMEN-1.csv from-history/LUMEN-1.csv
check "the replay says whose frames it read" \
    grep -q "Replayed 1 file: 20 frames read, 0 telemetry decoded, LUMEN-1: 20 frames (10 unreadable), ORBIS-2: 0 frames" from-history/out.txt
replay from-kiss "$work/all.kiss"
check "LUMEN-1 from a KISS file" "$python" "$here/compare_history.py" from-kiss/LUMEN-1.csv lumen.jsonl lumen.hex none.times
check "ORBIS-2 from a KISS file" "$python" "$here/compare_history.py" from-kiss/ORBIS-2.csv orbis.jsonl orbis.hex none.times
replay from-satnogs "$work/all.satnogs"
check "LUMEN-1 from a SatNOGS export" "$python" "$here/compare_history.py" from-satnogs/LUMEN-1.csv lumen.jsonl lumen.hex lumen.times
check "ORBIS-2 from a SatNOGS export" "$python" "$here/compare_history.py" from-satnogs/ORBIS-2.csv orbis.jsonl orbis.hex orbis.times

# ---- A history begun under another heading: refused at the start, nothing written
satellites_file changed
printf 'received (UTC),src_callsign,batt_voltage,read error,frame (hex)\n' > changed/LUMEN-1.csv
status=0
(cd changed && "$decoder" --replay "$work/all.kiss" --satellites satellites.toml > out.txt 2>&1) || status=$?
check "a changed heading: status 2" test "$status" = 2
check "a changed heading: the file named" grep -qF "LUMEN-1's history \"LUMEN-1.csv\" has other columns than its description gives now" changed/out.txt
check "a changed heading: the file left alone" test "$(wc -l < changed/LUMEN-1.csv)" = 1
checks_done
