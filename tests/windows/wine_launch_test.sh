#!/usr/bin/env bash
# The Wine launcher against a fake Wine that fails to start a program a given number
# of times, in a given way, before the program runs and ends with a given status.
set -euo pipefail
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/wine" <<'FAKE'
#!/usr/bin/env bash
n=$(($(cat "$FAKE_STATE" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_STATE"
if [ "$n" -le "$FAKE_FAILS" ]; then
  case $FAKE_HOW in
    silent) exit 53 ;;
    wine) printf 'wine: could not load kernel32.dll, status c0000135\r\n' >&2; exit 53 ;;
    wine_err) echo '0024:err:module:load_dll Bad EXE format for Z:\x.exe' >&2; exit 53 ;;
    signal) kill -KILL $$ ;;
  esac
fi
case $FAKE_PRINTS in
  stdout) echo "ran $*" ;;
  stderr) echo "test failed: $*" >&2 ;;
  none) ;;
esac
exit "$FAKE_STATUS"
FAKE
chmod +x "$work/wine"

failures=0
# how fails prints status | expected: exit status, starts, retry lines
check() {
  local how=$1 fails=$2 prints=$3 status=$4 want_exit=$5 want_starts=$6 want_retries=$7
  rm -f "$work/state"
  local got_exit=0
  WINE_LAUNCH_PAUSE=0 FAKE_STATE="$work/state" FAKE_HOW=$how FAKE_FAILS=$fails FAKE_PRINTS=$prints FAKE_STATUS=$status \
    "$launcher" "$work/wine" prog.exe --gtest_filter='A.*' >"$work/out" 2>"$work/err" </dev/null || got_exit=$?
  local starts retries
  starts=$(cat "$work/state")
  retries=$(grep -c '^wine-launch: the program never started (.*), trying again ([12] of 2)$' "$work/err" || true)
  if [ "$got_exit" != "$want_exit" ] || [ "$starts" != "$want_starts" ] || [ "$retries" != "$want_retries" ]; then
    echo "FAIL $*: exit $got_exit, $starts starts, $retries retry lines" \
      "(want exit $want_exit, $want_starts starts, $want_retries retry lines)"
    sed 's/^/  stdout: /' "$work/out"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
  # What the program printed reaches the caller, on the stream it used, with its arguments.
  [ "$fails" -lt "$want_starts" ] || return 0
  case $prints in
    stdout) grep -qx 'ran prog.exe --gtest_filter=A.\*' "$work/out" || { echo "FAIL $*: stdout lost"; failures=$((failures + 1)); } ;;
    stderr) grep -qx 'test failed: prog.exe --gtest_filter=A.\*' "$work/err" || { echo "FAIL $*: stderr lost"; failures=$((failures + 1)); } ;;
  esac
}

#      how      fails prints status  exit starts retries
check  silent   0     stdout 0       0    1      0   # started at once
check  silent   0     none   0       0    1      0   # silent success is a success
check  silent   0     stdout 1       1    1      0   # a test that printed and failed is not retried
check  silent   0     stderr 1       1    1      0   # nor one that printed only on stderr
check  silent   0     stdout 42      42   1      0   # its status passes through
check  silent   1     stdout 0       0    2      1   # no output, non-zero: tried again
check  wine     1     stdout 0       0    2      1   # only Wine's own line: tried again
check  wine_err 2     stdout 0       0    3      2   # twice, with Wine's numbered error line
check  signal   1     stdout 0       0    2      1   # ended by a signal before printing
check  silent   2     stdout 3       3    3      2   # started on the last try, then failed
check  silent   5     stdout 0       53   3      2   # at most two retries; Wine's status kept
check  signal   5     stdout 0       137  3      2   # a signal as the shell reports it

# Giving up is said too.
grep -q '^wine-launch: the program never started (signal 9), not trying again after 2 retries$' "$work/err" ||
  { echo "FAIL: no line on giving up"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "wine launcher: all cases passed"
