#!/usr/bin/python3
"""A filesystem in user space whose power can be cut.

    power_cut_fs.py MOUNTPOINT KEPT

Files live in memory. Every write is kept and read back as on any filesystem, but a file's
content counts as on the disk only as of its last fsync (msync with MS_SYNC ends in one): that is
all a disk is bound to keep when the machine loses power, and what a program that acknowledges
data must have asked for. Names (creation, rename, removal) are kept at once, as a journaling
filesystem keeps them.

The file ".power" in the root steers it:
  cut         the power goes: each file's content as of its last fsync is written into the
              folder KEPT, "KEPT/.cut" is made last, and every operation from then on fails
              with EIO, as on a machine that is off
  fail-syncs  every fsync from now on fails with EIO (a disk gone), until
  syncs       fsync works again
Reading ".power" tells how many fsyncs were taken so far.
"""

import errno
import os
import stat
import sys
import threading
import time

import fusepy

CONTROL = "/.power"


class File:
    def __init__(self, mode):
        now = time.time()
        self.mode = mode
        self.data = bytearray()
        self.synced = b""
        self.times = (now, now)


class PowerCutFs(fusepy.Operations):
    def __init__(self, kept):
        self.kept = kept
        self.lock = threading.Lock()
        self.files = {}
        self.folders = {"/"}
        self.off = False
        self.failSyncs = False
        self.syncs = 0

    def _alive(self):
        if self.off:
            raise fusepy.FuseOSError(errno.EIO)

    def _file(self, path):
        self._alive()
        found = self.files.get(path)
        if found is None:
            raise fusepy.FuseOSError(errno.ENOENT)
        return found

    def _cut(self):
        os.makedirs(self.kept, exist_ok=True)
        for path, held in self.files.items():
            with open(os.path.join(self.kept, path.lstrip("/")), "wb") as out:
                out.write(held.synced)
        for folder in self.folders - {"/"}:
            os.makedirs(os.path.join(self.kept, folder.lstrip("/")), exist_ok=True)
        open(os.path.join(self.kept, ".cut"), "w").close()
        self.off = True

    def getattr(self, path, fh=None):
        with self.lock:
            self._alive()
            if path in self.folders:
                return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
            if path == CONTROL:
                return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": 64}
            held = self._file(path)
            return {
                "st_mode": held.mode,
                "st_nlink": 1,
                "st_size": len(held.data),
                "st_atime": held.times[0],
                "st_mtime": held.times[1],
                "st_ctime": held.times[1],
                "st_blocks": (len(held.data) + 511) // 512,
            }

    def readdir(self, path, fh):
        with self.lock:
            self._alive()
            prefix = path.rstrip("/") + "/"
            names = {p[len(prefix):] for p in list(self.files) + list(self.folders) if p.startswith(prefix) and p != path}
            return [".", ".."] + sorted(name for name in names if "/" not in name)

    def mkdir(self, path, mode):
        with self.lock:
            self._alive()
            self.folders.add(path)

    def rmdir(self, path):
        with self.lock:
            self._alive()
            self.folders.discard(path)

    def create(self, path, mode, fi=None):
        with self.lock:
            self._alive()
            self.files[path] = File(stat.S_IFREG | (mode & 0o7777))
            return 0

    def open(self, path, flags):
        with self.lock:
            if path != CONTROL:
                self._file(path)
            return 0

    def read(self, path, size, offset, fh):
        with self.lock:
            if path == CONTROL:
                return (str(self.syncs) + "\n").encode()[offset:offset + size]
            return bytes(self._file(path).data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.lock:
            if path == CONTROL:
                word = data.decode().strip()
                if word == "cut":
                    self._cut()
                elif word in ("fail-syncs", "syncs"):
                    self.failSyncs = word == "fail-syncs"
                else:
                    raise fusepy.FuseOSError(errno.EINVAL)
                return len(data)
            held = self._file(path)
            if offset > len(held.data):
                held.data.extend(bytes(offset - len(held.data)))
            held.data[offset:offset + len(data)] = data
            held.times = (held.times[0], time.time())
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.lock:
            if path == CONTROL:
                return
            held = self._file(path)
            if length < len(held.data):
                del held.data[length:]
            else:
                held.data.extend(bytes(length - len(held.data)))

    def fsync(self, path, datasync, fh):
        with self.lock:
            if path == CONTROL:
                return 0
            held = self._file(path)
            if self.failSyncs:
                raise fusepy.FuseOSError(errno.EIO)
            held.synced = bytes(held.data)
            self.syncs += 1
            return 0

    def flush(self, path, fh):
        with self.lock:
            if path != CONTROL:
                self._alive()
            return 0

    def release(self, path, fh):
        return 0

    def unlink(self, path):
        with self.lock:
            self._file(path)
            del self.files[path]

    def rename(self, old, new):
        with self.lock:
            self.files[new] = self._file(old)
            del self.files[old]

    def chmod(self, path, mode):
        with self.lock:
            held = self._file(path)
            held.mode = stat.S_IFMT(held.mode) | (mode & 0o7777)
            return 0

    def chown(self, path, uid, gid):
        with self.lock:
            self._alive()

    def utimens(self, path, times=None):
        with self.lock:
            held = self._file(path)
            now = time.time()
            held.times = times or (now, now)

    def statfs(self, path):
        with self.lock:
            self._alive()
            return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 20, "f_bfree": 1 << 19, "f_bavail": 1 << 19,
                    "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}


if __name__ == "__main__":
    mountpoint, kept = sys.argv[1], sys.argv[2]
    fusepy.FUSE(PowerCutFs(kept), mountpoint, foreground=True, nothreads=False, fsname="kpx-power-cut")
