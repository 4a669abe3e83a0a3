#!/usr/bin/env bash
# The test command on a fresh Debian 12, as a newcomer's machine has it: a bookworm
# root made with mmdebstrap and Debian's defaults (apt's sources in
# /etc/apt/sources.list, netbase's /etc/hosts with localhost as ::1 and 127.0.0.1,
# Debian's own Node.js, no npm), a fresh clone of this repository's current branch in
# /root/decoder, and scripts/test run there as root under systemd-nspawn. The root
# installs everything itself. Its log is kept in WORK/test.log.
#
# The container shares this machine's network (apt and npm must reach their
# registries) and gets every capability (the network tests make namespaces and veth
# pairs, the faults tests mount a tmpfs, the package test boots a container of its
# own inside), this machine's /dev/fuse (the power-cut tests mount a FUSE file system
# of their own), its own PID, mount and UTS namespaces and /tmp, the root's own time
# zone (--timezone=off), and CPUS as its cores. A certificate authority that this
# machine trusts in /usr/local/share/ca-certificates (an egress proxy's) is trusted
# in the root too; nothing else of this machine's goes in.
#
# Usage: fresh_debian_test.sh WORK [CPUS [COMMAND]]   (as root; CPUS like 0-3, by
# default all; COMMAND, a bash command run in the clone instead of scripts/test, checks
# one part of the run in the same root, e.g. 'scripts/install-deps base && ...')
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
branch=$(git -C "$repo" rev-parse --abbrev-ref HEAD)
work=$(realpath -m "$1")
cpus=${2:-}
command=${3:-scripts/test}
root="$work/root"

fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root"
# Without it the power-cut tests fail at the end of a half-hour run: said at once.
[ -c /dev/fuse ] || fail "this machine has no /dev/fuse (modprobe fuse), which the power-cut tests need"

# What mmdebstrap mounted in a root it was making stays when it is stopped mid-way.
unmount_under() {
  awk -v dir="$1/" 'index($2, dir) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r target; do umount -l "$target" 2>/dev/null || true; done
}
trap 'unmount_under "$root"' EXIT

unmount_under "$root"
rm -rf "$root"
mkdir -p "$work"
started=$SECONDS
# The important priority is what Debian's installer puts on every machine; git is how
# the newcomer got the clone.
mmdebstrap --quiet --variant=important --include=git,ca-certificates \
  --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$root" http://deb.debian.org/debian
echo "=== bookworm root made in $((SECONDS - started)) s"
grep -q '^deb http' "$root/etc/apt/sources.list" || fail "the root's apt sources are not in sources.list"
grep -q '^::1.*localhost' "$root/etc/hosts" || fail "the root's localhost is not ::1 too"

# A machine that has booted once has its machine ID, which the package test's own
# container asks for; this root never booted.
systemd-machine-id-setup --root="$root" >/dev/null
cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
git clone -q --branch "$branch" "$repo" "$root/root/decoder"
echo "=== cloned $branch at $(git -C "$root/root/decoder" log -1 --format='%h %s')"

# Bookworm's nspawn (252) gives a container no /dev/fuse of its own: the machine's is
# bound in. Keeping the caller's unit, nspawn sets no device policy, so the bound node
# is usable as it is (a scope nspawn makes would allow a bound device node by itself).
nspawn=(systemd-nspawn -q -D "$root" --register=no --keep-unit --timezone=off --capability=all
  --bind=/dev/fuse --chdir=/root/decoder --setenv=HOME=/root)
[ -z "$cpus" ] || nspawn+=(--cpu-affinity="$cpus")
# /run a tmpfs of our own: nspawn keeps its propagation folder there.
status=0
unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' - \
  "${nspawn[@]}" /bin/bash -c "update-ca-certificates >/dev/null 2>&1; $command" \
  </dev/null 2>&1 | tee "$work/test.log" || status=$?
echo "=== $command in the fresh root: status $status, $((SECONDS - started)) s in all"
exit "$status"
