"""Packages signed by the publisher, end to end with the real launcher: with GameInfo.package_key a
package signed in either form, over the whole package or in pieces, installs and starts, over one
connection, over four ranges and from a server without ranges, extracted once it has passed the
check (signed pieces over ranges: each piece once it has, the archive's directory with the tail), and
so does one signed by kavrel-check.exe or tools/sign-package; every package that is not the
publisher's as signed is refused in the download failure box, and the staging folder, watched while
the package comes slowly from the fault server, holds nothing that did not pass. Over ranges a
package whose end already says that it cannot pass (no signature, a malformed one, a record of signed
pieces that is not the publisher's or not of this package, a tail piece that differs from it) is
refused once its last piece is in, before any other piece is asked for; a signed piece that comes
wrong is asked for once more, and refuses the package only if it is wrong again. Without a key a
signed package installs as any other; a key that does not parse stops startup."""
import base64
import fnmatch
import glob
import io
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import uuid
import zipfile

import game_trees as trees
import kavrel_e2e as e2e
import package_signing as signing
import servers
from test_host_check import run_check

PREFIX = None
FAILED = "游戏包签名校验失败: "
# Four range connections from 4 MiB on: the segmented transfer; with the key, in pieces of 4 MiB
# in file order, more of them than connections.
MiB = 1024 * 1024
BIG = 18 * MiB
# Under 2 MiB, one connection: signed pieces of 1 MiB, two of them.
TWO_PIECES = 1400 * 1024


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def flipped(data, at):
    changed = bytearray(data)
    changed[at] ^= 0x01
    return bytes(changed)


def first_name_in_directory(data):
    """The offset of the first byte of the first file name in the central directory."""
    end = signing.end_record(data)
    directory = struct.unpack_from("<I", data, end + 16)[0]
    assert data[directory:directory + 4] == b"PK\x01\x02"
    return directory + 46


def first_entry_data(data):
    """The offset of the first byte of the first entry's data."""
    names, extra = struct.unpack_from("<HH", data, 26)
    return 30 + names + extra


def entry_records(data):
    """Each entry's name: where its local record starts and ends (its data included), and its size."""
    out = {}
    for info in zipfile.ZipFile(io.BytesIO(data)).infolist():
        names, extra = struct.unpack_from("<HH", data, info.header_offset + 26)
        end = info.header_offset + 30 + names + extra + info.compress_size
        out[info.filename] = (info.header_offset, end, info.file_size)
    return out


class StagingWatch:
    """Looks at the install's staging folders every few milliseconds while the launcher runs, and
    keeps every folder and file it ever saw there."""

    def __init__(self, install):
        self.pattern = install.file(".kavrelgame-work", ".kavrelgame-install-*")
        self.seen = set()
        self.sizes = {}  # the largest size each file was seen with
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            for staging in glob.glob(self.pattern):
                self.seen.add(staging)
                for folder, _, files in os.walk(staging):
                    for name in files:
                        path = os.path.join(folder, name)
                        self.seen.add(path)
                        try:
                            self.sizes[path] = max(self.sizes.get(path, 0), os.path.getsize(path))
                        except OSError:
                            pass  # gone meanwhile
            self._stop.wait(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return sorted(self.seen)

    def files(self):
        """The files seen, by their paths inside their staging folder, with the largest size seen."""
        folders = {p for p in self.seen if fnmatch.fnmatch(p, self.pattern)}
        out = {}
        for path in set(self.seen):
            for folder in folders:
                if path.startswith(folder + os.sep):
                    out[os.path.relpath(path, folder).replace(os.sep, "/")] = self.sizes.get(path, 0)
        return out


class SignedPackageTest(e2e.LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = signing.new_key()
        cls.other_key = signing.new_key()
        cls.package = trees.package(trees.new_tree())
        cls.big_package = trees.package(trees.new_tree(big=BIG))
        cls.two_piece_package = trees.package(trees.new_tree(big=TWO_PIECES))

    def serve(self, data, listener="nginx_http"):
        name = "signed-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return servers.endpoints()[listener] + "/" + name

    def serve_slowly(self, data, ranges=True):
        """`data` from the fault server, each answer at a rate that makes the download last about a
        second: its script's name (for the request log) and its URL."""
        name = "signed-%s" % uuid.uuid4().hex[:8]
        servers.write_fault_file(name + ".zip", data)
        rate = 8 * MiB if len(data) > BIG else 256 * 1024
        servers.write_script(name, {"body_file": name + ".zip", "ranges": ranges, "keep_alive": True,
                                    "headers": [["ETag", '"%s"' % name]], "rate": rate})
        return name, servers.fault_url(name, "/GameSetup.zip")

    def install_with(self, data, key_text=None, old=None, url=None):
        config = e2e.game_config(game_url=url or self.serve(data), start_path=trees.START_PATH)
        if key_text is not None:
            config["GameInfo"]["package_key"] = key_text
        install = self.make_install(config)
        if old is not None:
            trees.write_tree(install.file("Game"), old)
        return install

    def signed_by_check_tool(self, package):
        """`package` signed by kavrel-check.exe with a key of its own, and that key's text."""
        folder = tempfile.mkdtemp(prefix="kavrel-check-sign-")
        self.addCleanup(shutil.rmtree, folder, True)
        key_file, target = os.path.join(folder, "key.pem"), os.path.join(folder, "GameSetup.zip")
        status, key_text, err = run_check("keygen", "--out", e2e.win_path(key_file))
        self.assertEqual(status, 0, err)
        with open(target, "wb") as f:
            f.write(package)
        status, out, err = run_check("sign", "--key", e2e.win_path(key_file), e2e.win_path(target))
        self.assertEqual(status, 0, out + err)
        with open(target, "rb") as f:
            return f.read(), key_text.strip()

    def assert_started(self, install, run, tree):
        started = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(started, timeout=60), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_signed_package_installs_with_the_key_and_without_one(self):
        key_text = signing.key_text(self.key)
        whole, pieces = signing.sign, signing.sign_pieces
        cases = [
            # name, the package, how it is signed, the key text, the server, the tree it installs
            ("one connection, with the key", self.package, whole, key_text, "nginx_http", trees.new_tree()),
            ("signed pieces over one connection", self.two_piece_package, pieces, key_text, "nginx_http",
             trees.new_tree(big=TWO_PIECES)),
            ("signed by kavrel-check.exe", self.package, "check", None, "nginx_http", trees.new_tree()),
            ("signed by tools/sign-package", self.package, "sign-package", None, "nginx_http", trees.new_tree()),
            ("four ranges, with the key", self.big_package, whole, key_text, "nginx_http", trees.new_tree(big=BIG)),
            ("signed pieces over four ranges", self.big_package, pieces, key_text, "nginx_http",
             trees.new_tree(big=BIG)),
            ("a server without ranges, with the key", self.big_package, whole, key_text, "nginx_no_ranges",
             trees.new_tree(big=BIG)),
            ("no key in the configuration", self.package, whole, None, "nginx_http", trees.new_tree()),
        ]
        for what, package, signer, key_text, listener, tree in cases:
            with self.subTest(what):
                if signer == "check":
                    signed, key_text = self.signed_by_check_tool(package)
                elif signer == "sign-package":
                    folder = tempfile.mkdtemp(prefix="kavrel-sign-package-")
                    self.addCleanup(shutil.rmtree, folder, True)
                    signed, key_text = signing.signed_by_sign_package(package, folder)
                else:
                    signed = signer(package, self.key)
                if signer != whole:
                    self.assertEqual(signing.comment_tag(signed), b"kavrel-sig-v2")
                install = self.install_with(signed, key_text, old=trees.old_tree(),
                                            url=self.serve(signed, listener))
                run = self.start(install)
                self.assert_started(install, run, tree)
                if package is self.big_package and listener == "nginx_http":
                    self.assertIn("parallel_parts=4", run.stderr)
                    # Over an installed game the tail's last MiB comes alone first (a repair may need
                    # little more), then the body in pieces of 4 MiB.
                    self.assertIn("ordered_pieces=6 piece_size=4194304", run.stderr)
                if package is self.big_package and listener == "nginx_no_ranges":
                    self.assertNotIn("parallel_parts=", run.stderr)
                # With a key the extraction beside the download reads only what has passed the
                # check: signed pieces over ranges, each piece as it is checked against a record
                # already vouched for by the package's end; otherwise nothing before the whole
                # package has passed.
                by_pieces = signer == pieces and package is self.big_package and listener == "nginx_http"
                self.assertIn("extraction=alongside" if by_pieces or not key_text else "extraction=after_check",
                              run.stderr)
                if by_pieces:
                    # The archive's directory passed with the tail, before the body was asked for.
                    self.assertRegex(run.stderr, r"tail_pieces_passed=[1-9]\d* of_pieces=\d+")

    def test_a_package_that_is_not_the_publishers_is_refused_and_nothing_of_it_reaches_the_disk(self):
        signed = signing.sign(self.package, self.key)
        big = signing.sign(self.big_package, self.key)
        comment = signing.signature_comment(self.package, self.key)
        two_pieces = signing.sign_pieces(self.two_piece_package, self.key)
        big_pieces = signing.sign_pieces(self.big_package, self.key)
        two_length = len(signing.with_comment(self.two_piece_package, b""))
        big_length = len(signing.with_comment(self.big_package, b""))

        def piece_named(data, at):
            index, length = at // signing.MIB, len(signing.with_comment(data, b""))
            return "第 %d 块（字节 %d–%d）与签名不符" % (index, index * signing.MIB,
                                                 min((index + 1) * signing.MIB, length) - 1)

        in_second = signing.MIB + 1000
        # Piece 0: the first entry's data; and the last piece the body's pieces bring, well after
        # the entries before it are readable.
        in_first_entry = first_entry_data(big_pieces) + 100
        in_big = len(big_pieces) - 5 * MiB
        in_directory = first_name_in_directory(big_pieces)
        directory_piece = in_directory // signing.MIB * signing.MIB
        other_version = comment.replace(b"-v1:", b"-v2:")
        # Pieces 0 and 1 of the big package swapped: either is the first found to differ.
        swapped = bytearray(big_pieces)
        swapped[0:MiB], swapped[MiB:2 * MiB] = big_pieces[MiB:2 * MiB], big_pieces[0:MiB]
        # A character of the record's base64, among its digests, changed for another valid one.
        record_at = signing.end_record(big_pieces) + 22 + len(signing.PIECES_TAG) + 100
        in_record = bytearray(big_pieces)
        in_record[record_at] = ord("B") if in_record[record_at] != ord("B") else ord("C")
        # A record whose piece size field says 2 MiB over digests of 1 MiB pieces.
        other_size = bytearray(signing.piece_record(self.big_package))
        other_size[24:28] = (2 * MiB).to_bytes(4, "big")
        halves = -(-big_length // (2 * MiB))
        mismatch, unsigned = "签名与发布者公钥不符", "游戏包没有签名"
        unknown = "游戏包签名格式错误: 未知的签名版本或算法"
        unending = "游戏包的结束记录与文件长度不符"
        # What, the package, whether the server honours ranges (a small package comes in one
        # answer all the same), the cause, and whether its end alone refuses it over four ranges:
        # then only the probe and the last piece are asked for (True), or those and the piece of
        # the tail that did not match, once more (its first byte).
        cases = [
            ("unsigned", self.package, True, unsigned, False),
            ("a plain comment", signing.with_comment(self.package, b"made by a zip tool"), True, unsigned, False),
            ("signed with another key", signing.sign(self.package, self.other_key), True, mismatch, False),
            ("one byte changed in the middle", flipped(signed, len(signed) // 2), True, mismatch, False),
            ("one byte changed in the middle, from a server without ranges", flipped(signed, len(signed) // 2),
             False, mismatch, False),
            ("a name changed in the central directory, from a server without ranges",
             flipped(signed, first_name_in_directory(signed)), False, mismatch, False),
            ("one byte changed, over four ranges", flipped(big, len(big) // 2), True, mismatch, False),
            ("a name changed in the central directory, over four ranges", flipped(big, first_name_in_directory(big)),
             True, mismatch, False),
            ("bytes appended after signing", signed + b"\0" * 10, True, unending, False),
            ("a tag of another version", signing.with_comment(self.package, other_version), True, unknown, False),
            ("a newline after the signature", signing.with_comment(self.package, comment + b"\n"), True,
             "游戏包签名格式错误: 签名的 base64 编码无效或签名后有多余内容", False),
            ("two signatures", signing.with_comment(self.package, comment + comment), True,
             "游戏包签名格式错误: 注释中有多个签名", False),
            ("unsigned, over four ranges", self.big_package, True, unsigned, True),
            ("a tag of another version, over four ranges", signing.with_comment(self.big_package, other_version),
             True, unknown, True),
            ("bytes appended after signing, over four ranges", big + b"\0" * 10, True, unending, True),
            ("a byte changed in a piece", flipped(two_pieces, in_second), True, piece_named(two_pieces, in_second),
             False),
            ("a byte changed in a piece, over four ranges", flipped(big_pieces, in_first_entry), True,
             piece_named(big_pieces, in_first_entry), False),
            # The pieces in the tail are checked with the tail: one that differs stays unread, and
            # refuses the package before its body is asked for.
            ("a name changed in the central directory, signed pieces over four ranges",
             flipped(big_pieces, in_directory), True, piece_named(big_pieces, in_directory), directory_piece),
            ("a record of another key", signing.sign_pieces(self.two_piece_package, self.other_key), True, mismatch,
             False),
            ("a record of another key, over four ranges", signing.sign_pieces(self.big_package, self.other_key), True,
             mismatch, True),
            ("a record claiming another length, over four ranges", signing.with_comment(
                self.big_package, signing.pieces_comment(signing.piece_record(self.big_package, length=big_length + 1),
                                                         self.key)), True,
             "分块签名覆盖 %d 字节，游戏包到注释为止有 %d 字节" % (big_length + 1, big_length), True),
            ("a record claiming another length", signing.with_comment(self.two_piece_package, signing.pieces_comment(
                signing.piece_record(self.two_piece_package, length=two_length + 1), self.key)), True,
             "分块签名覆盖 %d 字节，游戏包到注释为止有 %d 字节" % (two_length + 1, two_length), False),
            ("two pieces swapped, over four ranges", bytes(swapped), True,
             (piece_named(big_pieces, 0), piece_named(big_pieces, MiB)), False),
            ("a byte changed in the record, over four ranges", bytes(in_record), True, mismatch, True),
            ("a record claiming another piece size, over four ranges", signing.with_comment(
                self.big_package, signing.pieces_comment(bytes(other_size), self.key)), True,
             "游戏包签名格式错误: 块记录长度为 %d 字节；%d 字节按每块 2097152 字节分为 %d 块，应为 %d 字节" % (
                 len(other_size), big_length, halves, 28 + 32 * halves), True),
            ("bytes appended after signing in pieces, over four ranges", big_pieces + b"\0" * 10, True, unending,
             True),
            ("a record cut short", signing.with_comment(self.two_piece_package, signing.pieces_comment(
                signing.piece_record(self.two_piece_package)[:-32], self.key)), True,
             "游戏包签名格式错误: 块记录长度为 60 字节；%d 字节按每块 1048576 字节分为 2 块，应为 92 字节" % two_length,
             False),
        ]
        for what, data, ranges, cause, by_its_end in cases:
            with self.subTest(what):
                name, url = self.serve_slowly(data, ranges)
                install = self.install_with(data, signing.key_text(self.key), old=trees.old_tree(), url=url)
                watch = StagingWatch(install)
                run = self.start(install)
                dialog = run.wait_dialog(timeout_ms=60000)
                status = run.wait()
                seen = watch.stop()
                self.assertIsNotNone(dialog, "no failure box; stderr: %s" % run.stderr)
                causes = cause if isinstance(cause, tuple) else (cause,)
                self.assertEqual(dialog["caption"], "Kavrel游戏下载器 - 下载失败")
                self.assertIn(dialog["text"], [FAILED + c for c in causes])
                self.assertEqual(status, 0, run.stderr)
                self.assertEqual(seen, [], "the refused package reached the staging folder")
                self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])
                # Refused once: a signature failure is not a reason to download again.
                self.assertEqual(run.stderr.count("attempt="), 1, run.stderr)
                if by_its_end is not False:
                    asked = [r["headers"].get("range") for r in servers.fault_requests(name)]
                    last_piece = len(data) - MiB  # the tail asked for over an installed game
                    expected = ["bytes=0-0", "bytes=%d-%d" % (last_piece, len(data) - 1)]
                    if by_its_end is not True:
                        expected.append("bytes=%d-%d" % (by_its_end, len(data) - 1))
                    self.assertEqual(asked, expected)

    def test_entries_before_a_piece_that_differs_are_extracted_from_checked_bytes(self):
        """Signed pieces over four ranges: the archive's directory passes with the tail, so the
        extraction beside the download takes the entries whose pieces have passed while the rest
        comes. The answer holding a byte changed in the last piece of the body is held back until an
        entry has reached the staging folder; then it refuses the package, and nothing of that
        piece reached the staging folder, the folder gone afterwards."""
        big_pieces = signing.sign_pieces(self.big_package, self.key)
        at = len(big_pieces) - 5 * MiB
        data = flipped(big_pieces, at)
        bad_piece = at // signing.MIB * signing.MIB
        name = "signed-%s" % uuid.uuid4().hex[:8]
        released = name + ".go"
        servers.write_fault_file(name + ".zip", data)
        # The download's pieces after the tail are whole multiples of the signed pieces, 4 MiB each.
        servers.write_script(name, {"body_file": name + ".zip", "ranges": True, "keep_alive": True,
                                    "headers": [["ETag", '"%s"' % name]],
                                    "hold": {"from": at // (4 * MiB) * (4 * MiB), "until_file": released}})
        install = self.install_with(data, signing.key_text(self.key), old=trees.old_tree(),
                                    url=servers.fault_url(name, "/GameSetup.zip"))
        watch = StagingWatch(install)
        run = self.start(install)
        deadline = time.monotonic() + 60
        while not any(p.startswith("Game/") for p in watch.files()) and time.monotonic() < deadline:
            time.sleep(0.02)
        servers.write_fault_file(released, b"")
        dialog = run.wait_dialog(timeout_ms=60000)
        status = run.wait()
        watch.stop()
        self.assertIsNotNone(dialog, "no failure box; stderr: %s" % run.stderr)
        index = at // signing.MIB
        self.assertEqual(dialog["text"], FAILED + "第 %d 块（字节 %d–%d）与签名不符" % (
            index, bad_piece, bad_piece + signing.MIB - 1))
        self.assertEqual(status, 0, run.stderr)
        self.assertIn("tail_pieces_passed=", run.stderr)
        # The staging folder's own files, and the entries' below its game folder. An entry begun
        # before the piece that differs has only the bytes before it; one whose record starts in
        # it was never begun; the others, all in pieces that passed, may be whole.
        seen = watch.files()
        seen.pop(".kavrelgame.lock", None)
        entries = {path[len("Game/"):]: size for path, size in seen.items() if path.startswith("Game/")}
        self.assertEqual(set(seen) - {"Game/" + e for e in entries}, set())
        self.assertTrue(entries, "nothing was extracted while the body came: %s" % run.stderr)
        records = entry_records(data)
        bad_end = bad_piece + signing.MIB
        for entry, size in entries.items():
            start, end, whole = records[entry]
            if end <= bad_piece or start >= bad_end:
                continue
            self.assertLess(start, bad_piece, "%s, from the piece that differs, reached the staging folder" % entry)
            self.assertLess(size, whole, "%s reached the staging folder whole, the piece that differs in it" % entry)
        self.assertEqual(glob.glob(watch.pattern), [])
        self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_signed_piece_served_wrong_is_fetched_once_more(self):
        """A signed piece that comes wrong is asked for once more by itself: right then, the package
        installs in the first attempt; wrong again, it is refused, the piece named."""
        big_pieces = signing.sign_pieces(self.big_package, self.key)
        at = 5 * MiB + 1000  # in the body's second piece, [4 MiB, 8 MiB)
        refetched = "bytes=%d-%d" % (5 * MiB, 6 * MiB - 1)
        cases = [
            ("wrong once", {"fault": {"from": 4 * MiB, "then": {"flip_at": at}}}, None),
            ("wrong every time", {"flip_at": at}, "第 5 块（字节 %d–%d）与签名不符" % (5 * MiB, 6 * MiB - 1)),
        ]
        for what, fault, cause in cases:
            with self.subTest(what):
                name = "signed-%s" % uuid.uuid4().hex[:8]
                servers.write_fault_file(name + ".zip", big_pieces)
                servers.write_script(name, dict({"body_file": name + ".zip", "ranges": True, "keep_alive": True,
                                                 "headers": [["ETag", '"%s"' % name]]}, **fault))
                install = self.install_with(big_pieces, signing.key_text(self.key), old=trees.old_tree(),
                                            url=servers.fault_url(name, "/GameSetup.zip"))
                run = self.start(install)
                if cause is None:
                    self.assert_started(install, run, trees.new_tree(big=BIG))
                else:
                    dialog = run.wait_dialog(timeout_ms=60000)
                    self.assertEqual(run.wait(), 0, run.stderr)
                    self.assertEqual(dialog, {"caption": "Kavrel游戏下载器 - 下载失败", "text": FAILED + cause})
                    self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
                    self.assertEqual(trees.temp_dirs(install, PREFIX), [])
                attempts = [line for line in run.stderr.splitlines() if line.startswith("attempt=")]
                self.assertEqual(len(attempts), 1, run.stderr)
                self.assertIn(" pieces_retried=1 pieces_refetched=1 ", attempts[0])
                if cause is None:
                    self.assertTrue(attempts[0].endswith(" result=success"), attempts[0])
                asked = [r["headers"].get("range") for r in servers.fault_requests(name)]
                self.assertEqual(asked.count(refetched), 1, asked)
                self.assertEqual(asked.count("bytes=%d-%d" % (4 * MiB, 8 * MiB - 1)), 1, asked)

    def test_a_key_that_does_not_parse_stops_startup(self):
        text = signing.key_text(self.key)
        der = base64.b64decode(text[len(signing.KEY_TAG):])
        cases = [
            ("the PEM header kept", "-----BEGIN PUBLIC KEY-----" + text[len(signing.KEY_TAG):],
             "缺少 kavrel-key-v1:ecdsa-p256: 前缀"),
            ("cut short", text[:-8], "公钥长度为 87 字节，应为 91 字节"),
            ("a line break inside", text[:40] + "\n" + text[40:], "base64 编码无效"),
            # Wine's import takes such a key; Windows' refuses it: the launcher's own check says so on both.
            ("a point off the curve", signing.KEY_TAG + base64.b64encode(der[:-1] + bytes([der[-1] ^ 1])).decode(),
             "公钥的点不在 P-256 曲线上"),
        ]
        for what, key_text, cause in cases:
            with self.subTest(what):
                install = self.install_with(self.package, key_text)
                run = self.start(install)
                dialog = run.wait_dialog()
                self.assertIsNotNone(dialog, "no startup box; stderr: %s" % run.stderr)
                self.assertEqual(dialog, {
                    "caption": "Kavrel游戏下载器 - 下载器启动失败",
                    "text": "解析下载器配置失败：%s\\config/config.json: GameInfo.package_key 不是有效的发布者公钥: %s"
                            % (install.win_path, cause)})
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertFalse(os.path.exists(install.file("Game")))


if __name__ == "__main__":
    e2e.main()
