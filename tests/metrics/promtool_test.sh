#!/usr/bin/env bash
# The metrics file of a short replay, checked by Prometheus' own promtool: its format
# and its lint rules (HELP and TYPE, counter names), and the values it carries.
# Usage: promtool_test.sh DECODER PROMTOOL FRAMES WORK
set -euo pipefail
decoder=$1 promtool=$2 frames=$3 work=$4

rm -rf "$work"
mkdir -p "$work"
cd "$work"
# A SatNOGS export of the test frames, a minute apart, and one frame of another station.
minute=0
while read -r hex; do
  printf '2026-12-15 06:%02d:00|%s\n' "$minute" "$hex"
  minute=$((minute + 1))
done < <(grep -v '^#' "$frames") > pass.txt
printf '2026-12-15 06:59:00|%s\n' 86a240404040e0ae8a6e9c8a8a6103f0 >> pass.txt
# An alarm on voltage 1 (12.299 V in the newest frame) with a name that needs escaping.
cat > channels.toml <<'TOML'
[line.1]
name = "Battery \"A\" \\ main"
alarm_high = 10.0
TOML

"$decoder" --replay pass.txt --channels channels.toml --metrics decoder.prom > console.txt
"$promtool" check metrics < decoder.prom

fail() { echo "decoder.prom: $*" >&2; cat decoder.prom >&2; exit 1; }
frames_total=$(grep -vc '^#' "$frames")
grep -qx "qx7t_frames_total $((frames_total + 1))" decoder.prom || fail "not every frame counted"
grep -qx "qx7t_telemetry_frames_total $frames_total" decoder.prom || fail "not every telemetry frame counted"
values=$(grep -E '^qx7t_[a-z_]+\{key="[a-z0-9_]+"\} ' decoder.prom | grep -vc '^qx7t_value_in_alarm')
[ "$values" -eq 43 ] || fail "$values values, not 43"
grep -q '^qx7t_value{' decoder.prom && fail "the values are still in one family"
grep -qx 'qx7t_voltage_volts{key="voltage_1"} 12.299' decoder.prom || fail "voltage 1 is not in volts"
grep -qE '^qx7t_current_amperes\{key="current_1"\} [0-9.]+$' decoder.prom || fail "no current in amperes"
# The replay has ended: the file says so.
grep -qx 'qx7t_up 0' decoder.prom || fail "the end is not said"
grep -qx 'qx7t_values_in_alarm 1' decoder.prom || fail "the alarm is missing"
grep -qxF 'qx7t_value_in_alarm{key="voltage_1",name="Battery \"A\" \\ main"} 1' decoder.prom ||
  fail "the alarm's label is not escaped"
if grep -q '^qx7t_engine_connected ' decoder.prom; then fail "a replay has no engine"; fi
echo "promtool accepts the metrics of $frames_total telemetry frames"
