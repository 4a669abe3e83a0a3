#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it put where and that
# nothing was started or enabled, runs the installed command, and removes it again.
# Usage: install_test.sh PACKAGE.deb (as root)
set -euo pipefail
deb=$(realpath "$1")
name=telemetry-decoder
version=$(dpkg-deb -f "$deb" Version)

fail() { echo "FAILED: $*"; exit 1; }
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  fail "$name is installed on this machine already; this test would remove it"
fi
trap 'dpkg --purge "$name" >/dev/null 2>&1 || true' EXIT

[ "$(dpkg-deb -f "$deb" Section)" = hamradio ] || fail "section"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "no dependency on the C library"
dpkg -i "$deb" >/dev/null

answer=$("$name" --version)
[ "$answer" = "$name $version" ] || fail "--version said: $answer"
"$name" --help | grep -q "^Usage: $name " || fail "--help"
[ -f /usr/lib/systemd/system/$name.service ] || fail "no systemd unit"
grep -q '^ExecStart=/usr/bin/telemetry-decoder \$DECODER_OPTIONS \$ENGINE_HOST \$ENGINE_PORT$' \
  /usr/lib/systemd/system/$name.service || fail "the unit does not run the command with the settings"
grep -q '^DynamicUser=yes' /usr/lib/systemd/system/$name.service || fail "the unit runs as root"
grep -q '^ENGINE_PORT=' /etc/default/$name || fail "no engine settings in /etc/default"
grep -qx "/etc/default/$name" "/var/lib/dpkg/info/$name.conffiles" || fail "/etc/default/$name is no conffile"
[ ! -e /etc/systemd/system/multi-user.target.wants/$name.service ] || fail "the service was enabled"
[ -f /usr/share/doc/$name/copyright ] || fail "no copyright file"

dpkg --purge "$name" >/dev/null
! command -v "$name" >/dev/null || fail "the command outlived its package"
[ ! -e /etc/default/$name ] || fail "the settings outlived the purge"
trap - EXIT
echo "package $(basename "$deb"): installed, answered '$answer', removed"
