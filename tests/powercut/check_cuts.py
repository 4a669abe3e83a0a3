#!/usr/bin/python3
"""Power cuts over a run that powercut_fs.py recorded: the folder as the disk holds it
after a cut right before and right after each sync (nothing pending kept) and at random
instants (a random prefix of what was pending kept, its last write torn), each checked
against the README's promises, and the decoder started again on each to see that
every frame its journal had taken still reaches every output.

The promises, at a cut:
- tm.tmp, the page, status and metrics are each the version in place before the last
  rename onto it or the one after it, whole; absent only before the second.
- A history (the decoder's, the collector's) and the stations file hold every line they
  held at their last sync before the cut; each line is one the program wrote, whole,
  or a torn one alone on its line; no frame's row twice, rows in order.
- A frame is taken when its journal line was synced, or when any server had it (the
  decoder sends only what its journal holds on the disk). After the restart every
  frame taken is in the history and has reached each server, at the recorded run or
  the restart.

Usage: check_cuts.py --log LOG --decoder DECODER --work FOLDER --seed N --cuts N
       --mqtt PORT --workers "NAME:SIDS_PORT:PROXY_PORT ..." --recorded FOLDER [--control]
       [--names-by-file-sync]
       -- DECODER_OPTIONS...
With --control (a recording under eatmydata) it succeeds only when cuts break promises."""
import argparse
import csv
import ctypes
import hashlib
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_states  # noqa: E402

REPLACED = ("tm.tmp", "tm.html", "status.json", "metrics.prom")
OUTPUTS = ("share", "influx", "mqtt")


def die_with_parent():
    """For the processes started here: gone with this one, also when it is killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def frame_number(hex_frame):
    return int.from_bytes(bytes.fromhex(hex_frame)[24:28], "little")


def influx_number(line):
    v1 = re.search(r"[ ,]voltage_1=([-0-9.e]+)", line)
    v2 = re.search(r"[ ,]voltage_2=([-0-9.e]+)", line)
    return round(float(v1.group(1)) * 1000) + (round(float(v2.group(1)) * 1000) << 16)


def json_lines(path, start=0):
    """The whole JSON lines of `path` from byte `start`, and where they end."""
    try:
        with open(path, "rb") as text:
            text.seek(start)
            data = text.read()
    except FileNotFoundError:
        return [], start
    end = data.rfind(b"\n") + 1
    return [json.loads(line) for line in data[:end].splitlines() if line], start + end


def received(folder, start=None):
    """{output: {frame: first time}} of a set of servers' records; `start` the offsets
    to read from (changed in place)."""
    start = start if start is not None else {}
    got = {output: {} for output in OUTPUTS}
    for output, name in (("share", "sids"), ("influx", "influx"), ("mqtt", "mqtt")):
        records, start[output] = json_lines(os.path.join(folder, name + ".jsonl"), start.get(output, 0))
        for record in records:
            when = record.get("_received", record.get("received", 0))
            if output == "influx":
                numbers = [influx_number(p) for p in record["body"].splitlines() if p]
            else:
                numbers = [frame_number(record["frame"])]
            for number in numbers:
                got[output].setdefault(number, when)
    return got


def journal_lines(data):
    """(kind, output, sequence, frame number or None) of each whole line."""
    found = []
    for line in data.split(b"\n")[:-1]:
        words = line.decode("ascii", "replace").split(" ")
        if len(words) >= 5 and words[0] == "F":
            try:
                found.append(("F", words[4] if len(words) == 6 else "", int(words[1]), frame_number(words[3])))
            except ValueError:
                pass
        elif len(words) == 4 and words[0] in "SRD":
            found.append((words[0], words[1], int(words[2]), None))
    return found


def collector_frames(data):
    """The frames of the whole lines of a collector's journal (TIME,TIME,HEX,STATION)."""
    found = set()
    for line in data.split(b"\n")[:-1]:
        fields = line.split(b",")
        if len(fields) >= 3:
            try:
                found.add(frame_number(fields[2].decode()))
            except ValueError:
                pass
    return found


def rows_of(data):
    return data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")


class Run:
    """What the recorded run did, known at each point of its log."""

    def __init__(self, entries, times, recorded):
        self.entries, self.times = entries, times
        self.servers = received(recorded)
        self.first_received = {}
        for got in self.servers.values():
            for number, when in got.items():
                self.first_received[number] = min(when, self.first_received.get(number, when))


def name_in(replay, target):
    return replay.name_of(target)


def check_lines(text, written, synced, label, faults, frames=False):
    """A file only appended to: `written` every line the program wrote whole, `synced`
    the lines it held at its last sync."""
    lines = rows_of(text) if text else []
    seen = set()
    numbers = []
    for number, line in enumerate(lines):
        if line in written:
            if frames and line != lines[0]:
                hex_frame = line.rsplit(b",", 1)[-1].decode()
                value = frame_number(hex_frame)
                if value in seen:
                    faults.append(f"{label}: frame {value} twice")
                seen.add(value)
                numbers.append(value)
        elif not any(whole.startswith(line) for whole in written):
            faults.append(f"{label}: line {number + 1} is no line it wrote: {line[:60]!r}")
    if numbers != sorted(numbers):
        faults.append(f"{label}: rows out of order")
    present = set(lines)
    missing = [line for line in synced if line not in present]
    if missing:
        faults.append(f"{label}: {len(missing)} lines it had synced are gone, the first {missing[0][:60]!r}")
    return seen


class Restarter(threading.Thread):
    """Starts the decoder on each crash state it is handed, with servers of its own."""

    def __init__(self, ports, args, jobs, results):
        super().__init__(daemon=True)
        self.name_, sids_port, proxy_port = ports.split(":")
        self.args, self.jobs, self.results = args, jobs, results
        self.folder = os.path.join(args.work, self.name_)
        self.offsets = {}
        received(self.folder, self.offsets)
        # An engine that takes the connection and sends nothing: what waits from before
        # goes out once the decoder is connected. It listens on a port of the system's
        # choice and writes it to a file, so that no other program takes it meanwhile.
        port_file = os.path.join(self.folder, "engine.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.engine = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "journal", "resuming_engine.py"),
                                        port_file, "0", "1"], stdout=subprocess.DEVNULL,
                                       preexec_fn=die_with_parent)
        until = time.monotonic() + 20
        while not os.path.exists(port_file) and self.engine.poll() is None and time.monotonic() < until:
            time.sleep(0.05)
        with open(port_file) as told:
            engine_port = int(told.read())
        self.command = [args.decoder, "127.0.0.1", str(engine_port), *args.options,
                        "--share-url", f"http://127.0.0.1:{sids_port}/api/telemetry/",
                        "--influx", f"http://127.0.0.1:{proxy_port}/write?db=burst",
                        "--mqtt", f"mqtt://127.0.0.1:{args.mqtt}", "--mqtt-topic", f"qx7t/pc{self.name_}"]

    def run(self):
        while True:
            job = self.jobs.get()
            if job is None:
                self.engine.kill()
                self.engine.wait()
                return
            self.results.put(self.restart(*job))

    def restart(self, key, state, wanted, before, collector_wanted=None):
        """`wanted`: the frames taken; `before`: {output: frames it had}; with
        `collector_wanted`, the frames the collector's journal had synced, the collector
        is started again too. The faults."""
        place = os.path.join(self.folder, "state")
        shutil.rmtree(place, ignore_errors=True)
        state.write(place)
        got = {output: set() for output in OUTPUTS}
        with open(os.path.join(place, "out.txt"), "w") as out:
            decoder = subprocess.Popen(self.command, cwd=place, stdout=out, stderr=subprocess.STDOUT,
                                       preexec_fn=die_with_parent)
            started = time.monotonic()
            until = started + 15
            idle_since = None
            while True:
                time.sleep(0.02)
                for output, frames in received(self.folder, self.offsets).items():
                    got[output] |= set(frames)
                if all(wanted - before[o] <= got[o] for o in OUTPUTS) and self.history_has(place, wanted):
                    break
                # Nothing left that it will do: what is still missing is lost. A moment
                # for the broker to hand the last messages on.
                if self.journal_done(place):
                    if idle_since is None:
                        idle_since = time.monotonic()
                    elif time.monotonic() - idle_since > 0.3:
                        break
                else:
                    idle_since = None
                if time.monotonic() > until or decoder.poll() is not None:
                    break
            waited = time.monotonic() - started
            decoder.send_signal(signal.SIGINT)
            decoder.wait()
        with open(os.path.join(self.folder, "restarts.txt"), "a") as log:
            log.write(f"{waited:.2f} s, stopped after {time.monotonic() - started:.2f} s; wanted {len(wanted)}\n")
        faults = []
        for output in OUTPUTS:
            lost = sorted(wanted - before[output] - got[output])
            if lost:
                faults.append(f"{output}: {len(lost)} frames taken never reached it, the first {lost[0]}")
        rows = self.history_rows(place)
        if not wanted <= rows:
            faults.append(f"history after the restart: {len(wanted - rows)} frames taken have no row, "
                          f"the first {min(wanted - rows)}")
        if collector_wanted is not None:
            faults += self.restart_collector(os.path.join(place, "collector"), collector_wanted)
        return key, faults

    def restart_collector(self, place, wanted):
        """The collector on its folder, subscribed where nothing comes: the copies its
        journal holds are merged again and kept once held their time (3 s)."""
        os.makedirs(place, exist_ok=True)
        self.collectors = getattr(self, "collectors", 0) + 1
        command = [self.args.decoder, "--mqtt-source", f"mqtt://127.0.0.1:{self.args.mqtt}",
                   "--mqtt-topic", "qx7t/pcnone", "--mqtt-client-id", f"powercut-{self.name_}-{self.collectors}",
                   "--history", "history.csv", "--stations", "stations.csv"]
        with open(os.path.join(place, "out.txt"), "w") as out:
            collector = subprocess.Popen(command, cwd=place, stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=die_with_parent)
            until = time.monotonic() + 6
            while time.monotonic() < until and collector.poll() is None:
                time.sleep(0.05)
                if wanted <= self.history_rows(place, "history.csv") and wanted <= self.history_rows(
                        place, "stations.csv"):
                    break
            collector.send_signal(signal.SIGINT)
            collector.wait()
        faults = []
        for name in ("history.csv", "stations.csv"):
            missing = wanted - self.history_rows(place, name)
            if missing:
                faults.append(f"collector/{name} after the restart: {len(missing)} frames its journal had "
                              f"synced are missing, the first {min(missing)}")
        return faults

    @staticmethod
    def history_rows(place, name="h.csv"):
        try:
            with open(os.path.join(place, name), newline="") as text:
                rows = list(csv.reader(text))[1:]
        except FileNotFoundError:
            return set()
        found = set()
        for row in rows:
            try:
                found.add(frame_number(row[-1]))
            except (ValueError, IndexError):
                pass
        return found

    @staticmethod
    def journal_done(place):
        """Whether every frame in the journal is marked by each output it names."""
        try:
            with open(os.path.join(place, "decoder.journal"), "rb") as text:
                lines = journal_lines(text.read())
        except FileNotFoundError:
            return True
        waiting = set()
        for kind, output, sequence, _ in lines:
            if kind == "F":
                waiting |= {(name, sequence) for name in output.split(",") if name}
            else:
                waiting.discard((output, sequence))
        return not waiting

    def history_has(self, place, wanted):
        return wanted <= self.history_rows(place)


def main():
    parser = argparse.ArgumentParser()
    for name in ("log", "decoder", "work", "workers", "recorded"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--cuts", type=int, default=1000)
    parser.add_argument("--mqtt", type=int, required=True)
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--collector-restarts", type=int, default=8)
    # ext4's model, where a new file's fsync puts its name on the disk too: weaker.
    parser.add_argument("--names-by-file-sync", action="store_true")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    began = time.monotonic()
    entries, times = crash_states.load(args.log)
    run = Run(entries, times, args.recorded)
    chance = random.Random(args.seed)

    syncs = [i for i, e in enumerate(entries) if e[0] in ("fsync", "fsyncdir")]
    points = {}  # log index: [(kind, kept fraction, tear fraction)]
    for i in syncs:
        points.setdefault(i, []).append(("before sync", 0, None))
        points.setdefault(i + 1, []).append(("after sync", 0, None))
    random_cuts = max(args.cuts - 2 * len(syncs), args.cuts // 5)
    for _ in range(random_cuts):
        points.setdefault(chance.randrange(1, len(entries) + 1), []).append(
            ("random", chance.random(), chance.random()))

    replay = crash_states.Replay(entries, args.names_by_file_sync)
    # What the run wrote, as it went.
    written = {"h.csv": set(), "collector/history.csv": set(), "collector/stations.csv": set()}
    synced_lines = {name: [] for name in written}
    versions = {name: set() for name in REPLACED}
    in_place = {name: [] for name in REPLACED}  # contents renamed onto it, in order
    sequences = {}  # journal sequence: frame number
    marked = {output: set() for output in OUTPUTS}
    synced_frames = set()
    collector_synced = set()  # frames of copies the collector's journal had on the disk
    collector_restarts = 0

    restarts = queue.Queue()
    results = queue.Queue()
    workers = [Restarter(ports, args, restarts, results) for ports in args.workers.split()]
    for worker in workers:
        worker.start()
    faults_by_cut = {}
    restarted = {}
    cuts = 0
    kinds = {}

    for index in range(len(entries) + 1):
        for kind, kept, tear in points.get(index, []):
            cuts += 1
            kinds[kind] = kinds.get(kind, 0) + 1
            if kind == "random":
                kept_steps = round(kept * len(replay.pending))
                last = replay.pending[kept_steps - 1][1] if kept_steps else None
                torn = round(tear * len(last[3])) if last and last[0] == "write" else None
                state = replay.cut(kept_steps, torn)
            else:
                state = replay.cut()
            files = state.files()
            faults = []
            for name in REPLACED:
                content = files.get(name)
                if content is not None and content not in versions[name]:
                    faults.append(f"{name}: not a version it wrote whole ({len(content)} bytes)")
                elif content is None and len(in_place[name]) >= 2:
                    faults.append(f"{name}: absent, though two versions had been put in place")
                elif content is not None and content not in in_place[name][-2:]:
                    faults.append(f"{name}: neither the old version nor the new ({len(content)} bytes)")
            for name in written:
                check_lines(files.get(name, b""), written[name], synced_lines[name], name, faults,
                            frames=name.endswith("history.csv") or name == "h.csv")
            moment = times[max(index - 1, 0)] / 1e9
            taken = set(synced_frames) | {n for n, when in run.first_received.items() if when < moment}
            before = {o: marked[o] | {n for n, when in run.servers[o].items() if when < times[min(index, len(times) - 1)] / 1e9}
                      for o in OUTPUTS}
            key = hashlib.sha256(repr(sorted(files.items())).encode()).hexdigest()
            faults_by_cut[cuts] = (kind, index, faults, key)
            if key not in restarted:
                restarted[key] = None
                # The collector too, for a few states whose journal holds copies not yet kept:
                # each restart takes the copies' hold.
                collector_wanted = None
                kept = {frame_number(line.rsplit(b",", 1)[-1].decode())
                        for line in rows_of(files.get("collector/history.csv", b""))[1:]
                        if line in written["collector/history.csv"]}
                if collector_restarts < args.collector_restarts and collector_synced - kept and chance.random() < 0.05:
                    collector_restarts += 1
                    collector_wanted = set(collector_synced)
                restarts.put((key, state, taken, before, collector_wanted))
        if index == len(entries):
            break
        entry = entries[index]
        # Facts of the run, before the step changes the folder.
        if entry[0] == "write":
            target = entry[1]
            name = name_in(replay, target) or ""
            chunk = bytes.fromhex(entry[3])
            if name.startswith("decoder.journal"):
                for kind, output, sequence, number in journal_lines(chunk):
                    if kind == "F":
                        sequences[sequence] = number
                    elif output in marked and sequence in sequences:
                        marked[output].add(sequences[sequence])
            if name in written:
                written[name].update(line for line in chunk.split(b"\n")[:-1])
        elif entry[0] == "rename":
            target = replay.live.entries[entry[1]][entry[2]]
            name = name_in(replay, entry[3]) if entry[3] != 1 else ""
            new = entry[4] if entry[3] == 1 else None
            if new in REPLACED:
                content = bytes(replay.live_data(target))
                versions[new].add(content)
                in_place[new].append(content)
        elif entry[0] == "fsync":
            name = name_in(replay, entry[1]) or ""
            data = bytes(replay.live_data(entry[1]))
            if name in synced_lines:
                synced_lines[name] = [line for line in data.split(b"\n")[:-1]]
            if name.startswith("decoder.journal"):
                synced_frames |= {number for kind, _, _, number in journal_lines(data) if kind == "F"}
            if name == "collector/collector.journal":
                collector_synced |= collector_frames(data)
        replay.step()

    for _ in workers:
        restarts.put(None)
    restart_faults = {}
    for _ in range(len(restarted)):
        key, faults = results.get()
        restart_faults[key] = faults
    for worker in workers:
        worker.join()
    broken = 0
    shown = 0
    by_file = {}
    for number, (kind, index, faults, key) in sorted(faults_by_cut.items()):
        faults = faults + restart_faults.get(key, [])
        if faults:
            broken += 1
            for what in {fault.split(":")[0] for fault in faults}:
                by_file[what] = by_file.get(what, 0) + 1
            if shown < 12:
                shown += 1
                print(f"cut {number} ({kind}, at entry {index} of {len(entries)}): " + "; ".join(faults[:3]))
    if by_file:
        print("broken, by what: " + ", ".join(f"{what} {n} cuts" for what, n in sorted(by_file.items())))
    took = time.monotonic() - began
    print(f"{cuts} cuts ({', '.join(f'{n} {k}' for k, n in sorted(kinds.items()))}) over {len(entries)} "
          f"log entries with {len(syncs)} syncs; {len(restarted)} distinct states, each started again, "
          f"the collector too on {collector_restarts}; "
          f"{broken} cuts broke a promise ({100 * broken / max(cuts, 1):.1f}%); {took:.0f} s")
    if args.control:
        if broken == 0:
            print(f"FAILED the checks saw no broken promise without syncs (POWERCUT_SEED={args.seed})")
            return 1
        print("ok without syncs the checks find broken promises")
        return 0
    if broken:
        print(f"FAILED {broken} of {cuts} power cuts broke a promise (POWERCUT_SEED={args.seed})")
        return 1
    print(f"ok every promise held through {cuts} power cuts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
