#!/usr/bin/env bash
# The amd64 package in a booted systemd: a minimal bookworm root (made once with
# mmdebstrap, kept in BUILD-DIR and reused) boots under systemd-nspawn with only
# a loopback network and a throw-away overlay over the root, and a fake engine on
# that loopback. Inside: install (nothing started or enabled), enable and start,
# the report decoded and readable by an ordinary user, the connection line in the
# journal, the security exposure, reinstall (restarted), a broken setting (failed,
# no restart loop), remove (stopped) and purge (no enable link, no settings).
# Usage: systemd_test.sh PACKAGE.deb BUILD-DIR (as root)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deb=$(realpath "$1")
cache=$(realpath -m "$2")
name=telemetry-decoder
rootfs="$cache/bookworm-root"
max_exposure=1.1

fail() { echo "FAILED: $*" >&2; exit 1; }
say() { printf '  %s\n' "$*"; }

# What mmdebstrap mounts in a root it makes (proc, sys, dev/pts, dev/shm) stays when
# it is stopped mid-way: unmounted, deepest first, before that root goes and at any end.
unmount_under() {
  awk -v dir="$1/" 'index($2, dir) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r target; do umount -l "$target" 2>/dev/null || true; done
}

# --- The root, made once: systemd, D-Bus and Python for the fake engine, libcurl and
# libmosquitto that the package loads when asked, and yaml-cpp that it depends on, as
# apt would install it (made again when a kept one lacks any of them).
if [ ! -x "$rootfs/usr/lib/systemd/systemd" ] || ! ls "$rootfs"/usr/lib/*/libmosquitto.so.1 >/dev/null 2>&1 ||
  ! ls "$rootfs"/usr/lib/*/libyaml-cpp.so.0.7 >/dev/null 2>&1; then
  started=$SECONDS
  unmount_under "$rootfs.new"
  rm -rf "$rootfs" "$rootfs.new"
  mkdir -p "$cache"
  trap 'unmount_under "$rootfs.new"' EXIT
  mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,dbus,python3-minimal,libcurl4,libmosquitto1,libyaml-cpp0.7 \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='APT::Install-Recommends "false"' \
    bookworm "$rootfs.new" http://deb.debian.org/debian
  trap - EXIT
  mv "$rootfs.new" "$rootfs"
  say "bookworm root made in $((SECONDS - started)) s"
fi

work=$(mktemp -d)
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true  # nspawn powers the container off
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$deb" "$work/$name.deb"
cp "$here/fake_engine.py" "$here/../e2e/telemetry-1.txt" "$here/../e2e/report-1.txt" "$work/"

# --- Boot. The overlay keeps the cached root as it was; /run is a tmpfs of our own.
started=$SECONDS
unshare --mount --propagation private sh -c \
  'mount -t tmpfs tmpfs /run && exec systemd-nspawn -q -D "$1" -b --register=no --keep-unit \
     --private-network --volatile=overlay --bind-ro="$2":/mnt/test' - "$rootfs" "$work" \
  >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
leader=""
for _ in $(seq 100); do
  for child in $(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || { cat "$work/console.log" >&2; fail "the container did not boot"; }
  sleep 0.1
done
[ -n "$leader" ] || fail "no init in the container"
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# A step of the service that failed: what the unit and its journal said, then the line.
unit_failed() {
  inside systemctl status --no-pager --lines=0 $name.service >&2 || true
  echo "--- journal of $name:" >&2
  inside journalctl -q --no-pager -u $name.service -n 40 -o short-monotonic >&2 || true
  fail "$@"
}
# Any other command that fails under set -e says which, not nothing.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR
state=""
for _ in $(seq 600); do  # its manager answers once it has come up far enough
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded | maintenance | stopping | offline) break ;; esac
  sleep 0.1
done
case $state in running | degraded) ;; *) cat "$work/console.log" >&2; fail "the container's systemd is '$state'" ;; esac
say "container booted in $((SECONDS - started)) s ($state)"

unit() { inside systemctl show -p "$1" --value $name.service; }
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  unit_failed "$what"
}

# --- Install: nothing started or enabled, the user and its folder made.
inside systemd-run -q --unit=fake-engine /usr/bin/python3 /mnt/test/fake_engine.py 8000 /mnt/test/telemetry-1.txt
inside dpkg -i /mnt/test/$name.deb >/dev/null || fail "dpkg -i $name.deb failed"
[ "$(inside systemctl is-enabled $name || true)" = disabled ] || fail "installing enabled the service"
[ "$(unit ActiveState)" = inactive ] || fail "installing started the service"
inside getent passwd $name | grep -q ":/var/lib/$name:/usr/sbin/nologin$" || fail "no system user $name"
inside test -f /usr/share/man/man1/$name.1.gz || fail "no manual page"
inside grep -qx "/etc/default/$name" /var/lib/dpkg/info/$name.conffiles || fail "the settings are no conffile"
say "installed: neither enabled nor started; system user $name"

# --- Enable and start: the report, readable by everyone, the journal's line.
inside systemctl enable -q --now $name || unit_failed "systemctl enable --now $name failed"
report=/var/lib/$name/tm.tmp
wait_for 20 "no report in $report" inside test -s $report
inside runuser -u nobody -- cat $report >"$work/seen.txt" || fail "an ordinary user cannot read $report"
diff -u "$work/report-1.txt" "$work/seen.txt" || fail "the report differs from the hand-worked one"
[ "$(inside stat -c '%U %a' /var/lib/$name $report | tr '\n' ' ')" = "$name 755 $name 644 " ] ||
  fail "folder and report: $(inside stat -c '%n %U %a' /var/lib/$name $report)"
[ "$(inside stat -c %U "/proc/$(unit MainPID)")" = $name ] || fail "the service does not run as $name"
wait_for 10 "no connection line in the journal" \
  sh -c "nsenter -t $leader -a journalctl -q -u $name -o cat | grep -qx 'Connected to 127.0.0.1:8000'"
say "started: report as expected, readable by nobody, 'Connected to 127.0.0.1:8000' in the journal"

exposure=$(inside systemd-analyze security --no-pager $name.service | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' || fail "exposure $exposure is above $max_exposure"
say "systemd-analyze security: exposure $exposure"

# --- The service manager's view: ready, its status line; a loop that hangs is
# restarted by the watchdog, one that waits for a silent or absent engine is not. A
# drop-in shortens the watchdog for the test.
[ "$(unit Type)" = notify ] || fail "the service is of type $(unit Type), not notify"
wait_for 10 "no status line: '$(unit StatusText)'" sh -c \
  "nsenter -t $leader -a systemctl show -p StatusText --value $name | grep -q '^connected to 127.0.0.1:8000, last telemetry '"
say "status line: $(unit StatusText)"
inside mkdir -p /run/systemd/system/$name.service.d
printf '[Service]\nWatchdogSec=4\nTimeoutAbortSec=2\n' | inside tee /run/systemd/system/$name.service.d/watchdog.conf >/dev/null
inside systemctl daemon-reload
inside systemctl restart $name || unit_failed "the service with a 4 s watchdog did not start"
[ "$(unit ActiveState)" = active ] || unit_failed "the service with a 4 s watchdog is not active"
waiting=$(unit MainPID) restarts=$(unit NRestarts)
sleep 10  # the engine sent its frame and is silent: a wait, not a hang
[ "$(unit MainPID)" = "$waiting" ] && [ "$(unit NRestarts)" = "$restarts" ] ||
  fail "a decoder waiting for a silent engine was restarted"
inside systemctl stop fake-engine
sleep 10  # the engine gone: the decoder tries again every 5 s
[ "$(unit MainPID)" = "$waiting" ] && [ "$(unit NRestarts)" = "$restarts" ] ||
  fail "a decoder waiting for an absent engine was restarted"
inside systemd-run -q --unit=fake-engine-again /usr/bin/python3 /mnt/test/fake_engine.py 8000 /mnt/test/telemetry-1.txt
inside systemctl kill --kill-whom=main --signal=SIGSTOP $name
wait_for 30 "a stopped decoder was not restarted by the watchdog" sh -c \
  "[ \"\$(nsenter -t $leader -a systemctl show -p NRestarts --value $name)\" -gt $restarts ] &&
   [ \"\$(nsenter -t $leader -a systemctl show -p ActiveState --value $name)\" = active ]"
inside journalctl -q -u $name -o cat | grep -q 'Watchdog timeout' || fail "no watchdog timeout in the journal"
say "watchdog: waiting for a silent or absent engine left alone, a stopped loop restarted (PID $waiting, then $(unit MainPID))"
inside rm -r /run/systemd/system/$name.service.d
inside systemctl daemon-reload
inside systemctl restart $name || unit_failed "the service did not start again without the drop-in"

# --- Reinstall: the running service is restarted.
before=$(unit MainPID)
inside dpkg -i /mnt/test/$name.deb >/dev/null || unit_failed "reinstalling failed"
after=$(unit MainPID)
[ "$(unit ActiveState)" = active ] && [ "$after" != 0 ] && [ "$after" != "$before" ] ||
  fail "reinstalling did not restart the service (PID $before, then $after)"
say "reinstalled: restarted (PID $before, then $after)"

# --- A port that is no number: failed after the usage line, not restarted.
inside sed -i 's/^ENGINE_PORT=.*/ENGINE_PORT=abc/' /etc/default/$name
# Ready is never told: systemctl says the start failed.
inside systemctl restart $name 2>/dev/null && fail "a start with ENGINE_PORT=abc was taken as a success"
wait_for 15 "the service with ENGINE_PORT=abc did not fail" sh -c \
  "[ \"\$(nsenter -t $leader -a systemctl show -p ActiveState --value $name)\" = failed ]"
restarts=$(unit NRestarts)
sleep 6  # longer than RestartSec
[ "$(unit ActiveState)" = failed ] && [ "$(unit NRestarts)" = "$restarts" ] || fail "the broken service was restarted"
[ "$(unit ExecMainStatus)" = 2 ] || fail "exit status $(unit ExecMainStatus), not 2"
inside journalctl -q -u $name -o cat | grep -q '^Invalid port "abc": give a number from 0 to 65535' ||
  fail "no clear line in the journal"
say "ENGINE_PORT=abc: failed with status 2 and the usage line, no restarts"

# --- Remove: the running service stops; purge: no enable link, no settings.
inside sed -i 's/^ENGINE_PORT=.*/ENGINE_PORT=8000/' /etc/default/$name
inside systemctl restart $name || unit_failed "the mended service did not start"
wait_for 10 "the mended service did not run" sh -c \
  "[ \"\$(nsenter -t $leader -a systemctl show -p ActiveState --value $name)\" = active ]"
inside dpkg -r $name >/dev/null
[ "$(unit ActiveState)" != active ] || fail "removing left the service running"
inside sh -c "for p in /proc/[0-9]*; do [ \"\$(stat -c %U \$p)\" != $name ] || exit 1; done" ||
  fail "a process of $name outlived the removal"
inside test -f /etc/default/$name || fail "removing took the settings"
inside dpkg --purge $name >/dev/null
inside test ! -e /etc/systemd/system/multi-user.target.wants/$name.service || fail "purging left the enable link"
inside test ! -e /etc/default/$name || fail "purging left the settings"
say "removed: stopped; purged: no enable link, no settings"
echo "package $(basename "$deb") in a booted systemd: all as expected"
