# shellcheck shell=bash
# The pinned Kaitai Struct compiler, runtime and YAML reader (package-lock.json here)
# installed once into WORK/node_modules and put on NODE_PATH for the scripts here.
# Sourced; defines npm_setup WORK.
npm_setup() {
    local work=$1 from
    from=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    mkdir -p "$work"
    if ! cmp -s "$from/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
        cp "$from/package.json" "$from/package-lock.json" "$work/"
        (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >&2)
        cp "$from/package-lock.json" "$work/node_modules/.installed-lock"
    fi
    export NODE_PATH=$work/node_modules
}
