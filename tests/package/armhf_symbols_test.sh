#!/usr/bin/env bash
# Checks that a 32-bit ARM program reaches the system clock and its files only
# through glibc's 64-bit interfaces: times past 2038, files past 2 GiB.
# Usage: armhf_symbols_test.sh PROGRAM
set -euo pipefail
program=$1
fail() { echo "FAILED: $*"; exit 1; }

[ "$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')" = ARM ] || fail "$program is no 32-bit ARM program"
imports=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
has() { grep -qx "$1" <<<"$imports"; }

has __clock_gettime64 || fail "no __clock_gettime64: the clock is not read through the 64-bit time_t"
for old in clock_gettime time gettimeofday ppoll \
           open openat fstat __fxstat stat lseek pread ftruncate fcntl; do
  has "$old" && fail "imports the 32-bit $old"
done
grep -q 'system_clock3now' <<<"$imports" && fail "imports std::chrono::system_clock::now, which has a 32-bit time_t here"
for wide in open64 __fstat64_time64 pread64; do
  has "$wide" || fail "no $wide: the history is not opened for 64-bit file offsets"
done
echo "armhf program $(basename "$program"): clock through __clock_gettime64, files through open64, __fstat64_time64, pread64"
