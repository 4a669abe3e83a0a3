#!/usr/bin/env bash
# The alert rules the README gives for the metrics file, taken from it as they stand
# and run through Prometheus' promtool: checked as rules, then tested on series as
# node_exporter's textfile collector would serve them (tests/metrics/alerts_test.yml).
# Usage: rules_test.sh PROMTOOL README WORK
set -euo pipefail
promtool=$1 readme=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
# The README's indented block that begins with "groups:", without its indent.
awk '/^    groups:$/ { inside = 1 }
     inside && /^[^ ]/ { exit }
     inside { sub(/^    /, ""); print }' "$readme" > "$work/rules.yml"
grep -q 'alert: QX7TDecoderDown' "$work/rules.yml" || { echo "FAILED: no rules in $readme" >&2; exit 1; }
cp "$here/alerts_test.yml" "$work/"
cd "$work"
"$promtool" check rules rules.yml
"$promtool" test rules alerts_test.yml
