#!/usr/bin/python3
"""A FUSE file system that passes through to a folder and records, in order, every
operation that changes it and every sync: the run's log, from which crash_states.py
makes the folder as the disk holds it after a power cut at any point of the run.

Usage: powercut_fs.py BACKING MOUNT LOG

The log is one JSON array a line, the wall clock's nanoseconds first, then:
  ["start", [[path, kind, bytes_or_target], ...]]   the folder as it was, all on the disk
  ["create", dir, name, id]        a new empty file (also mknod)
  ["mkdir", dir, name, id]
  ["symlink", dir, name, id, target]
  ["link", dir, name, id]          a second name for file `id`
  ["unlink", dir, name]
  ["rmdir", dir, name]
  ["rename", from_dir, from_name, to_dir, to_name]
  ["write", id, offset, hex]       the offset where the bytes landed (O_APPEND too)
  ["truncate", id, size]
  ["fsync", id, datasync]          a file's fsync (1: fdatasync)
  ["fsyncdir", id]                 a folder's fsync
Ids are the file system's own, never reused (the backing folder's inode numbers can
be): the folder itself is id 1. What is durable when is crash_states.py's model.
SIGUSR1 writes ["mark"], a point a test can name in the log."""
import errno
import json
import os
import signal
import stat
import sys
import time

import pyfuse3
import trio

ROOT_ID = 1


class Recorder(pyfuse3.Operations):
    enable_writeback_cache = False

    def __init__(self, backing, log):
        super().__init__()
        self.backing = os.path.realpath(backing)
        self.log = log
        root = os.lstat(self.backing).st_ino
        # The kernel's inode numbers are the backing folder's, the root's excepted.
        self.paths = {pyfuse3.ROOT_INODE: {self.backing}}
        self.root_ino = root
        self.ids = {pyfuse3.ROOT_INODE: ROOT_ID}
        self.next_id = ROOT_ID + 1
        self.handles = {}  # fh: (fd, inode, append)
        self.next_fh = 1
        self.record_start()

    # ---- the log
    def put(self, *entry):
        self.log.write(json.dumps([time.time_ns(), *entry], separators=(",", ":")) + "\n")

    def record_start(self):
        found = []
        for top, folders, files in os.walk(self.backing):
            for name in sorted(folders + files):
                path = os.path.join(top, name)
                relative = os.path.relpath(path, self.backing)
                status = os.lstat(path)
                self.ids[self.inode_of(status)] = self.new_id()
                self.paths.setdefault(self.inode_of(status), set()).add(path)
                if stat.S_ISLNK(status.st_mode):
                    found.append([relative, "symlink", os.readlink(path)])
                elif stat.S_ISDIR(status.st_mode):
                    found.append([relative, "dir", ""])
                else:
                    with open(path, "rb") as content:
                        found.append([relative, "file", content.read().hex()])
        self.put("start", found)

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def inode_of(self, status):
        return pyfuse3.ROOT_INODE if status.st_ino == self.root_ino else status.st_ino

    def id_of(self, inode):
        return self.ids[inode]

    # ---- paths and attributes
    def path_of(self, inode):
        paths = self.paths.get(inode)
        if not paths:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return next(iter(paths))

    def child(self, parent, name):
        return os.path.join(self.path_of(parent), os.fsdecode(name))

    def remember(self, path, status):
        inode = self.inode_of(status)
        self.paths.setdefault(inode, set()).add(path)
        return inode

    def forget_path(self, path):
        for inode, paths in list(self.paths.items()):
            if path in paths:
                paths.discard(path)
                if not paths and inode != pyfuse3.ROOT_INODE:
                    del self.paths[inode]

    def attributes(self, status, inode):
        entry = pyfuse3.EntryAttributes()
        for field in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_rdev", "st_size", "st_atime_ns",
                      "st_mtime_ns", "st_ctime_ns"):
            setattr(entry, field, getattr(status, field))
        entry.st_ino = inode
        entry.generation = 0
        # Nothing cached: every stat and lookup comes here, as appends change sizes.
        entry.entry_timeout = 0
        entry.attr_timeout = 0
        entry.st_blksize = 4096
        entry.st_blocks = (status.st_size + 511) // 512
        return entry

    def stat_path(self, path):
        try:
            return os.lstat(path)
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno) from None

    def made(self, path):
        status = self.stat_path(path)
        inode = self.remember(path, status)
        self.ids[inode] = self.new_id()
        return status, inode

    # ---- lookups
    async def lookup(self, parent_inode, name, ctx=None):
        if name == b".":
            path = self.path_of(parent_inode)
        elif name == b"..":
            path = os.path.dirname(self.path_of(parent_inode))
        else:
            path = self.child(parent_inode, name)
        status = self.stat_path(path)
        inode = self.remember(path, status)
        self.ids.setdefault(inode, self.new_id())
        return self.attributes(status, inode)

    async def getattr(self, inode, ctx=None):
        fd = next((h[0] for h in self.handles.values() if h[1] == inode), None)
        try:
            status = os.fstat(fd) if fd is not None else os.lstat(self.path_of(inode))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno) from None
        return self.attributes(status, inode)

    async def forget(self, inode_list):
        pass  # paths stay known: a name is looked up again anyway

    async def readlink(self, inode, ctx):
        return os.fsencode(os.readlink(self.path_of(inode)))

    async def opendir(self, inode, ctx):
        return inode

    async def readdir(self, inode, start_id, token):
        path = self.path_of(inode)
        names = sorted(os.listdir(path))
        for index, name in enumerate(names[start_id:], start_id):
            child = os.path.join(path, name)
            try:
                status = os.lstat(child)
            except FileNotFoundError:
                continue
            child_inode = self.remember(child, status)
            self.ids.setdefault(child_inode, self.new_id())
            if not pyfuse3.readdir_reply(token, os.fsencode(name), self.attributes(status, child_inode), index + 1):
                break

    async def releasedir(self, fh):
        pass

    async def statfs(self, ctx):
        status = os.statvfs(self.backing)
        result = pyfuse3.StatvfsData()
        for field in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_favail",
                      "f_namemax"):
            setattr(result, field, getattr(status, field))
        return result

    # ---- names
    async def mkdir(self, parent_inode, name, mode, ctx):
        path = self.child(parent_inode, name)
        self.call(os.mkdir, path, mode)
        status, inode = self.made(path)
        self.put("mkdir", self.id_of(parent_inode), os.fsdecode(name), self.ids[inode])
        return self.attributes(status, inode)

    async def rmdir(self, parent_inode, name, ctx):
        path = self.child(parent_inode, name)
        self.call(os.rmdir, path)
        self.forget_path(path)
        self.put("rmdir", self.id_of(parent_inode), os.fsdecode(name))

    async def unlink(self, parent_inode, name, ctx):
        path = self.child(parent_inode, name)
        self.call(os.unlink, path)
        self.forget_path(path)
        self.put("unlink", self.id_of(parent_inode), os.fsdecode(name))

    async def symlink(self, parent_inode, name, target, ctx):
        path = self.child(parent_inode, name)
        self.call(os.symlink, os.fsdecode(target), path)
        status, inode = self.made(path)
        self.put("symlink", self.id_of(parent_inode), os.fsdecode(name), self.ids[inode], os.fsdecode(target))
        return self.attributes(status, inode)

    async def link(self, inode, new_parent_inode, new_name, ctx):
        path = self.child(new_parent_inode, new_name)
        self.call(os.link, self.path_of(inode), path)
        status = self.stat_path(path)
        self.remember(path, status)
        self.put("link", self.id_of(new_parent_inode), os.fsdecode(new_name), self.id_of(inode))
        return self.attributes(status, inode)

    async def rename(self, parent_inode_old, name_old, parent_inode_new, name_new, flags, ctx):
        if flags != 0:
            raise pyfuse3.FUSEError(errno.EINVAL)
        old = self.child(parent_inode_old, name_old)
        new = self.child(parent_inode_new, name_new)
        self.call(os.rename, old, new)
        self.forget_path(new)
        for paths in self.paths.values():
            if old in paths:
                paths.discard(old)
                paths.add(new)
        # A folder's children change their paths with it.
        prefix = old + os.sep
        for paths in self.paths.values():
            for path in [p for p in paths if p.startswith(prefix)]:
                paths.discard(path)
                paths.add(new + path[len(old):])
        self.put("rename", self.id_of(parent_inode_old), os.fsdecode(name_old), self.id_of(parent_inode_new),
                 os.fsdecode(name_new))

    # ---- files
    def call(self, function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno) from None

    def handle(self, fd, inode, flags):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = (fd, inode, bool(flags & os.O_APPEND))
        return pyfuse3.FileInfo(fh=fh)

    async def open(self, inode, flags, ctx):
        path = self.path_of(inode)
        fd = self.call(os.open, path, flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW))
        if flags & os.O_TRUNC:
            self.put("truncate", self.id_of(inode), 0)
        return self.handle(fd, inode, flags)

    async def create(self, parent_inode, name, mode, flags, ctx):
        path = self.child(parent_inode, name)
        fd = self.call(os.open, path, flags | os.O_CREAT | os.O_EXCL, mode)
        status, inode = self.made(path)
        self.put("create", self.id_of(parent_inode), os.fsdecode(name), self.ids[inode])
        return self.handle(fd, inode, flags), self.attributes(status, inode)

    async def mknod(self, parent_inode, name, mode, rdev, ctx):
        path = self.child(parent_inode, name)
        self.call(os.mknod, path, mode, rdev)
        status, inode = self.made(path)
        self.put("create", self.id_of(parent_inode), os.fsdecode(name), self.ids[inode])
        return self.attributes(status, inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        path = self.path_of(inode)
        if fields.update_size:
            if fh is not None and fh in self.handles:
                self.call(os.ftruncate, self.handles[fh][0], attr.st_size)
            else:
                self.call(os.truncate, path, attr.st_size)
            self.put("truncate", self.id_of(inode), attr.st_size)
        if fields.update_mode:
            self.call(os.chmod, path, stat.S_IMODE(attr.st_mode))
        if fields.update_uid or fields.update_gid:
            self.call(os.lchown, path, attr.st_uid if fields.update_uid else -1,
                      attr.st_gid if fields.update_gid else -1)
        if fields.update_atime or fields.update_mtime:
            status = self.stat_path(path)
            atime = attr.st_atime_ns if fields.update_atime else status.st_atime_ns
            mtime = attr.st_mtime_ns if fields.update_mtime else status.st_mtime_ns
            self.call(os.utime, path, None, ns=(atime, mtime), follow_symlinks=False)
        return await self.getattr(inode)

    async def read(self, fh, off, size):
        return self.call(os.pread, self.handles[fh][0], size, off)

    async def write(self, fh, off, buf):
        fd, inode, append = self.handles[fh]
        if append:
            written = self.call(os.write, fd, buf)
            off = os.fstat(fd).st_size - written
        else:
            written = self.call(os.pwrite, fd, buf, off)
        self.put("write", self.id_of(inode), off, bytes(buf[:written]).hex())
        return written

    async def flush(self, fh):
        pass

    async def fsync(self, fh, datasync):
        self.put("fsync", self.id_of(self.handles[fh][1]), 1 if datasync else 0)
        self.log.flush()

    async def fsyncdir(self, fh, datasync):
        self.put("fsyncdir", self.id_of(fh))
        self.log.flush()

    async def release(self, fh):
        fd = self.handles.pop(fh)[0]
        os.close(fd)


def main():
    backing, mount, log_path = sys.argv[1:4]
    with open(log_path, "w", buffering=1 << 20) as log:
        recorder = Recorder(backing, log)
        options = set(pyfuse3.default_options)
        options.discard("default_permissions")
        options.add("fsname=powercut")
        pyfuse3.init(recorder, mount, options)
        signal.signal(signal.SIGUSR1, lambda *_: recorder.put("mark"))
        try:
            trio.run(pyfuse3.main)
        finally:
            pyfuse3.close(unmount=True)
            log.flush()


if __name__ == "__main__":
    main()
