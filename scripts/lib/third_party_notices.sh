#!/usr/bin/env bash
# Prints THIRD-PARTY-NOTICES.txt for the Windows program of BUILD-DIR (LF; the release
# makes it CR LF): for each library built into decoder.exe, its name, version, where it
# came from and its licence with its copyright lines, read now from what the build
# used: Debian's copyright file of each installed package (/usr/share/doc/PACKAGE/copyright)
# and, for the libraries built from Debian's source packages (yaml-cpp, mosquitto's
# client), the copyright file of that source package and the licence files of its tree.
# So the versions and texts are those of this very build, never copied by hand.
#
# Usage: third_party_notices.sh BUILD-DIR VERSION
set -euo pipefail
dir=$(cd "$1" && pwd)
version=$2

fail() { echo "third_party_notices: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
rule() { printf '%.0s-' {1..79}; echo; }

link="$dir/CMakeFiles/decoder.dir/link.txt"
[ -f "$link" ] || fail "$dir has no link command of decoder.exe"
compiler=$(tail -n 1 "$link" | cut -d ' ' -f 1)
libraries=$(cat "$dir/CMakeFiles/decoder.dir/linkLibs.rsp")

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
  echo "$name $binary_version"
  echo "$what"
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
  echo "$name $source_version"
  echo "$what"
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

title="Third-party notices for decoder $version for Windows"
echo "$title"
printf '%s\n' "$title" | sed 's/./=/g'
echo
cat <<'EOF'
decoder.exe carries the libraries below, compiled or linked into it. For each:
its name and version, what it does here, where it came from, and its licence
with its copyright lines, as the Debian packages the program was built with
give them. The decoder's own licence is in LICENSE.txt.

EOF

yaml_cpp=$(cached DECODER_YAML_CPP_SOURCE)
[ -n "$yaml_cpp" ] || fail "$dir builds no yaml-cpp of its own"
from_source yaml-cpp "Reads the Kaitai Struct descriptions (YAML) of --describe and --satellites." \
  "$yaml_cpp" LICENSE
installed toml++ "Reads the channels and satellites files (TOML); header-only." \
  "$dir/host-headers/toml++/toml.h"
installed nlohmann-json "Writes the status file and reads and writes a team's frame messages (JSON); header-only." \
  "$dir/host-headers/nlohmann/json.hpp"
if grep -q 'libdecoder_mosquitto\.a' <<<"$libraries"; then
  # Offered under EPL-2.0 or EDL-1.0: the program takes it under the EDL-1.0 (BSD-style).
  from_source "mosquitto's client library (libmosquitto)" \
    "Speaks MQTT for --mqtt and --mqtt-source; built without TLS. Taken under the Eclipse Distribution License 1.0." \
    "$(cached DECODER_MOSQUITTO_SOURCE)" LICENSE.txt edl-v10
fi
installed "GCC's runtime libraries (libstdc++, libgcc)" \
  "The C++ standard library and the compiler's support code, under the GCC Runtime Library Exception." \
  "$("$compiler" -print-file-name=libstdc++.a)"
installed "MinGW-w64's runtime (winpthreads, the C runtime's start-up code and import libraries)" \
  "Threads, the C runtime and the calls into Windows' own DLLs." \
  "$("$compiler" -print-file-name=libwinpthread.a)"
