"""The download as a player sees it, with the real launcher under Wine against the test servers: the
progress bar growing during a throttled download, the window closed mid-download ending the
launcher quietly, and the "下载失败" box with the last attempt's line for servers that fail (the box
for a package missing on nginx, 404, is test_window's).

The failing servers that are retried take four attempts with waits of 1, 3 and 8 s and more: their
launchers run side by side, each with its own install folder.
"""
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
TITLE = "Kavrel游戏下载器"
ORANGE_ROW = 439  # logical y through the middle of the progress bar
BAR_LEFT, BAR_WIDTH = 16, 688
# A package that takes seconds through the throttled listener even on four connections.
THROTTLED_SIZE = 24 * 1024 * 1024
# A cancelled download ends the launcher at once, though Wine takes about 2 s here to end any
# process that had a window; a server that holds the request back would keep it for the agent's
# read timeout of 60 s.
QUIET_END_S = 10
# The base waits before the second, third and fourth attempt, each lengthened by up to itself.
BASE_WAITS_MS = (1000, 3000, 8000)


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def download_dirs():
    return glob.glob(os.path.join(trees.cache_dir(PREFIX), ".kavrelgame-download-*"))


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def main_window(launcher):
    """The launcher's main window as the driver reports it, once it is shown."""
    window = launcher.wait_window(timeout_ms=90000)
    if window is None:
        if launcher.running():
            raise AssertionError("the launcher shows no window")
        launcher.wait()
        raise AssertionError("the launcher ended before showing its window: %s" % launcher.stderr)
    return window


def screenshot(launcher, at):
    """(width, height, rgb bytes) of the launcher's main window as the X server shows it at `at`
    (screen x, y), or None when it is not there (yet). Wine may give a window a new X window (when
    it is moved, for one): it is looked up each time."""
    for window in run("xdotool", "search", "--pid", str(launcher.proc.pid), "--name", ".").split():
        info = run("xwininfo", "-id", window)
        if '"%s"' % TITLE not in info or "IsViewable" not in info:
            continue
        position = tuple(int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % axis, info).group(1))
                         for axis in "XY")
        if position != tuple(at):
            continue
        taken = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], capture_output=True,
                               timeout=20)
        if taken.returncode != 0:
            continue  # gone in the meantime
        fields = taken.stdout.split(maxsplit=4)  # P6 width height maxval pixels
        assert fields[0] == b"P6" and fields[3] == b"255", fields[:4]
        return int(fields[1]), int(fields[2]), fields[4]
    return None


def bar_fill(shot):
    """How much of the progress bar is orange, in logical pixels (0 to 688) from its left end; None
    without a picture, or when it does not show the bottom bar's own colour beside the bar (the
    window not drawn yet, or another one over it)."""
    if shot is None:
        return None
    width, height, pixels = shot
    scale = width / 720
    row = round(ORANGE_ROW * scale)

    def rgb(x):
        at = (row * width + x) * 3
        return tuple(pixels[at:at + 3])

    if rgb(round(8 * scale)) != (0x2F, 0x31, 0x36):
        return None
    left, right = round(BAR_LEFT * scale), round((BAR_LEFT + BAR_WIDTH) * scale)
    x = left
    while x < right:
        r, g, b = rgb(x)
        if not (r > 200 and 90 < g < 160 and b < 60):  # #FF7A00, give or take the edge's blend
            break
        x += 1
    return (x - left) / scale


class DownloadTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.servers = servers.require(self)
        self.name = "e2e-download-%s" % uuid.uuid4().hex[:8]

    def launch(self, url):
        install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH))
        return install, self.start(install)

    def throttled_url(self):
        name = self.name + "/GameSetup.zip"
        servers.write_nginx_file(name, os.urandom(THROTTLED_SIZE))
        return self.servers["nginx_throttled"] + "/" + name

    def assert_closes_quietly(self, install, launcher):
        """Closing the window mid-download ends the launcher with status 0, without a box, and
        leaves no download folder."""
        self.assertEqual(len(download_dirs()), 1, "no download folder while downloading")
        self.assertEqual(launcher.send("close"), 0)
        closed = time.monotonic()
        wait_until(lambda: not launcher.running(), QUIET_END_S, "the launcher to end after the close")
        print("ended %.2f s after the close" % (time.monotonic() - closed), file=sys.stderr)
        self.assertEqual(launcher.wait(), 0, launcher.stderr)
        # The cancel ended the attempt under way, and no other followed.
        attempts = [line for line in launcher.stderr.splitlines() if line.startswith("attempt=")]
        self.assertEqual(len(attempts), 1, launcher.stderr)
        self.assertTrue(attempts[0].endswith("下载已取消"), attempts[0])
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])
        self.assertFalse(os.path.exists(install.file("Game")))

    def test_progress_bar_grows_during_a_throttled_download(self):
        install, launcher = self.launch(self.throttled_url())
        _, top, _, bottom = main_window(launcher)["rect"]
        # To the bottom-left corner, away from the middle of the screen where the windows of the
        # tests running beside this one open over it.
        screen_height = int(re.search(r"Height: (\d+)", run("xwininfo", "-root")).group(1))
        at = (0, screen_height - (bottom - top))
        self.assertEqual(launcher.move(*at), 0)
        # Two pictures of a partly filled bar, the second one fuller and taken after the first had
        # had time to end its 150 ms animation: progress reports during the transfer, not the jump
        # to full that follows a finished download.
        fills = []  # (time, fill) of every picture that shows the bar

        def grown():
            fill = bar_fill(screenshot(launcher, at))
            if fill is None:
                return False
            now = time.monotonic()
            fills.append((now, fill))
            self.assertLess(fill, BAR_WIDTH, "the download was over before the bar was seen growing")
            first = next(((t, f) for t, f in fills if f > 0), None)
            return first is not None and fill > first[1] and now - first[0] >= 0.3

        try:
            wait_until(grown, 60, "the progress bar to grow")
        except AssertionError as e:
            raise AssertionError("%s; the bar in the pictures: %s" % (e, [f for _, f in fills])) from None
        self.assertEqual([f for _, f in fills], sorted(f for _, f in fills), "the bar shrank")
        self.assert_closes_quietly(install, launcher)

    def test_closing_while_the_server_stalls(self):
        cases = [
            ("before the response head", {"stall_head": True}),
            ("in the body", {"status": 200, "body_pattern": 5000000, "stall_after": 1000}),
        ]
        for i, (what, step) in enumerate(cases):
            with self.subTest(what):
                name = "%s-%d" % (self.name, i)
                servers.write_script(name, step)
                install, launcher = self.launch(servers.fault_url(name, "/GameSetup.zip"))
                wait_until(lambda: servers.fault_requests(name), 90, "the download request")
                main_window(launcher)
                self.assert_closes_quietly(install, launcher)

    def test_failure_box_with_the_last_attempt(self):
        servers.write_script(self.name, {"status": 503, "headers": [["Retry-After", "61"]],
                                         "body_text": "busy"})
        cases = [
            # what, URL, origin, attempts, status, the failure's message
            ("busy with Retry-After 61", servers.fault_url(self.name, "/GameSetup.zip"),
             self.servers["fault"], 1,
             "Some(503)", re.escape("服务端要求 61 秒后重试: 请求下载地址失败：HTTP 503")),
            ("a refused port", self.servers["refused"] + "/GameSetup.zip", self.servers["refused"], 4,
             "None", re.escape("请求下载地址失败：ConnectionFailed kind=ConnectionRefused os_code=Some(12029) ")
             + r"[^（]+ \(os error 12029\)"),
        ]
        if self.servers["dns_isolated"]:
            cases.append(("an unresolvable host", "http://kavrel-download.invalid/GameSetup.zip",
                          "http://kavrel-download.invalid", 4, "None",
                          r"请求下载地址失败：Dns kind=\w+ os_code=Some\(12007\) [^（]+ \(os error 12007\)"))
        else:
            with self.subTest("an unresolvable host"):
                self.skipTest("name lookups are not isolated here: run under tools/with-test-network")

        started = [self.launch(url) for _, url, *_ in cases]
        with concurrent.futures.ThreadPoolExecutor(len(started)) as pool:
            boxes = list(pool.map(lambda s: (s[1].wait_dialog(timeout_ms=90000), s[1].wait(timeout=60)),
                                  started))

        for (what, _, origin, attempts, status, message), (install, launcher), (box, exit_status) in zip(
                cases, started, boxes):
            with self.subTest(what):
                self.assertIsNotNone(box, "no failure box; stderr: %s" % launcher.stderr)
                self.assertEqual(box["caption"], TITLE + " - 下载失败")
                self.assertRegex(box["text"], "^下载失败（已尝试 %d 次）: %s（attempt=%d status=%s downloaded=0 "
                                 "expected=None elapsed_ms=\\d+ origins=\\[%s\\]）$"
                                 % (attempts, message, attempts, re.escape(status), re.escape('"%s"' % origin)))
                self.assertEqual(exit_status, 0, launcher.stderr)
                # One line for each attempt and, between them, the wait the launcher chose.
                lines = [line for line in launcher.stderr.splitlines()
                         if line.startswith(("attempt=", "retry_delay_ms="))]
                self.assertEqual([line.split("=")[0] for line in lines],
                                 ["attempt", "retry_delay_ms"] * (attempts - 1) + ["attempt"], lines)
                waits = [int(line.split("=")[1]) for line in lines if line.startswith("retry_delay_ms=")]
                for base, wait in zip(BASE_WAITS_MS, waits):
                    self.assertTrue(base <= wait < 2 * base, (base, wait))
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])


if __name__ == "__main__":
    e2e.main()
