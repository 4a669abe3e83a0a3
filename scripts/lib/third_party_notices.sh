#!/usr/bin/env bash
# Prints the third-party notices of the program BUILD-DIR built (LF; the Windows zips
# make it CR LF): for each library built into it, its name, version, where it came
# from and its licence with its copyright lines, read now from what the build used:
# Debian's copyright file of each installed package (/usr/share/doc/PACKAGE/copyright)
# and, for the libraries built from Debian's source packages (yaml-cpp in a cross
# build, mosquitto's client for 64-bit Windows), the copyright file of that source
# package and the licence files of its tree. So the versions and texts are those of
# this very build, never copied by hand. A library the program loads or links as a
# shared library has no section: its own package carries its notice.
#
# Usage: third_party_notices.sh BUILD-DIR TITLE PROGRAM OWN-LICENCE
#   e.g. build-win64 "decoder 1.0.0 for Windows" decoder.exe LICENSE.txt
set -euo pipefail
dir=$(cd "$1" && pwd)
title="Third-party notices for $2"
program=$3
own_licence=$4

fail() { echo "third_party_notices: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
rule() { printf '%.0s-' {1..79}; echo; }
# Lines of the notices' own text kept to 79 columns, for Notepad and a terminal.
wrap() { fold -s -w 79 <<<"$1" | sed 's/ *$//'; }

link="$dir/CMakeFiles/decoder.dir/link.txt"
[ -f "$link" ] || fail "$dir has no link command of the program"
compiler=$(tail -n 1 "$link" | cut -d ' ' -f 1)
# The libraries are on the link line, or in a response file it names (MinGW's).
libraries=$(tail -n 1 "$link"; cat "$dir/CMakeFiles/decoder.dir/linkLibs.rsp" 2>/dev/null || true)
# header FILE: the header-only library's FILE as the build found it (a cross build
# takes Debian's through a folder of links of its own).
header() {
  if [ -e "$dir/host-headers/$1" ]; then echo "$dir/host-headers/$1"; else echo "/usr/include/$1"; fi
}

# installed NAME WHAT FILE: the section of the library in FILE, which an installed
# Debian package holds.
installed() {
  local name=$1 what=$2 file
  file=$(realpath -e "$3") || fail "no $3"
  local package
  package=$(dpkg -S "$file" 2>/dev/null | head -n 1 | sed 's/[,:] .*//; s/: .*//') ||
    fail "$file is in no Debian package"
  [ -n "$package" ] || fail "$file is in no Debian package"
  local fields
  fields=$(dpkg-query -W -f='${Version} ${source:Package} ${source:Version}' "$package")
  local binary_version=${fields%% *} rest=${fields#* }
  local source=${rest%% *} source_version=${rest#* }
  local copyright=/usr/share/doc/${package%%:*}/copyright
  [ -f "$copyright" ] || fail "$package ships no $copyright"
  rule
  wrap "$name $binary_version"
  wrap "$what"
  echo "From Debian's package ${package%%:*} $binary_version."
  echo "Debian source package: $source $source_version"
  echo "Its licence and copyright, from $copyright:"
  echo
  cat "$copyright"
  echo
}

# from_source NAME WHAT TREE [LICENCE-FILE...]: the section of the library built here
# from Debian's source package unpacked in TREE (its .dsc and debian tarball beside it).
from_source() {
  local name=$1 what=$2 tree=$3
  shift 3
  local dscs=("$(dirname "$tree")"/*.dsc)
  [ -f "${dscs[0]}" ] || fail "$tree is not from a Debian source package (no .dsc beside it)"
  local source source_version
  source=$(sed -n 's/^Source: //p' "${dscs[0]}")
  source_version=$(sed -n 's/^Version: //p' "${dscs[0]}")
  local debian=("$(dirname "$tree")/${source}_${source_version#*:}".debian.tar.*)
  [ -f "${debian[0]}" ] || fail "no debian tarball of $source $source_version beside $tree"
  rule
  wrap "$name $source_version"
  wrap "$what"
  echo "Built from Debian's source package $source $source_version."
  echo "Debian source package: $source $source_version"
  echo "Its licence and copyright, from its debian/copyright:"
  echo
  tar -xOf "${debian[0]}" debian/copyright
  local file
  for file in "$@"; do
    [ -f "$tree/$file" ] || fail "no $file in $tree"
    echo
    echo "Its $file:"
    echo
    cat "$tree/$file"
  done
  echo
}

echo "$title"
printf '%s\n' "$title" | sed 's/./=/g'
echo
wrap "$program carries the libraries below, compiled or linked into it. For each: its name and\
 version, what it does here, where it came from, and its licence with its copyright lines, as\
 the Debian packages it was built with give them. The decoder's own licence is in $own_licence."
echo

yaml_cpp=$(cached DECODER_YAML_CPP_SOURCE)
if [ -n "$yaml_cpp" ]; then
  from_source yaml-cpp "Reads the Kaitai Struct descriptions (YAML) of --describe and --satellites." \
    "$yaml_cpp" LICENSE
fi
installed toml++ "Reads the channels and satellites files (TOML); header-only." "$(header toml++/toml.h)"
installed nlohmann-json "Writes the status file and reads and writes a team's frame messages (JSON); header-only." \
  "$(header nlohmann/json.hpp)"
if grep -q 'libdecoder_mosquitto\.a' <<<"$libraries"; then
  # Offered under EPL-2.0 or EDL-1.0: the program takes it under the EDL-1.0 (BSD-style).
  from_source "mosquitto's client library (libmosquitto)" \
    "Speaks MQTT for --mqtt and --mqtt-source; built without TLS. Taken under the Eclipse Distribution License 1.0." \
    "$(cached DECODER_MOSQUITTO_SOURCE)" LICENSE.txt edl-v10
fi
# A Windows program carries its runtime; a Linux one uses the system's shared one.
if grep -q -- '-static-libstdc++' <<<"$libraries"; then
  installed "GCC's runtime libraries (libstdc++, libgcc)" \
    "The C++ standard library and the compiler's support code, under the GCC Runtime Library Exception." \
    "$("$compiler" -print-file-name=libstdc++.a)"
fi
winpthread=$("$compiler" -print-file-name=libwinpthread.a)
if grep -q -- '-static ' <<<"$libraries" && [ "$winpthread" != libwinpthread.a ]; then
  installed "MinGW-w64's runtime (winpthreads, the C runtime)" \
    "Threads (winpthreads), the C runtime's start-up code and the import libraries of Windows' own DLLs." \
    "$winpthread"
fi
