#!/usr/bin/env bash
# `cmake --install --strip` of a build: the command under its installed name, stripped
# of its symbols, with the documents beside it; a plain install keeps the symbols.
# Usage: strip_test.sh CMAKE BUILD_DIR COMMAND_NAME WORK
set -euo pipefail
cmake=$1 build=$2 name=$3 work=$4

rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }
symbols() { readelf -S --wide "$1" | grep -c '\.symtab' || true; }

"$cmake" --install "$build" --strip --prefix "$work/stripped" > "$work/stripped.log"
program=$work/stripped/bin/$name
[ -x "$program" ] || fail "no $name installed: $(ls "$work/stripped/bin")"
[ ! -e "$work/stripped/bin/decoder" ] || fail "the build's name installed too"
[ "$(symbols "$program")" -eq 0 ] || fail "--strip left the symbol table in $name"
"$program" --version > /dev/null || fail "the stripped $name does not run"
grep -qx "$work/stripped/bin/$name" "$build/install_manifest.txt" || fail "the manifest does not name $name"

DESTDIR=$work/staged "$cmake" --install "$build" --prefix /usr > "$work/staged.log"
[ "$(symbols "$work/staged/usr/bin/$name")" -eq 1 ] || fail "a plain install lost the symbol table"
[ -f "$work/staged/usr/share/man/man1/$name.1" ] || fail "no manual page under DESTDIR"
echo "installed stripped as $name ($(stat -c %s "$program") bytes)"
