#!/bin/sh
# Checks that a Windows program carries its manifest and its version resource.
# Usage: check_resources.sh EXE VERSION [WINDRES]
set -eu
exe=$1 version=$2 windres=${3:-x86_64-w64-mingw32-windres}
rc=$("$windres" -i "$exe" -O rc)

fail() { echo "$exe: $*" >&2; exit 1; }
has() { printf '%s\n' "$rc" | grep -qF -- "$1" || fail "no $2"; }

commas=$(printf '%s' "$version" | awk -F. '{ printf "%d, %d, %d, %d", $1, $2, $3, $4 }')
has "FILEVERSION $commas" "file version $version"
has "PRODUCTVERSION $commas" "product version $version"
has "VALUE \"FileVersion\", \"$version\"" "FileVersion string"
has "VALUE \"ProductVersion\", \"$version\"" "ProductVersion string"
has 'VALUE "FileDescription", "QX7T telemetry decoder' "description"
has 'VALUE "ProductName", "QX7T telemetry decoder"' "product name"
has 'VALUE "InternalName", "decoder"' "internal name"
# MIT asks for the notice with every copy; the file's properties show it.
has 'VALUE "LegalCopyright", "Copyright (c) 2026 The telemetry decoder developers' "copyright"
has 'VALUE "OriginalFilename", "decoder.exe"' "original file name"
# The manifest, its quotes doubled in rc text.
has '1 24 /* RT_MANIFEST */' "manifest"
has 'requestedExecutionLevel level=""asInvoker""' "asInvoker execution level"
has '>true</longPathAware>' "long path awareness"
has '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' "Windows 7 among the supported systems"
has '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' "Windows 10 and 11 among the supported systems"
printf "%s: version %s and manifest present\n" "$exe" "$version"
