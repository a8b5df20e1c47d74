"""The launcher's window under Wine: centred, titled, and closed by Alt+F4 or its close button.

The game is not installed and its package is missing on the server, so the worker reports the
failed download in the "下载失败" box while the window stays up; the window closes under that box,
and the launcher ends with status 0 once the box is dismissed.
"""
import re
import subprocess
import time
import uuid

import kavrel_e2e as e2e
import servers

TITLE = "Kavrel游戏下载器"
# The attempt's diagnostic line, as the failure box carries it.
MISSING_PACKAGE_TEXT = (r"^下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 404（attempt=1 status=Some\(404\) "
                        r"downloaded=0 expected=None elapsed_ms=\d+ origins=\[\"http://127\.0\.0\.1:\d+\"\]）$")


def missing_package_url():
    return servers.endpoints()["nginx_http"] + "/missing-%s/GameSetup.zip" % uuid.uuid4().hex[:8]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def root_size():
    out = run("xwininfo", "-root")
    return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))


class LauncherWindowTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        servers.require(self)
        self.install = self.make_install(e2e.game_config(game_url=missing_package_url(),
                                                         start_path="Demo/Game.exe"))
        self.launcher = self.start(self.install)

    def wait_for_window(self):
        """The X window id of this launcher's main window, once it is mapped."""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            self.assertTrue(self.launcher.running(), "the launcher ended before showing its window")
            for line in run("xdotool", "search", "--pid", str(self.launcher.proc.pid), "--name", ".").split():
                info = run("xwininfo", "-id", line)
                if f'"{TITLE}"' in info and "IsViewable" in info:
                    return line, info
            time.sleep(0.3)
        self.fail("the window did not appear")

    def window_viewable(self, window):
        return "IsViewable" in run("xwininfo", "-id", window)

    def geometry(self, info):
        fields = {name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
                  for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (fields["Absolute upper-left X"], fields["Absolute upper-left Y"], fields["Width"],
                fields["Height"])

    def expect_download_box(self):
        box = self.launcher.wait_dialog(press=False)
        self.assertIsNotNone(box, "no download failure box")
        self.assertEqual(box["caption"], TITLE + " - 下载失败")
        self.assertRegex(box["text"], MISSING_PACKAGE_TEXT)

    def assert_closes_and_ends_with_status_0(self, window):
        deadline = time.monotonic() + 30
        while self.window_viewable(window):
            self.assertLess(time.monotonic(), deadline, "the window did not close")
            time.sleep(0.2)
        # The worker still shows its box; the launcher ends once it is dismissed.
        self.assertIsNotNone(self.launcher.wait_dialog())
        self.assertEqual(self.launcher.wait(timeout=30), 0, self.launcher.stderr)

    def click(self, window, info, logical_x, logical_y):
        """Clicks the window at a point given in its logical pixels, once it is the window there."""
        x, y, width, _ = self.geometry(info)
        scale = width / 720
        target = (str(x + int(logical_x * scale)), str(y + int(logical_y * scale)))
        # Other windows may lie over it (the download failure box, other tests' windows): click only
        # once ours is under the pointer.
        deadline = time.monotonic() + 30
        while True:
            run("xdotool", "mousemove", "--sync", *target)
            under = re.search(r"WINDOW=(\d+)", run("xdotool", "getmouselocation", "--shell"))
            if under and under.group(1) == window:
                break
            self.assertLess(time.monotonic(), deadline, "another window stays over the point")
            run("xdotool", "windowraise", window)
            time.sleep(0.3)
        run("xdotool", "click", "1")

    def test_centred_and_closed_by_alt_f4(self):
        window, info = self.wait_for_window()
        x, y, width, height = self.geometry(info)
        self.assertEqual((width, height), (720, 496))
        # Without a window manager the work area is the whole screen.
        screen_w, screen_h = root_size()
        self.assertEqual((x, y), ((screen_w - width) // 2, (screen_h - height) // 2))
        self.expect_download_box()
        # The box takes the foreground when it comes after the window: the user clicks the window
        # back first (on the bottom bar, where a click does nothing else). Without a window manager
        # the X focus alone does not give Wine's foreground back to the window.
        self.click(window, info, 360, 470)
        run("xdotool", "windowfocus", "--sync", window)
        run("xdotool", "key", "alt+F4")
        self.assert_closes_and_ends_with_status_0(window)

    def test_closed_by_its_close_button(self):
        window, info = self.wait_for_window()
        self.expect_download_box()
        self.click(window, info, 689, 27)
        self.assert_closes_and_ends_with_status_0(window)


if __name__ == "__main__":
    e2e.main()
