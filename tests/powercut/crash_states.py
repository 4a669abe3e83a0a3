"""The folder as the disk holds it after a power cut at any point of a run that
powercut_fs.py recorded.

The model (POSIX's, with nothing more assumed):
- A file's bytes and size reach the disk at that file's fsync or fdatasync: all the
  writes and truncations of it made before, none made after.
- A name (a create, mkdir, symlink, link, unlink, rmdir, or each half of a rename)
  reaches the disk at its folder's fsync: every change of that folder's names made
  before. A new file whose name is not on the disk is not there after the cut, whatever
  was synced of its bytes. With `names_by_file_sync` a file's fsync also puts on the
  disk the names made for it (ext4 commits them together); the default does not.
- What the folder held when the recording began is on the disk.

A cut at point k (before the k-th entry of the log) keeps what was on the disk then.
The "prefix" model keeps also the first j operations still pending at k, in their
order, with the last of them, if a write, torn after `tear` bytes: what ordered
journaling may leave.
"""
import json
import os


def load(path):
    """The log's entries and, apart, when each was made (the wall clock's nanoseconds)."""
    entries, times = [], []
    with open(path) as log:
        for line in log:
            if line.endswith("\n"):
                entry = json.loads(line)
                times.append(entry[0])
                entries.append(entry[1:])
    return entries, times


def write_into(data, offset, chunk):
    if len(data) < offset:
        data.extend(bytes(offset - len(data)))
    data[offset:offset + len(chunk)] = chunk


class State:
    """Names and bytes: entries[folder id] = {name: id}, data[id], kinds[id]."""

    def __init__(self):
        self.entries = {1: {}}
        self.data = {}
        self.kinds = {1: ("dir", "")}

    def copy(self):
        other = State()
        other.entries = {folder: dict(names) for folder, names in self.entries.items()}
        other.data = dict(self.data)  # bytes: never changed in place
        other.kinds = self.kinds
        return other

    def apply(self, step, tear=None):
        """A pending step: ("name", folder, name, id or None) or ("write"/"truncate", ...)."""
        if step[0] == "name":
            _, folder, name, target = step
            names = self.entries.setdefault(folder, {})
            if target is None:
                names.pop(name, None)
            else:
                names[name] = target
        elif step[0] == "write":
            _, target, offset, chunk = step
            data = bytearray(self.data.get(target, b""))
            write_into(data, offset, chunk if tear is None else chunk[:tear])
            self.data[target] = bytes(data)
        elif step[0] == "truncate":
            _, target, size = step
            data = bytearray(self.data.get(target, b""))
            del data[size:]
            data.extend(bytes(size - len(data)))
            self.data[target] = bytes(data)

    def write(self, folder):
        """Makes `folder` (which must not exist) hold this state."""
        def make(path, target):
            kind, link = self.kinds.get(target, ("file", ""))
            if kind == "dir":
                os.mkdir(path)
                for name, child in sorted(self.entries.get(target, {}).items()):
                    make(os.path.join(path, name), child)
            elif kind == "symlink":
                os.symlink(link, path)
            else:
                with open(path, "wb") as out:
                    out.write(self.data.get(target, b""))
        make(folder, 1)

    def files(self, folder=1, prefix=""):
        """{relative path: bytes} of every file."""
        found = {}
        for name, child in self.entries.get(folder, {}).items():
            kind = self.kinds.get(child, ("file", ""))[0]
            if kind == "dir":
                found.update(self.files(child, prefix + name + "/"))
            elif kind == "file":
                found[prefix + name] = self.data.get(child, b"")
        return found


class Replay:
    """Walks the log once; `live` is the folder as the program saw it, `disk` what a
    cut at the current point keeps, `pending` the steps not on the disk yet, in order."""

    def __init__(self, log, names_by_file_sync=False):
        self.log = log
        self.names_by_file_sync = names_by_file_sync
        self.live = State()
        self.live_bytes = {}  # id: bytearray, the live data while written
        self.disk = State()
        self.disk.kinds = self.live.kinds
        self.pending = []  # (log index, step, touches): touches = ("data", id) or ("dir", folder)
        self.index = 0

    def live_data(self, target):
        if target not in self.live_bytes:
            self.live_bytes[target] = bytearray(self.live.data.get(target, b""))
        return self.live_bytes[target]

    def name_of(self, target):
        """The live path of `target`, or None."""
        for folder, names in self.live.entries.items():
            for name, child in names.items():
                if child == target:
                    up = self.name_of(folder) if folder != 1 else ""
                    return None if up is None else (up + "/" + name if up else name)
        return None

    def add_name(self, folder, name, target):
        step = ("name", folder, name, target)
        self.live.apply(step)
        self.pending.append((self.index, step, ("dir", folder)))

    def step(self):
        """Takes the next entry of the log; returns it."""
        entry = self.log[self.index]
        kind = entry[0]
        if kind == "start":
            if entry[1]:
                raise ValueError("the recording began over a folder that was not empty")
        elif kind in ("create", "mkdir", "symlink"):
            _, folder, name, target = entry[:4]
            self.live.kinds[target] = ("dir", "") if kind == "mkdir" else (
                ("symlink", entry[4]) if kind == "symlink" else ("file", ""))
            if kind == "mkdir":
                self.live.entries[target] = {}
            self.add_name(folder, name, target)
        elif kind == "link":
            self.add_name(entry[1], entry[2], entry[3])
        elif kind in ("unlink", "rmdir"):
            self.add_name(entry[1], entry[2], None)
        elif kind == "rename":
            _, old_folder, old_name, new_folder, new_name = entry
            target = self.live.entries[old_folder][old_name]
            self.add_name(old_folder, old_name, None)
            self.add_name(new_folder, new_name, target)
        elif kind == "write":
            _, target, offset, hex_bytes = entry
            chunk = bytes.fromhex(hex_bytes)
            write_into(self.live_data(target), offset, chunk)
            self.pending.append((self.index, ("write", target, offset, chunk), ("data", target)))
        elif kind == "truncate":
            _, target, size = entry
            data = self.live_data(target)
            del data[size:]
            data.extend(bytes(size - len(data)))
            self.pending.append((self.index, ("truncate", target, size), ("data", target)))
        elif kind == "fsync":
            target = entry[1]
            self.disk.data[target] = bytes(self.live_data(target))
            kept = []
            for pending in self.pending:
                _, step, touches = pending
                if touches == ("data", target):
                    continue
                if self.names_by_file_sync and step[0] == "name" and step[3] == target:
                    self.disk.apply(step)
                    continue
                kept.append(pending)
            self.pending = kept
        elif kind == "fsyncdir":
            folder = entry[1]
            self.disk.entries[folder] = dict(self.live.entries.get(folder, {}))
            self.pending = [p for p in self.pending if p[2] != ("dir", folder)]
        self.index += 1
        return entry

    def cut(self, kept=0, tear=None):
        """The disk after a cut now, with the first `kept` pending steps (the last torn
        after `tear` bytes if it is a write)."""
        state = self.disk.copy()
        steps = [p[1] for p in self.pending[:kept]]
        for number, step in enumerate(steps):
            state.apply(step, tear if number == len(steps) - 1 else None)
        return state
