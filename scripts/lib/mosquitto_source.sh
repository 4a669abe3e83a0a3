#!/usr/bin/env bash
# Fetches Debian bookworm's mosquitto source package into FOLDER, for the Windows
# build's MQTT client (Debian has libmosquitto for Linux only), and prints the path of
# the unpacked tree. Uses a sources list of its own in FOLDER: the machine's apt
# settings and lists are left alone. Fetched once; a tree already there is reused.
#
# Usage: mosquitto_source.sh FOLDER
set -euo pipefail
folder=$1
version=2.0.11
tree=$folder/mosquitto-$version
if [ -f "$tree/lib/mosquitto.c" ]; then
    echo "$tree"
    exit 0
fi
mkdir -p "$folder/lists/partial"
# The mirror the machine's own sources name, else Debian's.
source "$(dirname "${BASH_SOURCE[0]}")/debian_mirror.sh"
uri=$(debian_mirror)
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" > "$folder/sources.list"
apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$folder" -o "Dir::State::Lists=$folder/lists")
(cd "$folder" && apt-get "${apt[@]}" update >&2 && apt-get "${apt[@]}" source --download-only "mosquitto=$version*" >&2) ||
    (cd "$folder" && apt-get "${apt[@]}" source --download-only mosquitto >&2)
tar -xzf "$folder/mosquitto_$version.orig.tar.gz" -C "$folder"
[ -f "$tree/lib/mosquitto.c" ]
echo "$tree"
