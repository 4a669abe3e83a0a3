#!/usr/bin/env bash
# What a native build needs from Debian, as debian/control's Build-Depends names it
# (debhelper's own and the tests' <!nocheck> ones aside), is in the README's one line
# for building without a package and in scripts/install-deps' base group: a newcomer
# who follows either gets a build that configures.
#
# Usage: build_packages_test.sh [SOURCE-DIR]
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

# One name a line; pkg-config is Debian 12's transitional name for pkgconf.
names() { tr ' ' '\n' | sed '/^$/d; s/^pkg-config$/pkgconf/' | sort -u; }

needed=$(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
    on && /^[[:space:]]/ { print; next } { on = 0 }' "$root/debian/control" |
    tr ',' '\n' | grep -v '<!nocheck>' | sed 's/[(<[].*//; s/[[:space:]]//g' | names |
    grep -v -e '^debhelper' -e '^dh-sequence-')
readme=$(awk '/^\*\*Without a package\*\*/ { on = 1 }
    on && /^[[:space:]]+sudo apt install / { sub(/^[[:space:]]+sudo apt install /, ""); print; exit }' "$root/README.md" | names)
base=$(sed -n 's/^[[:space:]]*\[base\]="\(.*\)"$/\1/p' "$root/scripts/install-deps" | names)

# A parser that read nothing would pass every check below.
check "debian/control's Build-Depends read ($(echo "$needed" | wc -w) names)" [ "$(echo "$needed" | wc -w)" -ge 5 ]
check "the README's line read" [ -n "$readme" ]
check "install-deps' base group read" [ -n "$base" ]
for package in $needed; do
    check "$package in the README's line" grep -qx "$package" <<<"$readme"
    check "$package in install-deps base" grep -qx "$package" <<<"$base"
done
checks_done
