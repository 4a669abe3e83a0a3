#!/usr/bin/env bash
# The status page in Debian's Chromium: pages written by make_pages, and one the
# decoder writes replaying make_pages' history, loaded from file:// and checked by
# check_pages.mjs. The screenshots stay in WORK/shots.
# Usage: browser_test.sh MAKE_PAGES CHROMIUM WORK DECODER
set -euo pipefail
make_pages=$1 chromium=$2 work=$3 decoder=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/check_pages.mjs" "$work/"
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
