#!/usr/bin/python3
"""Checks the ids a subscriber counted: every one from 1 to COUNT, first seen in
order, and any repeat one of the last WINDOW seen (a batch in flight when its
acknowledgements were lost, 3 by default).

Usage: check_ids.py FILE COUNT MAX_REPEATS [WINDOW]"""
import sys

path, total, max_repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = int(sys.argv[4]) if len(sys.argv) > 4 else 3
ids = [int(line) for line in open(path) if line.strip()]
seen = set()
newest = 0
repeats = []
faults = []
for n in ids:
    if n in seen:
        # A repeat is of a frame that was in flight: one of the newest batch.
        if n <= newest - window:
            faults.append("repeat of %d long after it (newest %d)" % (n, newest))
        repeats.append(n)
        continue
    if n != newest + 1:
        faults.append("%d after %d" % (n, newest))
    seen.add(n)
    newest = max(newest, n)
missing = sorted(set(range(1, total + 1)) - seen)
if missing:
    faults.append("%d missing, the first %s" % (len(missing), missing[:5]))
if len(repeats) > max_repeats:
    faults.append("%d repeats: %s" % (len(repeats), repeats[:20]))
print("%d messages, %d distinct ids, %d repeats %s" % (len(ids), len(seen), len(repeats), repeats))
for fault in faults[:10]:
    print("FAULT: " + fault)
sys.exit(1 if faults else 0)
