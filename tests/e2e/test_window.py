"""The launcher's window under Wine: centred, titled, and closed by Alt+F4 or its close button."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

TITLE = "Kavrel游戏下载器"
SOURCE_DIR = os.environ.get("KAVREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KAVREL_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "win32"))
CONFIG = '{"GameInfo": {"game_id": "window-test", "game_url": "http://127.0.0.1:9/GameSetup.zip", ' \
         '"start_path": "Demo/Game.exe"}}'


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(SOURCE_DIR, "build", "wineprefix"))
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env.setdefault("WINEARCH", "win32")
    return env


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def root_size():
    out = run("xwininfo", "-root")
    return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))


class LauncherWindowTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kavrel-window-")
        os.makedirs(os.path.join(self.folder, "config"))
        shutil.copy(os.path.join(BUILD_DIR, "launcher.exe"), self.folder)
        with open(os.path.join(self.folder, "config", "config.json"), "w", encoding="utf-8") as f:
            f.write(CONFIG)
        self.process = subprocess.Popen(["wine", "launcher.exe"], cwd=self.folder, env=wine_env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def tearDown(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def wait_for_window(self):
        """The X window id of this launcher's main window, once it is mapped."""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            self.assertIsNone(self.process.poll(), "the launcher ended before showing its window")
            for line in run("xdotool", "search", "--pid", str(self.process.pid), "--name", ".").split():
                info = run("xwininfo", "-id", line)
                if f'"{TITLE} - ' in info:
                    self.fail("a startup failure dialog is shown instead of the window")
                if f'"{TITLE}"' in info and "IsViewable" in info:
                    return line, info
            time.sleep(0.3)
        self.fail("the window did not appear")

    def geometry(self, info):
        fields = {name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
                  for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (fields["Absolute upper-left X"], fields["Absolute upper-left Y"], fields["Width"],
                fields["Height"])

    def assert_ends_with_status_0(self):
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after the window was closed")
        self.assertEqual(status, 0, self.process.stderr.read().decode("utf-8", "replace"))

    def test_centred_and_closed_by_alt_f4(self):
        window, info = self.wait_for_window()
        x, y, width, height = self.geometry(info)
        self.assertEqual((width, height), (720, 496))
        # Without a window manager the work area is the whole screen.
        screen_w, screen_h = root_size()
        self.assertEqual((x, y), ((screen_w - width) // 2, (screen_h - height) // 2))
        run("xdotool", "windowfocus", "--sync", window)
        run("xdotool", "key", "alt+F4")
        self.assert_ends_with_status_0()

    def test_closed_by_its_close_button(self):
        window, info = self.wait_for_window()
        x, y, width, _ = self.geometry(info)
        scale = width / 720
        target = (str(x + int(689 * scale)), str(y + int(27 * scale)))
        # Other tests may show windows on the same display: click only once ours is under the pointer.
        deadline = time.monotonic() + 30
        while True:
            run("xdotool", "mousemove", "--sync", *target)
            under = re.search(r"WINDOW=(\d+)", run("xdotool", "getmouselocation", "--shell"))
            if under and under.group(1) == window:
                break
            self.assertLess(time.monotonic(), deadline, "another window stays over the close button")
            run("xdotool", "windowraise", window)
            time.sleep(0.3)
        run("xdotool", "click", "1")
        self.assert_ends_with_status_0()

if __name__ == "__main__":
    unittest.main()
