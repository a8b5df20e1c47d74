"""An installed game is checked and started with the launcher's own arguments; a start file that
is not an x86 image, or not a file at all, ends in the download failure dialog."""
import os
import shutil
import struct
import uuid

import kavrel_e2e as e2e
import servers

TEST_GAME = e2e.helper("test_game")
SW_SHOW = 5  # the show command the game is always started with
# Non-ASCII arguments reach Wine through the Unix command line, which must be UTF-8 for that.
UTF8 = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}


def install_game(install, start_path="game.exe", machine=None):
    """Copies the test game to Game/start_path; with `machine`, its COFF Machine field patched."""
    target = install.file("Game", *start_path.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(TEST_GAME, target)
    if machine is not None:
        with open(target, "r+b") as f:
            f.seek(0x3C)
            pe = struct.unpack("<I", f.read(4))[0]
            f.seek(pe)
            assert f.read(4) == b"PE\0\0"
            f.write(struct.pack("<H", machine))
    return target


class LaunchTest(e2e.LauncherTestCase):
    def run_game(self, args, start_path="game.exe"):
        """Starts the launcher of a fresh install with `args`; the list the game received. The game
        must have been started shown, with SW_SHOW."""
        install = self.make_install(e2e.game_config(start_path=start_path))
        game = install_game(install, start_path)
        run = self.start(install, args, env=UTF8)
        listing = os.path.join(os.path.dirname(game), "args.txt")
        self.assertTrue(e2e.wait_for_file(listing), "the game was not started; stderr: %s" % run.stderr)
        # No dialog stands in the way: the window closes by itself and the launcher ends normally.
        self.assertEqual(run.wait(), 0, run.stderr)
        with open(os.path.join(os.path.dirname(game), "show.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "show=%d\n" % SW_SHOW)
        with open(listing, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_game_receives_the_launcher_arguments(self):
        args = [
            "-windowed",
            "C:\\My Games",
            "C:\\My Games\\",
            "a\"b",
            "\"quoted\"",
            "",
            "dlldir=C:\\Game Data\\bin",
            "dlldir=C:\\Game Data\\bin\\",
            "dlldir=C:\\bin",
            "dlldir=",
            "dlldir=\"",
            "dlldir=\"C:\\bin",
            "Dlldir=x y",
            "存档 目录\\",
            "🎮",
        ]
        self.assertEqual(self.run_game(args, start_path="bin/游戏 game.exe"), args)

    def test_without_arguments_the_game_gets_none(self):
        self.assertEqual(self.run_game([]), [])

    def test_dlldir_value_in_its_own_quotes_arrives_unquoted(self):
        self.assertEqual(self.run_game(["dlldir=\"C:\\Game Data\"", "dlldir=\"\""]),
                         ["dlldir=C:\\Game Data", "dlldir="])

    def test_start_file_of_another_machine_is_refused(self):
        for machine, name in ((0x8664, "x64"), (0xAA64, "未知架构 0xAA64"), (0x1C0, "未知架构 0x01C0")):
            with self.subTest(machine=hex(machine)):
                install = self.make_install(e2e.game_config(start_path="bin/game.exe"))
                game = install_game(install, "bin/game.exe", machine)
                run = self.start(install)
                dialog = run.wait_dialog()
                self.assertIsNotNone(dialog, "no message box appeared")
                self.assertEqual(dialog["caption"], "Kavrel游戏下载器 - 下载失败")
                self.assertEqual(dialog["text"], "游戏启动文件位数不匹配：bin/game.exe 为 %s，下载器为 x86" % name)
                self.assertEqual(run.wait(), 0, run.stderr)
                # Reported, not replaced and not started.
                self.assertTrue(os.path.isfile(game))
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(game), "args.txt")))

    def test_directory_at_the_start_path_takes_the_download_path(self):
        servers.require(self)
        url = servers.endpoints()["nginx_http"] + "/missing-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        install = self.make_install(e2e.game_config(game_url=url))
        os.makedirs(install.file("Game", "game.exe"))
        run = self.start(install)
        dialog = run.wait_dialog(timeout_ms=90000)
        self.assertIsNotNone(dialog, "no message box appeared")
        self.assertEqual(dialog["caption"], "Kavrel游戏下载器 - 下载失败")
        # The package is missing on the server: the download failure, not a launch, is what shows.
        self.assertRegex(dialog["text"], r"^下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 404（attempt=1 ")
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertTrue(os.path.isdir(install.file("Game", "game.exe")))


if __name__ == "__main__":
    e2e.main()
