#!/usr/bin/env bash
# The Debian mirror the scripts fetch source packages from, found wherever apt's
# sources are: each case an apt folder of its own, read under the strict settings the
# scripts run with.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
finder="$here/../../scripts/lib/debian_mirror.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME EXPECTED [FILE CONTENT]...: an apt folder holding those files.
check() {
  local name=$1 expected=$2 etc="$work/$1"
  shift 2
  mkdir -p "$etc/sources.list.d"
  while [ $# -ge 2 ]; do
    printf '%s\n' "$2" >"$etc/$1"
    shift 2
  done
  local got status=0
  got=$(bash "$finder" "$etc" 2>"$work/$name.err") || status=$?
  if [ "$status" -ne 0 ] || [ "$got" != "$expected" ] || [ -s "$work/$name.err" ]; then
    echo "FAILED: $name: got '$got' (status $status, $(cat "$work/$name.err")), expected '$expected'"
    failed=1
  else
    echo "ok: $name"
  fi
}

debian=http://deb.debian.org/debian
check "one-line sources.list alone (bookworm's default)" http://mirror.example/debian \
  sources.list "deb http://mirror.example/debian bookworm main"
check "one-line with options and a trailing slash" https://mirror.example/debian \
  sources.list "# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] https://mirror.example/debian/ bookworm main"
check "security line first, the mirror after it" http://mirror.example/debian \
  sources.list "deb http://security.debian.org/debian-security bookworm-security main
deb http://mirror.example/debian bookworm main"
check "deb822 file alone" http://mirror.example/debian \
  sources.list.d/debian.sources "Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates"
check "deb822 with two mirrors" http://one.example/debian \
  sources.list.d/debian.sources "Types: deb
URIs: http://one.example/debian http://two.example/debian"
check "a .list file in sources.list.d" http://mirror.example/debian \
  sources.list.d/mirror.list "deb http://mirror.example/debian bookworm main"
check "empty sources.list beside a deb822 file" http://mirror.example/debian \
  sources.list "" sources.list.d/debian.sources "URIs: http://mirror.example/debian"
check "only other archives" "$debian" \
  sources.list "deb http://example.org/ubuntu jammy main" sources.list.d/other.sources "URIs: http://example.org/repo"
check "no sources at all" "$debian"
got=$(bash "$finder" "$work/not-there") && [ "$got" = "$debian" ] && echo "ok: no apt folder" ||
  { echo "FAILED: no apt folder: got '$got'"; failed=1; }

exit "$failed"
