#!/usr/bin/env bash
# The status page in Debian's Chromium: pages written by make_pages, and one the
# decoder writes replaying make_pages' history, loaded from file:// and checked by
# check_pages.mjs; and the page of a replay with QX7T and two described satellites,
# whose values check_satellites.mjs compares with --describe's reading of the same
# frames. The screenshots stay in WORK/shots.
# Usage: browser_test.sh MAKE_PAGES CHROMIUM WORK DECODER
set -euo pipefail
make_pages=$1 chromium=$2 work=$3 decoder=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
satellites=$here/../fixtures/satellites
source "$here/../lib/common.sh"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/check_pages.mjs" "$here/check_satellites.mjs" "$work/"
cd "$work"
# The driver as pinned; installed again only when the pin moves. It brings no
# browser of its own: the test drives the system's.
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi

rm -rf pages
mkdir pages
"$make_pages" pages
# The program's own page of the same history must show what the seeded one shows.
(cd pages && "$decoder" --replay history.csv --page replayed.html >/dev/null)
node -e '
  const fs = require("fs");
  const file = process.argv[1];
  const expected = JSON.parse(fs.readFileSync(file, "utf8"));
  expected.push({...expected.find((page) => page.file === "history.html"), file: "replayed.html"});
  fs.writeFileSync(file, JSON.stringify(expected, null, 1));
' pages/expected.json
node check_pages.mjs "$chromium" pages shots

# QX7T, LUMEN-1 readable and not, and ORBIS-2 in turn, ten seconds apart: LUMEN-1's
# newest frame is one its description cannot read, so its part shows that error and
# the values of its last frame read. LUMEN-1 has fields with limits: its battery alone
# is plotted; ORBIS-2 has none: its first numbers are.
rm -rf described
mkdir described
cp "$satellites"/*.ksy described/
cat > described/satellites.toml <<'TOML'
[[satellite]]
name = "LUMEN-1"
norad = 99101
description = "lumen1.ksy"
callsigns = ["LUM1"]

[satellite.field.batt_voltage]
name = "Battery"
unit = "V"
warn_low = 3.5
alarm_low = 3.3

[satellite.field.heater_on]
name = "Heater"
normal = false

[[satellite]]
name = "ORBIS-2"
norad = 99102
description = "orbis2.ksy"
callsigns = ["ORB2"]
destinations = ["CQ"]
TOML
rounds=30
"$python" "$satellites/frames.py" mixed $((rounds * 4)) 7 > described/frames.hex
"$python" - described/frames.hex > described/pass.txt <<'PY'
import sys
for i, line in enumerate(open(sys.argv[1]).read().split()):
    seconds = 6 * 3600 + i * 10
    print("2026-12-15 %02d:%02d:%02d|%s" % (seconds // 3600, seconds // 60 % 60, seconds % 60, line))
PY
(cd described && "$decoder" --replay pass.txt --satellites satellites.toml --page satellites.html >/dev/null)
# What --describe reads of each satellite's last frame read, and of LUMEN-1's last.
sed -n "$((rounds * 4 - 2))p" described/frames.hex | "$decoder" --describe described/lumen1.ksy > described/lumen.json
sed -n "$((rounds * 4 - 1))p" described/frames.hex | "$decoder" --describe described/orbis2.ksy > described/orbis.json
tail -n 1 described/frames.hex | "$decoder" --describe described/lumen1.ksy > described/lumen-bad.json
"$python" - "$rounds" described > described/expected.json <<'PY'
import json, sys
rounds, folder = int(sys.argv[1]), sys.argv[2]
read = lambda name: json.load(open(f"{folder}/{name}.json"))
lumen, orbis, bad = read("lumen"), read("orbis"), read("lumen-bad")
assert "error" in bad and "fields" in lumen and "fields" in orbis, (bad, lumen, orbis)
volts = lumen["fields"]["batt_voltage"]
numbers = [key for key, value in orbis["fields"].items() if type(value) in (int, float)]
print(json.dumps({
    "LUMEN-1": {
        "norad": 99101, "fields": lumen["fields"], "units": {"batt_voltage": "V"}, "error": bad["error"],
        "counts": f"{rounds * 2} frames since the start, {rounds} of them unreadable by its description.",
        "levels": {"batt_voltage": "alarm" if volts < 3.3 else "warning" if volts < 3.5 else "normal",
                   "heater_on": "alarm" if lumen["fields"]["heater_on"] else "normal"},
        "plotted": ["batt_voltage"], "read": rounds,
    },
    "ORBIS-2": {
        "norad": 99102, "fields": orbis["fields"], "units": {}, "error": None,
        "counts": f"{rounds} frames since the start.", "levels": {}, "plotted": numbers[:12], "read": rounds,
    },
}, indent=1))
PY
sed '/<meta http-equiv="refresh"/d' described/satellites.html > described/still.html
node check_satellites.mjs "$chromium" described/still.html described/expected.json shots
