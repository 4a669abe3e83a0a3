#!/usr/bin/python3
"""Checks the ids a subscriber counted, one a line, "ID" or "ID dup" for a message
that came with the DUP flag.

Every id from 1 to COUNT is first seen in order. A repeat without the flag is the
station's: a batch in flight when its acknowledgements were lost, sent again, so one
of the last WINDOW ids seen (3 by default), and at most MAX_REPEATS of them in all.

With the flag, the broker sends again what it had sent the subscriber and not seen
acknowledged before the connection closed, however far back that reaches: the
acknowledgements still on their way are in order, so it resends a run of consecutive
ids up to at least the newest seen when the run began, once for each of at most
RECONNECTS connections the broker lost (0 by default: none).

Usage: check_ids.py FILE COUNT MAX_REPEATS [WINDOW [RECONNECTS]]"""
import sys

path, total, max_repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = int(sys.argv[4]) if len(sys.argv) > 4 else 3
reconnects = int(sys.argv[5]) if len(sys.argv) > 5 else 0
seen = set()
newest = 0
repeats = []
redelivered = 0
runs = []  # the broker's redeliveries: [first, last, the newest seen when it began]
faults = []


def run_ended(run):
    first, last, newest_then = run
    if last < newest_then:
        faults.append("the broker's redelivery of %d..%d stops short of %d, the newest seen before it"
                      % (first, last, newest_then))


for number, line in enumerate(open(path), 1):
    words = line.split()
    if not words:
        continue
    if len(words) > 2 or (len(words) == 2 and words[1] != "dup"):
        faults.append("line %d unreadable: %r" % (number, line))
        continue
    n, dup = int(words[0]), len(words) == 2
    if dup:
        if runs and n == runs[-1][1] + 1:
            runs[-1][1] = n
        else:
            if runs:
                run_ended(runs[-1])
            runs.append([n, n, newest])
    if n in seen:
        if dup:
            redelivered += 1
            continue
        # The station's repeat is of a frame that was in flight: one of the newest batch.
        if n <= newest - window:
            faults.append("repeat of %d long after it (newest %d)" % (n, newest))
        repeats.append(n)
        continue
    if n != newest + 1:
        faults.append("%d after %d" % (n, newest))
    seen.add(n)
    newest = max(newest, n)
if runs:
    run_ended(runs[-1])
if len(runs) > reconnects:
    faults.append("%d redeliveries by the broker (at most %d): %s"
                  % (len(runs), reconnects, ", ".join("%d..%d" % (r[0], r[1]) for r in runs[:10])))
missing = sorted(set(range(1, total + 1)) - seen)
if missing:
    faults.append("%d missing, the first %s" % (len(missing), missing[:5]))
if len(repeats) > max_repeats:
    faults.append("%d repeats: %s" % (len(repeats), repeats[:20]))
print("%d distinct ids, %d repeats by the station %s, %d by the broker in %s"
      % (len(seen), len(repeats), repeats, redelivered, ", ".join("%d..%d" % (r[0], r[1]) for r in runs) or "none"))
for fault in faults[:10]:
    print("FAULT: " + fault)
sys.exit(1 if faults else 0)
