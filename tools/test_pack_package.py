#!/usr/bin/python3
"""Shows that tools/pack-package writes the package layout of tools/kavrel_packing.py: the entries
and their methods for a table of small folders, the same bytes whatever the files' times and the
order they were made in, a changed file touching only its own entry, the central directory and the
tail, the ZIP64 paths, signing with --key, and the refusals. (kavrel-check.exe pack against the same
folders, byte for byte, and the launcher installing the result: tests/e2e/test_pack_package.py.)

Usage: tools/test_pack_package.py   (run by CTest as native.pack_package, with Debian's python3)
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(TOOLS, "pack-package")
sys.path.insert(0, TOOLS)
import kavrel_packing  # noqa: E402
import kavrel_signing  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

FOLDER = None  # a fixture's value for an (empty) folder


def noise(size, seed=1):
    return random.Random(seed).randbytes(size)


# Small folders: {path: bytes, or FOLDER}, and the method of each file ("stored"/"deflated").
FIXTURES = {
    "nested": ({"a.txt": b"hello\n", "sub/deeper/b.txt": b"text " * 4000, "sub/c.bin": noise(30000)},
               {"a.txt": "stored", "sub/deeper/b.txt": "deflated", "sub/c.bin": "stored"}),
    # Deflate saves about 500 bytes of 30,500 (under 1/32): stored; about 1,500 of 31,500: deflated.
    "the 1/32 rule": ({"little.bin": noise(30000) + bytes(500), "enough.bin": noise(30000) + bytes(1500)},
                      {"little.bin": "stored", "enough.bin": "deflated"}),
    "empty folder and empty file": ({"empty": FOLDER, "nothing/inside": FOLDER, "zero.dat": b""},
                                    {"zero.dat": "stored"}),
    # By UTF-8 bytes "～" (U+FF5E) comes before "😀" (U+1F600); by UTF-16 units it would not.
    "non-ASCII names": ({"存档/说明.txt": "游戏说明\n".encode() * 500, "Ünïcode.txt": b"x", "～.txt": b"1",
                         "😀.txt": b"2"},
                        {"存档/说明.txt": "deflated", "Ünïcode.txt": "stored", "～.txt": "stored", "😀.txt": "stored"}),
    "names sorted by bytes": ({"a.txt": b"1", "a/b": b"2", "a-b": b"3", "B": b"4", "a b": b"5"},
                              {"a.txt": "stored", "a/b": "stored", "a-b": "stored", "B": "stored",
                               "a b": "stored"}),
}


def write_fixture(root, tree, reverse=False):
    os.makedirs(root, exist_ok=True)
    for name in sorted(tree, reverse=reverse):
        path = os.path.join(root, *name.split("/"))
        if tree[name] is FOLDER:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(tree[name])


def expected_names(tree):
    """The entries the layout promises for a fixture: every folder and file below "GameSetup/", in
    the order of their UTF-8 bytes."""
    names = {"GameSetup/"}
    for name, data in tree.items():
        components = name.split("/")
        for i in range(1, len(components)):
            names.add("GameSetup/" + "/".join(components[:i]) + "/")
        names.add("GameSetup/" + name + ("/" if data is FOLDER else ""))
    return sorted(names, key=lambda n: n.encode())


def pack(folder, out, *options):
    proc = subprocess.run([SCRIPT, folder, out, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def local_records(data):
    """{name: (offset, bytes of the local record and its data)} of a package, from its central
    directory."""
    with zipfile.ZipFile(io_of(data)) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
        return {i.filename: (i.header_offset, data[i.header_offset:end]) for i, end in zip(infos, ends)}


def io_of(data):
    return io.BytesIO(data)


class PackPackageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavrel-pack-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def packed(self, tree, name="game", *options, reverse=False):
        write_fixture(self.path(name), tree, reverse)
        out = self.path(name + ".zip")
        status, stdout, stderr = pack(self.path(name), out, *options)
        self.assertEqual(status, 0, stdout + stderr)
        with open(out, "rb") as f:
            return f.read()

    def test_fixture_folders_are_written_in_the_layout(self):
        for what, (tree, methods) in FIXTURES.items():
            with self.subTest(what):
                data = self.packed(tree, what.replace(" ", "-"))
                with zipfile.ZipFile(io_of(data)) as z:
                    self.assertIsNone(z.testzip())
                    infos = z.infolist()
                    self.assertEqual([i.filename for i in infos], expected_names(tree))
                    for info in infos:
                        relative = info.filename[len("GameSetup/"):]
                        self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                        self.assertEqual(info.create_system, 0)
                        self.assertEqual(bool(info.flag_bits & 0x800), not info.filename.isascii())
                        self.assertEqual(info.flag_bits & ~0x800, 0)
                        self.assertEqual(info.extra, b"")
                        if info.is_dir():
                            self.assertEqual((info.external_attr, info.compress_type, info.file_size), (0x10, 0, 0))
                            continue
                        self.assertEqual(info.external_attr, 0x20)
                        method = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflated"}[info.compress_type]
                        self.assertEqual(method, methods[relative], relative)
                        self.assertEqual(z.read(info), tree[relative])
                self.assertEqual(data[-22:-20], b"PK", "an empty comment")
                self.assertNotIn(b"PK\x06\x06", data[-200:])

    def test_the_same_folder_gives_the_same_bytes(self):
        tree = FIXTURES["nested"][0]
        first = self.packed(tree, "one")
        # Made in the other order, with other times and permissions: nothing of that is packed.
        write_fixture(self.path("two"), tree, reverse=True)
        for folder, _, files in os.walk(self.path("two")):
            for name in files:
                os.utime(os.path.join(folder, name), (1234567890, 1234567890))
                os.chmod(os.path.join(folder, name), 0o600)
        status, out, err = pack(self.path("two"), self.path("two.zip"))
        self.assertEqual(status, 0, out + err)
        with open(self.path("two.zip"), "rb") as f:
            self.assertEqual(f.read(), first)
        self.assertEqual(self.packed(tree, "one"), first)

    def test_a_changed_file_changes_only_its_entry_the_directory_and_the_tail(self):
        tree = {"a.txt": b"first\n", "b/level.dat": noise(5000), "c.txt": b"text " * 3000, "d.bin": noise(7000, 2)}
        for what, changed in [("same length", noise(5000, 9)), ("longer", noise(6500, 9)), ("shorter", b"x")]:
            with self.subTest(what):
                before = self.packed(tree, "before")
                after = self.packed(dict(tree, **{"b/level.dat": changed}), "after")
                old, new = local_records(before), local_records(after)
                self.assertEqual(list(old), list(new))
                differ = [name for name in old if old[name][1] != new[name][1]]
                self.assertEqual(differ, ["GameSetup/b/level.dat"])
                # Everything before the changed entry is the same bytes at the same offsets.
                at = old["GameSetup/b/level.dat"][0]
                self.assertEqual(new["GameSetup/b/level.dat"][0], at)
                self.assertEqual(before[:at], after[:at])
                shutil.rmtree(self.path("before"))
                shutil.rmtree(self.path("after"))

    def test_zip64_past_65535_entries_and_past_4_gib(self):
        # 70,000 folders: the count goes to the ZIP64 end record.
        items = [kavrel_packing.Item("GameSetup/")] + [kavrel_packing.Item("GameSetup/%06d/" % i) for i in range(70000)]
        with open(self.path("many.zip"), "w+b") as out:
            kavrel_packing.write_package(items, out)
        with zipfile.ZipFile(self.path("many.zip")) as z:
            self.assertEqual(len(z.infolist()), 70001)
        with open(self.path("many.zip"), "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<H", data, len(data) - 12)[0], 0xFFFF)
        self.assertEqual(data[len(data) - 22 - 20 - 56:][:4], b"PK\x06\x06")
        # Entries after 4 GiB (a sparse file): their offsets go to the ZIP64 extra.
        write_fixture(self.path("small"), {"a.txt": b"text " * 1000, "b.bin": noise(3000)})
        items = kavrel_packing.walk(self.path("small"))
        with open(self.path("far.zip"), "w+b") as out:
            out.seek((4 << 30) + 7)
            kavrel_packing.write_package(items, out)
        with zipfile.ZipFile(self.path("far.zip")) as z:
            infos = z.infolist()
            self.assertEqual([i.header_offset for i in infos][0], (4 << 30) + 7)
            self.assertEqual(z.read("GameSetup/a.txt"), b"text " * 1000)
            self.assertEqual(z.read("GameSetup/b.bin"), noise(3000))
            self.assertTrue(all(i.extra[:2] == b"\x01\x00" for i in infos))

    def test_with_a_key_the_package_is_signed_in_pieces(self):
        key = ec.generate_private_key(ec.SECP256R1())
        with open(self.path("key.pem"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))
        tree = FIXTURES["nested"][0]
        unsigned = self.packed(tree, "game")
        signed = self.packed(tree, "game", "--key", self.path("key.pem"))
        self.assertEqual(signed[:len(unsigned) - 2], unsigned[:-2])
        with kavrel_signing.Package(self.path("game.zip")) as package:
            self.assertTrue(package.comment.startswith(b"kavrel-sig-v2:"))
        kavrel_signing.verify_package(self.path("game.zip"), key.public_key())
        status, out, err = pack(self.path("game"), self.path("other.zip"), "--key", self.path("missing.pem"))
        self.assertEqual(status, 2, out + err)
        self.assertFalse(os.path.exists(self.path("other.zip")))

    def test_what_the_launcher_would_refuse_is_refused(self):
        cases = [
            # what, how the folder is made (in `root`), the message after "Error: 无法打包："
            ("a link to a file", lambda root: os.symlink("/etc/hostname", os.path.join(root, "sub", "link")),
             "sub/link 是链接；打包不跟随链接，请放入真正的文件或文件夹"),
            ("a link to a folder", lambda root: os.symlink("/tmp", os.path.join(root, "tmp")),
             "tmp 是链接；打包不跟随链接，请放入真正的文件或文件夹"),
            ("names that differ in case", lambda root: touch(root, "sub/Save.dat", "sub/save.DAT"),
             "sub/Save.dat 与 sub/save.DAT 只有大小写不同，在 Windows 上是同一个文件"),
            ("a device name", lambda root: touch(root, "sub/com1.txt"),
             "sub/com1.txt 的名字启动器不会安装（Windows 不能照原样保存）"),
            ("a name ending in a dot", lambda root: touch(root, "notes."),
             "notes. 的名字启动器不会安装（Windows 不能照原样保存）"),
            ("a colon", lambda root: touch(root, "sub/a:b"),
             "sub/a:b 的名字启动器不会安装（Windows 不能照原样保存）"),
            ("a backslash", lambda root: touch(root, "a\\b"),
             "a\\b 的名字启动器不会安装（Windows 不能照原样保存）"),
            ("a name that is not UTF-8", lambda root: touch_bytes(root, b"sub/\xff.txt"),
             "sub 中有一个名字不是有效的 UTF-8"),
            ("a top-level GameSetup", lambda root: os.mkdir(os.path.join(root, "gamesetup")),
             "游戏文件夹的顶层不能有名为 gamesetup 的项：安装时它会与包的顶层文件夹合并"),
        ]
        for n, (what, make, message) in enumerate(cases):
            with self.subTest(what):
                root = self.path("bad%d" % n)
                write_fixture(root, {"ok.txt": b"fine", "sub/ok.txt": b"fine"})
                make(root)
                out = self.path("bad%d.zip" % n)
                with open(out, "wb") as f:
                    f.write(b"the old package")
                status, stdout, stderr = pack(root, out)
                self.assertEqual((status, stdout), (2, ""))
                self.assertEqual(stderr, "Error: 无法打包：" + message + "\n")
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"the old package")
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".packing")], [])
        write_fixture(self.path("game"), {"a.txt": b"a"})
        status, stdout, stderr = pack(self.path("game"), self.path("game", "out.zip"))
        self.assertEqual(stderr, "Error: 无法打包：输出的包不能放在游戏文件夹之内\n")


def touch(root, *names):
    for name in names:
        with open(os.path.join(root, *name.split("/")), "wb"):
            pass


def touch_bytes(root, name):
    with open(os.path.join(os.fsencode(root), name), "wb"):
        pass


if __name__ == "__main__":
    unittest.main()
