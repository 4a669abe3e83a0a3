#!/usr/bin/env bash
# The description reader against the Kaitai Struct compiler's JavaScript: for each
# description written for the project (tests/kaitai/descriptions) and docs/qx7t.ksy,
# frames are grown toward its depth (seeded, so every run feeds the same frames) and
# `decoder --describe` must read every one as the reference does. First the
# comparison itself is shown to fail readers with planted faults.
# Usage: differential_test.sh DECODER WORK [SEED]
set -euo pipefail
decoder=$1 work=$2 seed=${3:-1}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)

# shellcheck source=tests/kaitai/npm_setup.sh
. "$here/npm_setup.sh"
npm_setup "$work"

mkdir -p "$work/frames"
descriptions=("$here"/descriptions/*.ksy "$top/docs/qx7t.ksy")
for ksy in "${descriptions[@]}"; do
    name=$(basename "$ksy" .ksy)
    from=()
    [ "$name" != qx7t ] || from=(--from "$here/frames.txt")
    node "$here/grow.js" "$ksy" "$work/frames/$name.txt" --seed "$seed" --work "$work" "${from[@]}"
done
node "$here/differential_check.js" "$here/descriptions/switches.ksy" "$work/frames/switches.txt" "$work/check"

failed=0
for ksy in "${descriptions[@]}"; do
    name=$(basename "$ksy" .ksy)
    node "$here/differential.js" "$decoder" "$ksy" "$work/frames/$name.txt" --work "$work" || failed=1
done
exit $failed
