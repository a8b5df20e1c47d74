"""A package past 4 GiB end to end: ZIP64, one entry of more than 4 GiB, and entries after it whose
local headers lie past 4 GiB. From nginx with ranges (segments under Wine's 2 GiB answer limit) it
is installed, and the big file is compared with tests/servers/pattern.py's pattern by streaming.
From a server that ignores ranges it would come in one answer, which Wine's WinHTTP cannot carry:
with its Content-Length (nginx, max_ranges 0) the launcher refuses it from the probe's head;
without one (the fault server, chunked) Wine's client ends the answer at 4 GiB as if it were
complete, and the launcher refuses what it got as cut off, in place of a broken archive.

Long and heavy (about 13 GiB of disk at its peak, a few minutes): it runs only with
KAVREL_HUGE_TESTS=1, e.g. `KAVREL_HUGE_TESTS=1 tools/test -R e2e.test_huge_package`. The package
is made once and kept in the build folder (e2e-huge/).
"""
import hashlib
import os
import re
import shutil
import time
import uuid
import zipfile

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
HUGE_NAME = "data/huge.bin"
HUGE = 4 * 1024 ** 3 + 3 * 1024 ** 2 + 12345  # past 4 GiB and not a multiple of any block
AFTER = {"data/after.bin": bytes(range(256)) * 40 + b"after the big entry\n",
         "data/after.txt": b"deflated, past 4 GiB\n" * 500}
FORMAT = 1  # bump when the package's contents change
STEP = 1 << 20
# The package, the download cache beside it and the installed tree, with room to spare.
DISK_NEEDED = 3 * HUGE + (1 << 30)
PACKAGE = None


def build_package(path):
    with open(e2e.helper("test_game"), "rb") as f:
        game = f.read()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(trees.START_PATH, game)
        info = zipfile.ZipInfo(HUGE_NAME, date_time=(2025, 5, 12, 0, 0, 0))
        info.file_size = HUGE  # declared up front: the local header gets its ZIP64 sizes
        with z.open(info, "w") as out:
            for offset in range(0, HUGE, STEP):
                out.write(servers.pattern_bytes(offset, min(STEP, HUGE - offset)))
        for name, data in AFTER.items():
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if name.endswith(".txt") else zipfile.ZIP_STORED)


def cached_package():
    """build/win32/e2e-huge/GameSetup.zip, made again only when the test game or FORMAT changed."""
    with open(e2e.helper("test_game"), "rb") as f:
        stamp = {"format": FORMAT, "game": hashlib.sha256(f.read()).hexdigest()}
    return trees.cached_package(os.path.join(e2e.BUILD_DIR, "e2e-huge", "GameSetup.zip"), stamp, build_package)


def setUpModule():
    global PREFIX, PACKAGE
    if os.environ.get("KAVREL_HUGE_TESTS") != "1":
        raise e2e.unittest.SkipTest("a 4 GiB package takes minutes and 13 GiB of disk: set KAVREL_HUGE_TESTS=1")
    servers.require(e2e.unittest.TestCase())
    free = shutil.disk_usage(e2e.BUILD_DIR).free
    if free < DISK_NEEDED:
        raise e2e.unittest.SkipTest("%.1f GiB free, the test needs %.1f GiB" % (free / 1024 ** 3, DISK_NEEDED / 1024 ** 3))
    PACKAGE = cached_package()
    PREFIX = trees.private_prefix()


def link(path, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.link(path, target)  # the same disk: the servers' folders are in the build folder


def first_difference(path):
    """The offset of the first byte of `path` that is not the pattern's, its length when there is
    none (read in pieces: the file is larger than a 32-bit process could hold)."""
    offset = 0
    with open(path, "rb") as f:
        while True:
            got = f.read(STEP)
            if not got:
                return offset
            want = servers.pattern_bytes(offset, len(got))
            if got != want:
                return offset + next(i for i, (a, b) in enumerate(zip(got, want)) if a != b)
            offset += len(got)


class HugePackageTest(e2e.LauncherTestCase):
    def serve_nginx(self, listener):
        name = "e2e-huge-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        target = os.path.join(servers.endpoints()["nginx_root"], name)
        link(PACKAGE, target)
        self.addCleanup(os.remove, target)
        return servers.endpoints()[listener] + "/" + name, name

    def serve_whole_chunked(self):
        """The fault server, ranges ignored: every request gets the whole file in one chunked 200."""
        script = "e2e-huge-%s" % uuid.uuid4().hex[:8]
        target = os.path.join(servers.endpoints()["fault_scripts"], script + ".zip")
        link(PACKAGE, target)
        self.addCleanup(os.remove, target)
        servers.write_script(script, {"status": 200, "body_file": script + ".zip", "chunked": True})
        return servers.fault_url(script, "/GameSetup.zip"), script

    def install(self, url):
        install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH))
        started = time.monotonic()
        run = self.start(install)
        args_file = install.file("Game", "bin", "args.txt")
        deadline = time.monotonic() + 600
        while not os.path.exists(args_file):
            self.assertLess(time.monotonic(), deadline, "the game was not started within 600 s")
            box = run.wait_dialog(timeout_ms=5000)
            if box:
                run.wait()
                self.fail("the launcher showed %r; stderr: %s" % (box, run.stderr))
        self.assertEqual(run.wait(), 0, run.stderr)
        return install, run, time.monotonic() - started

    def assert_installed(self, install):
        game = install.file("Game")
        huge = os.path.join(game, *HUGE_NAME.split("/"))
        self.assertEqual(os.path.getsize(huge), HUGE)
        self.assertEqual(first_difference(huge), HUGE, "the big file differs from the pattern")
        for name, data in AFTER.items():
            with open(os.path.join(game, *name.split("/")), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_installed_byte_for_byte_from_ranges(self):
        url, name = self.serve_nginx("nginx_http")
        log_start = servers.nginx_log_size()
        install, run, seconds = self.install(url)
        print("installed in %.0f s" % seconds, flush=True)
        self.assert_installed(install)
        # The probe, then segments each under Wine's one-answer limit.
        entries = [e for e in servers.nginx_log_since(log_start, at_least=5) if name in e["request"]]
        self.assertEqual(entries[0]["range"], "bytes=0-0")
        self.assertGreater(len(entries), 2)
        self.assertEqual({e["status"] for e in entries}, {"206"})

    def test_one_answer_is_refused_under_wine(self):
        size = os.path.getsize(PACKAGE)
        ranges_ignored = "下载失败（已尝试 1 次）: 服务器不支持范围请求（Range 被忽略），"
        cases = [
            ("with its length: from the probe's head", lambda: self.serve_nginx("nginx_no_ranges")[0],
             re.escape("在 Wine 下无法下载 4.0 GiB（%d 字节）的安装包：Wine 下一个响应最多传输 2147483647 字节（attempt=1 "
                       "status=Some(200) downloaded=0 expected=Some(%d) " % (size, size))),
            # Wine's client ends it at 4 GiB or a chunk before.
            ("chunked: after Wine's client ended it near 4 GiB", lambda: self.serve_whole_chunked()[0],
             r"响应没有声明长度，在 Wine 下收到 (\d+) 字节时结束，可能被截断：Wine 下没有 Content-Length 的响应最多"
             r"传输约 4\.0 GiB（4294967296 字节），无法下载这样大的安装包（attempt=1 status=Some\(200\) downloaded=\1 "
             r"expected=None "),
        ]
        for how, serve, message in cases:
            with self.subTest(how):
                install = self.make_install(e2e.game_config(game_url=serve(), start_path=trees.START_PATH))
                launcher = self.start(install)
                box = launcher.wait_dialog(timeout_ms=600000)
                self.assertIsNotNone(box, "no failure box")
                self.assertEqual(box["caption"], "Kavrel游戏下载器 - 下载失败")
                self.assertRegex(box["text"], "^" + re.escape(ranges_ignored) + message)
                self.assertEqual(launcher.wait(), 0, launcher.stderr)
                self.assertFalse(os.path.exists(install.file("Game")))
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])


if __name__ == "__main__":
    e2e.main()
