#!/usr/bin/env bash
# Prints the Debian mirror the machine's apt sources name, from whichever place they
# are in: deb822 files (sources.list.d/*.sources, trixie's way and some images') or
# one-line ones (sources.list and sources.list.d/*.list, bookworm's own). With none
# found, Debian's own mirror. Never fails: a missing file or folder is no error.
#
# Usage: debian_mirror.sh [APT-ETC-FOLDER]   (default /etc/apt)
#    or: source it and call debian_mirror [APT-ETC-FOLDER]
debian_mirror() {
  local etc=${1:-/etc/apt} file uri=""
  local files=()
  # Globs that match nothing are left out, not handed on as names.
  [ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
  if [ -d "$etc/sources.list.d" ]; then
    for file in "$etc/sources.list.d"/*.sources "$etc/sources.list.d"/*.list; do
      [ -f "$file" ] && files+=("$file")
    done
  fi
  for file in ${files[@]+"${files[@]}"}; do
    case $file in
    *.sources) uri=$(sed -n 's/^URIs:[[:space:]]*\(https\{0,1\}:[^[:space:]]*\/debian\)\/\{0,1\}\([[:space:]].*\)\{0,1\}$/\1/p' "$file" 2>/dev/null | head -n 1 || true) ;;
    *) uri=$(sed -n 's/^deb\(-src\)\{0,1\}[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\(https\{0,1\}:[^[:space:]]*\/debian\)\/\{0,1\}[[:space:]].*/\3/p' "$file" 2>/dev/null | head -n 1 || true) ;;
    esac
    [ -n "$uri" ] && break
  done
  echo "${uri:-http://deb.debian.org/debian}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  debian_mirror "${1:-}"
fi
