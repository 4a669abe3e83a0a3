#!/usr/bin/env bash
# Fetches Debian bookworm's yaml-cpp source package into FOLDER and prints the path of
# the unpacked tree, its Debian patches applied where dpkg-source is: the cross builds (Windows, ARM) build
# it statically, as Debian's libyaml-cpp-dev has no MinGW build and cannot be
# installed beside the machine's own for arm64 and armhf. Uses a sources list of its
# own in FOLDER: the machine's apt settings and lists are left alone. Fetched once; a
# tree already there is reused.
#
# Usage: yaml_cpp_source.sh FOLDER
set -euo pipefail
folder=$(mkdir -p "$1" && cd "$1" && pwd)
tree=$folder/yaml-cpp
if [ -f "$tree/src/parse.cpp" ] && [ -f "$tree/.unpacked" ]; then
    echo "$tree"
    exit 0
fi
mkdir -p "$folder/lists/partial"

# The mirror the machine's own sources name, else Debian's.
source "$(dirname "${BASH_SOURCE[0]}")/debian_mirror.sh"
uri=$(debian_mirror)
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" >"$folder/sources.list"
apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder" -o "Dir::State::Lists=$folder/lists")
(cd "$folder" && apt-get "${apt[@]}" update >&2 && apt-get "${apt[@]}" source --download-only yaml-cpp >&2)
rm -rf "$tree"
if command -v dpkg-source >/dev/null; then
    dscs=("$folder"/yaml-cpp_*.dsc)
    dpkg-source --no-check -x "${dscs[0]}" "$tree" >&2
else
    # Without dpkg-dev, upstream's tree as Debian ships it: its patches touch the
    # shared library's symbols, pkg-config file and tests, none of which is built here.
    origs=("$folder"/yaml-cpp_*.orig.tar.*)
    mkdir -p "$tree"
    tar -xf "${origs[0]}" -C "$tree" --strip-components=1
fi
[ -f "$tree/src/parse.cpp" ]
touch "$tree/.unpacked"
echo "$tree"
