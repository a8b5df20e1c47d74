#!/usr/bin/env python3
"""A FUSE file system for the power-cut test: every operation passes through to a backing folder,
and every operation that changes what a disk holds is written, in the order it was done, to a log.

    recording_fs.py BACKING MOUNTPOINT LOG

runs in the foreground until unmounted. LOG is JSON lines, one per operation:
{"op": NAME, "path": "/relative/path", ...}; a write's bytes go to LOG + ".data" and its line says
where ("at", "length") besides the file's "offset". The operations: create, write, fsync (with
"datasync"), fsyncdir, rename ("to"), link, symlink, unlink, mkdir, rmdir, truncate ("size"),
chmod ("mode"), chown, utimens, setxattr and removexattr. Reads are not logged. The log is written
as the operations come.

One thread serves every request, so the log's order is the order in which the backing folder saw
the operations. power_cut_image.py replays the log as a disk would keep it after a power cut.
"""
import errno
import json
import os
import sys

import fuse

fuse.fuse_python_api = (0, 2)


class Handle:
    """An open file: its descriptor in the backing folder."""

    def __init__(self, fd):
        self.fd = fd


def _errors(method):
    """OSError as the negative errno FUSE expects."""
    def wrapped(*args, **kwargs):
        try:
            return method(*args, **kwargs)
        except OSError as e:
            return -(e.errno or errno.EIO)
    wrapped.__name__ = method.__name__
    return wrapped


class RecordingFs(fuse.Fuse):
    def __init__(self, backing, log_path, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.backing = backing
        self.log = open(log_path, "w", encoding="utf-8")
        self.data = open(log_path + ".data", "wb")
        self.data_size = 0

    def _real(self, path):
        return self.backing + path

    def _record(self, op, path, **fields):
        fields["op"] = op
        fields["path"] = path
        self.log.write(json.dumps(fields) + "\n")
        # Written out at once: the file system's process may end without running its destructors.
        self.data.flush()
        self.log.flush()

    def fsdestroy(self):
        self.log.close()
        self.data.close()

    # Reads.
    @_errors
    def getattr(self, path):
        return os.lstat(self._real(path))

    @_errors
    def fgetattr(self, path, fh):
        return os.fstat(fh.fd)

    @_errors
    def readdir(self, path, offset):
        for name in [".", ".."] + os.listdir(self._real(path)):
            yield fuse.Direntry(name)

    @_errors
    def readlink(self, path):
        return os.readlink(self._real(path))

    @_errors
    def access(self, path, mode):
        if not os.access(self._real(path), mode):
            return -errno.EACCES
        return 0

    @_errors
    def statfs(self):
        return os.statvfs(self.backing)

    @_errors
    def getxattr(self, path, name, size):
        value = os.getxattr(self._real(path), name, follow_symlinks=False)
        return len(value) if size == 0 else value

    @_errors
    def listxattr(self, path, size):
        names = os.listxattr(self._real(path), follow_symlinks=False)
        return len("".join(n + "\0" for n in names)) if size == 0 else names

    @_errors
    def open(self, path, flags):
        fd = os.open(self._real(path), flags)
        if flags & os.O_TRUNC:
            self._record("truncate", path, size=0)
        return Handle(fd)

    @_errors
    def read(self, path, size, offset, fh):
        return os.pread(fh.fd, size, offset)

    @_errors
    def release(self, path, flags, fh):
        os.close(fh.fd)

    @_errors
    def flush(self, path, fh):
        return 0

    # Changes.
    @_errors
    def create(self, path, flags, mode):
        fd = os.open(self._real(path), flags | os.O_CREAT, mode)
        self._record("create", path, mode=mode)
        return Handle(fd)

    @_errors
    def write(self, path, buf, offset, fh):
        written = os.pwrite(fh.fd, buf, offset)
        self.data.write(buf[:written])
        self._record("write", path, offset=offset, length=written, at=self.data_size)
        self.data_size += written
        return written

    @_errors
    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh.fd)
        else:
            os.fsync(fh.fd)
        self._record("fsync", path, datasync=bool(datasync))

    @_errors
    def fsyncdir(self, path, datasync, fh=None):
        fd = os.open(self._real(path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        self._record("fsyncdir", path, datasync=bool(datasync))

    @_errors
    def truncate(self, path, size):
        os.truncate(self._real(path), size)
        self._record("truncate", path, size=size)

    @_errors
    def ftruncate(self, path, size, fh):
        os.ftruncate(fh.fd, size)
        self._record("truncate", path, size=size)

    @_errors
    def mknod(self, path, mode, dev):
        os.mknod(self._real(path), mode, dev)
        self._record("create", path, mode=mode)

    @_errors
    def mkdir(self, path, mode):
        os.mkdir(self._real(path), mode)
        self._record("mkdir", path, mode=mode)

    @_errors
    def rmdir(self, path):
        os.rmdir(self._real(path))
        self._record("rmdir", path)

    @_errors
    def unlink(self, path):
        os.unlink(self._real(path))
        self._record("unlink", path)

    @_errors
    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))
        self._record("rename", old, to=new)

    @_errors
    def link(self, target, name):
        os.link(self._real(target), self._real(name))
        self._record("link", target, to=name)

    @_errors
    def symlink(self, target, name):
        os.symlink(target, self._real(name))
        self._record("symlink", name, target=target)

    @_errors
    def chmod(self, path, mode):
        os.chmod(self._real(path), mode, follow_symlinks=False)
        self._record("chmod", path, mode=mode)

    @_errors
    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid, follow_symlinks=False)
        self._record("chown", path, uid=uid, gid=gid)

    @_errors
    def utimens(self, path, ts_acc, ts_mod):
        times = (ts_acc.tv_sec * 10**9 + ts_acc.tv_nsec, ts_mod.tv_sec * 10**9 + ts_mod.tv_nsec)
        os.utime(self._real(path), ns=times, follow_symlinks=False)
        self._record("utimens", path)

    @_errors
    def setxattr(self, path, name, value, flags):
        os.setxattr(self._real(path), name, value, flags, follow_symlinks=False)
        self._record("setxattr", path, name=name)

    @_errors
    def removexattr(self, path, name):
        os.removexattr(self._real(path), name, follow_symlinks=False)
        self._record("removexattr", path, name=name)


def main():
    backing, mountpoint, log_path = sys.argv[1:4]
    server = RecordingFs(os.path.abspath(backing), os.path.abspath(log_path), version="%prog",
                         usage="recording_fs.py BACKING MOUNTPOINT LOG", dash_s_do="setsingle")
    # Foreground, one thread, large writes, and unlinked files gone at once (no hidden renames).
    server.parse([mountpoint, "-f", "-s", "-o", "big_writes,hard_remove,default_permissions,allow_other"],
                 errex=1)
    server.multithreaded = False
    server.main()


if __name__ == "__main__":
    main()
