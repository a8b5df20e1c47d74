"""What a disk holds after a power cut, from the log of recording_fs.py.

A cut at K keeps the first K operations of the log. The model is a journaling file system in its
default mode (ext4's data=ordered with delayed allocation, NTFS): names and metadata — creations,
renames, deletions, folders, sizes, modes — are journaled, so all K of them are kept, in order. A
file's data reaches the disk only when written back, which the program forces with a flush
(FlushFileBuffers, fsync under Wine): a write is durable once an fsync of its file follows it
within the first K operations. Files present when the recording began are on disk whole.

What a write that was not flushed leaves:
- "zeros": nothing of its data. The file keeps the size the journal gives it and reads as zeros
  where the write would have been (NTFS: the size is journaled, the valid data length is not;
  ext4 gives length 0 to a file created since the last flush, which the same checks catch). Bytes
  a file held before the write stay.
- "random": each such write kept whole or lost as above, at random from a seed (write-back runs
  in an order the program cannot see).
"""
import json
import os
import random

MODELS = ("zeros", "random")


class Log:
    """The operations of one recording and the bytes of its writes."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.ops = [json.loads(line) for line in f if line.strip()]
        with open(path + ".data", "rb") as f:
            self.data = f.read()

    def __len__(self):
        return len(self.ops)


class _File:
    def __init__(self, mode):
        self.mode = mode
        self.events = []  # ["base", path] | ["truncate", size] | ["write", offset, at, length, durable]


class _Folder:
    def __init__(self, mode):
        self.mode = mode
        self.children = {}


class _Link:
    def __init__(self, target):
        self.target = target


def _load(folder):
    node = _Folder(os.lstat(folder).st_mode & 0o7777)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            node.children[name] = _Link(os.readlink(path))
        elif os.path.isdir(path):
            node.children[name] = _load(path)
        else:
            child = _File(os.lstat(path).st_mode & 0o7777)
            child.events.append(["base", path])
            node.children[name] = child
    return node


class _Tree:
    def __init__(self, snapshot):
        self.root = _load(snapshot)

    def _parent(self, path):
        parts = [p for p in path.split("/") if p]
        node = self.root
        for part in parts[:-1]:
            node = node.children[part]
        return node, parts[-1]

    def get(self, path):
        parent, name = self._parent(path)
        return parent.children[name]

    def put(self, path, node):
        parent, name = self._parent(path)
        parent.children[name] = node

    def take(self, path):
        parent, name = self._parent(path)
        return parent.children.pop(name)

    def apply(self, op):
        kind, path = op["op"], op["path"]
        if kind == "create":
            self.put(path, _File(op["mode"] & 0o7777))
        elif kind == "mkdir":
            self.put(path, _Folder(op["mode"] & 0o7777))
        elif kind == "symlink":
            self.put(path, _Link(op["target"]))
        elif kind == "write":
            self.get(path).events.append(["write", op["offset"], op["at"], op["length"], False])
        elif kind == "truncate":
            self.get(path).events.append(["truncate", op["size"]])
        elif kind == "fsync":
            for event in self.get(path).events:
                if event[0] == "write":
                    event[4] = True
        elif kind in ("unlink", "rmdir"):
            self.take(path)
        elif kind == "rename":
            self.put(op["to"], self.take(path))
        elif kind == "link":
            self.put(op["to"], self.get(path))
        elif kind == "chmod":
            self.get(path).mode = op["mode"] & 0o7777
        # fsyncdir, chown, utimens and extended attributes change nothing the checks read: names
        # are kept in order anyway.


def _content(node, data, keep_unflushed):
    content = bytearray()
    for event in node.events:
        if event[0] == "base":
            with open(event[1], "rb") as f:
                content = bytearray(f.read())
        elif event[0] == "truncate":
            size = event[1]
            del content[size:]
            content.extend(bytes(size - len(content)))
        else:
            _, offset, at, length, durable = event
            end = offset + length
            if len(content) < end:
                content.extend(bytes(end - len(content)))
            if durable or keep_unflushed():
                content[offset:end] = data[at:at + length]
    return bytes(content)


def _write(node, path, data, keep_unflushed):
    if isinstance(node, _Link):
        os.symlink(node.target, path)
    elif isinstance(node, _Folder):
        os.makedirs(path, exist_ok=True)
        for name in sorted(node.children):
            _write(node.children[name], os.path.join(path, name), data, keep_unflushed)
        os.chmod(path, node.mode)
    else:
        with open(path, "wb") as f:
            f.write(_content(node, data, keep_unflushed))
        os.chmod(path, node.mode)


def build_image(snapshot, log, cut, dest, model="zeros", seed=0):
    """Writes into the folder `dest` (made; its parent must exist) what the disk holds after a
    power cut when the first `cut` operations of `log` were done on a disk that held `snapshot`."""
    if model not in MODELS:
        raise ValueError("unknown model %r" % (model,))
    tree = _Tree(snapshot)
    for op in log.ops[:cut]:
        tree.apply(op)
    rng = random.Random("%s/%d" % (seed, cut))
    keep = (lambda: rng.random() < 0.5) if model == "random" else (lambda: False)
    _write(tree.root, dest, log.data, keep)
