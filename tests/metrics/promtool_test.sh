#!/usr/bin/env bash
# The metrics file of a short replay, checked by Prometheus' own promtool: its format
# and its lint rules (HELP and TYPE, counter names), and the values it carries; then
# with two described satellites among QX7T's frames, whose counts and newest values
# must be --describe's reading of the same frames.
# Usage: promtool_test.sh DECODER PROMTOOL FRAMES WORK
set -euo pipefail
decoder=$1 promtool=$2 frames=$3 work=$4
satellites=$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures/satellites" && pwd)
source "$satellites/../../lib/common.sh"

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

# QX7T, LUMEN-1 readable and not, ORBIS-2 in turn: LUMEN-1's newest frame is one its
# description cannot read, so its values are those of its last frame read.
mkdir described
rounds=10
"$python" "$satellites/frames.py" mixed $((rounds * 4)) 11 > described/frames.hex
awk '{ printf "2026-12-15 07:%02d:%02d|%s\n", int((NR - 1) / 6), (NR - 1) % 6 * 10, $0 }' described/frames.hex \
  > described/pass.txt
"$decoder" --replay described/pass.txt --satellites "$satellites/satellites.toml" --metrics described/decoder.prom \
  > described/console.txt
"$promtool" check metrics < described/decoder.prom
sed -n "$((rounds * 4 - 2))p" described/frames.hex | "$decoder" --describe "$satellites/lumen1.ksy" > described/lumen.json
sed -n "$((rounds * 4 - 1))p" described/frames.hex | "$decoder" --describe "$satellites/orbis2.ksy" > described/orbis.json
"$python" - "$rounds" described <<'PY' || { cat described/decoder.prom >&2; exit 1; }
import json, math, sys
rounds, folder = int(sys.argv[1]), sys.argv[2]
samples = {}
for line in open(f"{folder}/decoder.prom"):
    if not line.startswith("#"):
        series, value = line.rsplit(" ", 1)
        samples[series] = float(value)
faults = []
def expect(series, value):
    got = samples.get(series)
    if got is None or not math.isclose(got, value, rel_tol=1e-12, abs_tol=1e-12):
        faults.append(f"{series} is {got}, not {value}")
# The satellites file's units: LUMEN-1's battery in volts, ORBIS-2's panel in deg C.
families = {("LUMEN-1", "batt_voltage"): "qx7t_satellite_voltage_volts",
            ("ORBIS-2", "panel_temp"): "qx7t_satellite_temperature_celsius"}
for name, norad, read, unreadable, reading in (("LUMEN-1", 99101, rounds, rounds, "lumen"),
                                                ("ORBIS-2", 99102, rounds, 0, "orbis")):
    labels = f'satellite="{name}",norad="{norad}"'
    expect(f"qx7t_satellite_frames_total{{{labels}}}", read + unreadable)
    expect(f"qx7t_satellite_unreadable_frames_total{{{labels}}}", unreadable)
    for key, value in json.load(open(f"{folder}/{reading}.json"))["fields"].items():
        series = f'{{{labels},key="{key}"}}'
        if isinstance(value, bool):
            expect("qx7t_satellite_flag" + series, 1 if value else 0)
        elif isinstance(value, (int, float)):
            expect(families.get((name, key), "qx7t_satellite_value") + series, value)
        elif any(f'key="{key}"' in s for s in samples if labels in s):
            faults.append(f"{name}'s text {key} is a sample")
# The fixtures' limits: LUMEN-1's battery in alarm below 3.3 V, its heater on.
lumen = json.load(open(f"{folder}/lumen.json"))["fields"]
alarms = {"batt_voltage": ("Battery", lumen["batt_voltage"] < 3.3), "heater_on": ("Heater", lumen["heater_on"])}
labels = 'satellite="LUMEN-1",norad="99101"'
expect(f"qx7t_satellite_values_in_alarm{{{labels}}}", sum(alarm for _, alarm in alarms.values()))
for key, (name, alarm) in alarms.items():
    series = f'qx7t_satellite_value_in_alarm{{{labels},key="{key}",name="{name}"}}'
    if alarm:
        expect(series, 1)
    elif series in samples:
        faults.append(f"{series} without an alarm")
# QX7T's families stand as they did: its telemetry counted alone.
expect("qx7t_telemetry_frames_total", rounds)
if faults:
    sys.exit("decoder.prom: " + "; ".join(faults))
PY
echo "promtool accepts the metrics of two described satellites, as --describe read them"
