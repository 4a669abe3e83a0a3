#!/usr/bin/env bash
# docs/qx7t.ksy compiled by the Kaitai Struct compiler (npm, pinned here) and checked
# against the decoder's own values on the test frames.
# Usage: kaitai_test.sh PROGRAM_VALUES KSY WORK
set -euo pipefail
program_values=$1 ksy=$2 work=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/check_ksy.js" "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi
"$program_values" "$here/frames.txt" > values.json
node check_ksy.js "$ksy" values.json "$work"
