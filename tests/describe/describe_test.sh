#!/usr/bin/env bash
# decoder --describe as a process: hex lines in, JSON lines out, its statuses and
# what goes to standard error.
# Usage: describe_test.sh DECODER SOURCE_DIR WORK
set -euo pipefail
decoder=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

cat > pair.ksy <<'KSY'
meta: {id: pair, endian: le, imports: [common/word]}
doc: |
  :field a: a
  :field b: b.value
seq:
  - {id: a, type: u1}
  - {id: b, type: word, if: a != 0}
KSY
mkdir -p common
printf 'meta: {id: word, endian: be}\nseq:\n  - {id: value, type: u2}\n' > common/word.ksy

# CR LF, spaces between digits, an empty line (no line out), a line that is not hex.
printf '01 0102\r\n\r\n00\nzz\n05\n' | "$decoder" --describe pair.ksy > out.txt 2> err.txt || fail "status $? for good frames"
expected='{"fields": {"a": 1, "b": 258}}
{"fields": {"a": 0}}
{"error": "line 4 is not a frame in hex"}
{"error": "value: 2 bytes needed at 1, 0 left"}'
[ "$(cat out.txt)" = "$expected" ] || fail "lines out: $(cat out.txt)"
[ ! -s err.txt ] || fail "standard error: $(cat err.txt)"

# The last line without its line end is a frame too; no input at all is no frame.
printf '02ffff' | "$decoder" --describe pair.ksy > out.txt
[ "$(cat out.txt)" = '{"fields": {"a": 2, "b": 65535}}' ] || fail "last line: $(cat out.txt)"
"$decoder" --describe pair.ksy < /dev/null > out.txt
[ ! -s out.txt ] || fail "no input gave $(cat out.txt)"

# docs/qx7t.ksy on a test frame.
grep -v '^#' "$source/tests/kaitai/frames.txt" | head -1 | "$decoder" --describe "$source/docs/qx7t.ksy" > out.txt
grep -q '"dest_callsign": "QX7T  ".*"voltage_1": 3.3,' out.txt || fail "qx7t: $(cat out.txt)"

# Descriptions that cannot be used: status 2, the reason on standard error, nothing out.
printf 'meta: {id: x}\nseq:\n  - {id: a, size: 2, process: satnogsdecoders.process.b85decode}\n' > python.ksy
printf 'meta: [\n' > broken.ksy
printf 'meta: {id: x, imports: [nowhere]}\n' > import.ksy
for case in "python.ksy|line 3: process satnogsdecoders.process.b85decode is a process of SatNOGS' Python package" \
            "broken.ksy|not YAML" "import.ksy|the import \"nowhere\" cannot be found" \
            "missing.ksy|Description \"missing.ksy\" cannot be read"; do
  file=${case%%|*} words=${case#*|}
  status=0
  echo 01 | "$decoder" --describe "$file" > out.txt 2> err.txt || status=$?
  [ "$status" = 2 ] || fail "$file: status $status"
  grep -qF "$words" err.txt || fail "$file: standard error $(cat err.txt)"
  [ ! -s out.txt ] || fail "$file: wrote $(cat out.txt)"
done

# --describe goes alone.
status=0
"$decoder" --describe pair.ksy localhost 8000 < /dev/null > out.txt 2>&1 || status=$?
[ "$status" = 2 ] || fail "with HOST PORT: status $status"
grep -q -- "--describe FILE goes alone" out.txt || fail "with HOST PORT: $(cat out.txt)"
"$decoder" --help | grep -q -- "--describe FILE" || fail "--help lacks --describe"
echo "describe: every case as expected"
