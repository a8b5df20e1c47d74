"""The installation end to end: the package downloaded from nginx, extracted, swapped into Game and
the game started with the launcher's arguments, the window staying up through a close while the
package is installed; and installation failures shown in the download failure box, leaving the
installed game as it was."""
import glob
import os
import struct
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
ARGS = ["-windowed", "存档 目录\\", "dlldir=C:\\Game Data"]
UTF8 = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
# Entries of the package installed while the window is closed: some seconds of extraction.
MANY_ENTRIES = 4000
CLOSE_BUTTON = (689, 27)  # client pixels at 100 %


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def with_machine(image, machine):
    """The PE image with another COFF Machine field."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE image"
    return image[:pe + 4] + struct.pack("<H", machine) + image[pe + 6:]


class InstallTest(e2e.LauncherTestCase):
    def serve(self, data):
        name = "install-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return servers.endpoints()["nginx_http"] + "/" + name

    def install_with(self, data, old=None):
        install = self.make_install(e2e.game_config(game_url=self.serve(data), start_path=trees.START_PATH))
        if old is not None:
            trees.write_tree(install.file("Game"), old)
        return install

    def assert_installed_and_started(self, install, run, tree=None):
        args_file = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(args_file, timeout=30), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        with open(args_file, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), ARGS)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree or trees.new_tree())
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])
        self.assertFalse(os.path.exists(install.file(".kavrelgame-work")), "the empty work folder stays")

    def test_first_installation(self):
        install = self.install_with(trees.package(trees.new_tree()))
        # The trace says when the window presented the installation's stage (full bar, installing
        # text): a package this small is installed a few milliseconds after its last byte.
        run = self.start(install, ARGS, env=dict(UTF8, KAVREL_TRACE_STARTUP="1"))
        self.assert_installed_and_started(install, run)
        self.assertTrue(any(line.startswith("startup: installing-shown ") for line in run.stderr.splitlines()),
                        "the installation's stage was never on screen: %s" % run.stderr)

    def test_update_over_an_installed_game_without_its_start_file(self):
        # The package keeps its files in a top-level GameSetup folder; the old files go.
        install = self.install_with(trees.package(trees.new_tree(), top_folder="GameSetup"), old=trees.old_tree())
        run = self.start(install, ARGS, env=UTF8)
        self.assert_installed_and_started(install, run)

    def test_closing_the_window_while_the_package_is_installed_is_refused(self):
        # Many small entries: the extraction lasts long enough under Wine to be looked at.
        tree = trees.new_tree()
        for i in range(MANY_ENTRIES):
            tree["data/many/%05d.txt" % i] = b"entry %d\n" % i
        package = trees.package(tree)
        # Both roads to closing: the window's close button and the system's request (WM_CLOSE).
        roads = [("the close button", lambda run: run.click(*CLOSE_BUTTON)),
                 ("the system's close request", lambda run: run.send("close"))]
        for road, close in roads:
            with self.subTest(road):
                install = self.install_with(package, old=trees.old_tree())
                run = self.start(install, ARGS, env=UTF8)
                staging = install.file(".kavrelgame-work", ".kavrelgame-install-*")
                # The extraction begins during the download, while closing is still allowed; the
                # installation, which refuses it, begins a moment after the package is published.
                published = os.path.join(trees.cache_dir(PREFIX), ".kavrelgame-download-*", "GameSetup.zip")
                deadline = time.monotonic() + 60
                while not glob.glob(published):
                    self.assertLess(time.monotonic(), deadline, "the installation did not begin; stderr: %s" % run.stderr)
                    self.assertTrue(run.running(), "the launcher ended before installing")
                    time.sleep(0.02)
                self.assertEqual(close(run), 0, "no window to close")
                # Looked at until the installation ends: a look that began and ended with the
                # staging folder in place saw the window while closing was refused.
                looks = 0
                while True:
                    installing = bool(glob.glob(staging))
                    shown = run.windows()
                    if not (installing and glob.glob(staging)):
                        break
                    looks += 1
                    self.assertEqual(len(shown), 1, "the window went during the installation: %r" % shown)
                self.assert_installed_and_started(install, run, tree)
                self.assertGreater(looks, 0, "the installation ended before the window was looked at: "
                                             "the package needs more entries")

    def test_installation_failures_leave_the_installed_game_as_it_was(self):
        without_start = dict(trees.new_tree())
        del without_start[trees.START_PATH]
        # The start file checked before the swap: the test game marked as an x64 image, and a file
        # longer than a DOS header that is no program at all.
        x64_start = dict(trees.new_tree())
        x64_start[trees.START_PATH] = with_machine(x64_start[trees.START_PATH], 0x8664)
        text_start = dict(trees.new_tree())
        text_start[trees.START_PATH] = b"not a program, only text standing where the game should be\n" * 4
        cases = [
            ("an unsafe entry", trees.package(trees.new_tree(), extra=[("../evil.dll", b"evil")]),
             "游戏 ZIP 包含不安全路径：../evil.dll"),
            ("no start file in the package", trees.package(without_start),
             "游戏 ZIP 中未找到启动文件：" + trees.START_PATH),
            ("an x64 start file", trees.package(x64_start),
             "游戏启动文件位数不匹配：%s 为 x64，下载器为 x86" % trees.START_PATH),
            ("a start file that is not a program", trees.package(text_start),
             "游戏启动文件不是有效的 PE 程序：" + trees.START_PATH),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                install = self.install_with(data, old=trees.old_tree())
                run = self.start(install)
                dialog = run.wait_dialog()
                self.assertIsNotNone(dialog, "no failure box; stderr: %s" % run.stderr)
                self.assertEqual(dialog, {"caption": "Kavrel游戏下载器 - 下载失败", "text": message})
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(install.path), "evil.dll")))


if __name__ == "__main__":
    e2e.main()
