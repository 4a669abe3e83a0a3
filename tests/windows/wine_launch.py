#!/usr/bin/env python3
"""wine_launch.py WINE PROGRAM [ARGS...]: runs a Windows test program under Wine.

Under load Wine now and then fails to start a program at all: it ends within
milliseconds, non-zero, having printed nothing, or only a line of its own. That
is Wine's hiccup, not the program's: such a start is tried again, at most twice,
saying so on stderr. A program that printed anything ran, and its status stands.
Output is passed on as it comes, so that a test that hangs still shows its lines.
WINE_LAUNCH_PAUSE is the seconds between two tries (1 unless told).
"""
import os
import re
import subprocess
import sys
import threading
import time

RETRIES = 2
# What Wine itself prints when it cannot load or start a program.
WINE_LINE = re.compile(
    rb"^(wine:|wine client error|wineserver|(?:[0-9a-f]{4}:)?(?:err|fixme|warn|trace):)"
    rb"|could not load|Bad EXE format|starting debugger",
    re.IGNORECASE)


def own_words(data):
    """True when DATA holds a line that is not one of Wine's own."""
    for line in data.splitlines():
        line = line.strip()
        if line and not WINE_LINE.search(line):
            return True
    return False


def pump(source, sink, kept):
    while True:
        chunk = os.read(source, 65536)
        if not chunk:
            break
        kept.append(chunk)
        sink.write(chunk)
        sink.flush()


def run(command):
    """Runs COMMAND, passing its output on; returns its status and what it printed."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    printed = []
    threads = [threading.Thread(target=pump, args=(child.stdout.fileno(), sys.stdout.buffer, printed), daemon=True),
               threading.Thread(target=pump, args=(child.stderr.fileno(), sys.stderr.buffer, printed), daemon=True)]
    for thread in threads:
        thread.start()
    status = child.wait()
    # Wine's own services, started by the first program of a prefix, inherit its
    # pipes and keep them open: the program's end, not the pipes', ends the run.
    for thread in threads:
        thread.join(timeout=5)
    return status, b"".join(printed)


def describe(status):
    return f"signal {-status}" if status < 0 else f"status {status}"


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: wine_launch.py WINE PROGRAM [ARGS...]\n")
        return 2
    command = sys.argv[1:]
    attempt = 0
    while True:
        try:
            status, printed = run(command)
        except OSError as error:
            sys.stderr.write(f"wine-launch: cannot run {command[0]}: {error.strerror}\n")
            return 127
        if status == 0 or own_words(printed):
            break
        if attempt == RETRIES:
            sys.stderr.write(f"wine-launch: the program never started ({describe(status)}), "
                             f"not trying again after {RETRIES} retries\n")
            break
        attempt += 1
        sys.stderr.write(f"wine-launch: the program never started ({describe(status)}), "
                         f"trying again ({attempt} of {RETRIES})\n")
        sys.stderr.flush()
        # Give a busy wineserver a moment before the next start.
        time.sleep(float(os.environ.get("WINE_LAUNCH_PAUSE", "1")))
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
