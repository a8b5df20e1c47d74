"""Updates on the machines players have: Unix links in the old game to files and folders kept
elsewhere (as Linux players' tools make them) are never followed, and files that another program
holds for a moment (as Windows' scanners do) are waited for, end to end with the real launcher.
"""
import glob
import os
import shutil
import subprocess
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PAUSING = e2e.helper("launcher_pauses")
PREFIX = None
LINK_LEFT = "未删除链接，以免删除其指向的文件："


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def snapshot(root):
    """Every file under `root` with its bytes, links not followed (there are none out there)."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


class PausedRun(e2e.Run):
    """The test build, stopped at a named step until the test lets it go on."""

    def __init__(self, install, step, env=None):
        self.resume_file = install.file("resume-%s" % uuid.uuid4().hex[:8])
        shutil.copyfile(PAUSING, install.exe)  # the install folder is where it looks for its files
        super().__init__(install, env=dict(env or {}, KAVREL_TEST_PAUSE_AT=step,
                                           KAVREL_TEST_RESUME_WHEN=e2e.win_path(self.resume_file)))
        self.reader = e2e.StderrLines(self.proc.stderr)
        self.lines = self.reader.lines
        self.paused = self.reader.paused

    @property
    def stderr(self):
        return "\n".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(10)

    def resume(self):
        open(self.resume_file, "wb").close()

    def wait(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the launcher did not end within %s s; stderr: %r" % (timeout, self.lines))
        self.reader.join(10)
        return self.proc.returncode


class Holder:
    """hold_file on a path of the install folder: a file without sharing, a folder without sharing
    its deletion, for `ms` milliseconds."""

    def __init__(self, path, ms):
        self.proc = subprocess.Popen(["wine", e2e.helper("hold_file"), e2e.win_path(path), str(ms)],
                                     env=e2e.wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode("ascii", "replace").strip()
        if line != "held":
            self.end()
            raise AssertionError("hold_file could not hold %s: %r" % (path, line))

    def end(self):
        if self.proc.poll() is None:
            try:
                self.proc.communicate(b"\n", timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PlayersFilesTest(e2e.LauncherTestCase):
    def install_update(self, old=True):
        name = "players-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, trees.package(trees.new_tree()))
        install = self.make_install(e2e.game_config(game_url=servers.endpoints()["nginx_http"] + "/" + name,
                                                    start_path=trees.START_PATH))
        if old:
            trees.write_tree(install.file("Game"), trees.old_tree())
        return install

    def outside(self, install):
        """The player's own files, beside the install folder, not in it."""
        root = os.path.join(install.root, "elsewhere")
        trees.write_tree(root, {"save1.dat": b"my save\n", "mods/mod.txt": b"my mod\n"})
        return root

    def assert_started_with_the_new_game(self, install, run):
        self.assertTrue(e2e.wait_for_file(install.file("Game", "bin", "args.txt"), timeout=60),
                        "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), trees.new_tree())

    def assert_nothing_unlocked(self, install):
        for folder in trees.temp_dirs(install, PREFIX):
            self.assertTrue(os.path.exists(os.path.join(folder, ".kavrelgame.lock")),
                            "left without its lock: %s %r" % (folder, os.listdir(folder)))

    def test_links_in_the_old_game_leave_their_targets_as_they_were(self):
        install = self.install_update()
        outside = self.outside(install)
        before = snapshot(outside)
        os.symlink(os.path.join(outside, "save1.dat"), install.file("Game", "data", "save1.dat"))
        os.symlink(os.path.join(outside, "mods"), install.file("Game", "data", "mods"))

        run = self.start(install)
        self.assert_started_with_the_new_game(install, run)
        self.assertEqual(snapshot(outside), before)
        # Wine cannot remove a Unix link without its target: the links stay in the old game's
        # remains, which keep their lock, and the line says so.
        self.assertIn(LINK_LEFT, run.stderr)
        self.assert_nothing_unlocked(install)
        left = glob.glob(install.file(".kavrelgame-work", ".kavrelgame-install-*", "PreviousGame", "data", "*"))
        self.assertEqual(sorted(os.path.basename(p) for p in left), ["mods", "save1.dat"])
        self.assertTrue(all(os.path.islink(p) for p in left))

        # The next start recovers what it can and still leaves the player's files alone.
        again = self.start(install)
        self.assertTrue(e2e.wait_for_file(install.file("Game", "bin", "args.txt")), again.stderr)
        self.assertEqual(again.wait(), 0, again.stderr)
        self.assertEqual(snapshot(outside), before)
        self.assert_nothing_unlocked(install)

    def test_a_game_folder_that_is_a_link_is_not_swapped(self):
        install = self.install_update(old=False)
        moved = os.path.join(install.root, "other-disk", "Game")
        trees.write_tree(moved, trees.old_tree())
        os.symlink(moved, install.file("Game"))

        run = self.start(install)
        dialog = run.wait_dialog()
        self.assertEqual(dialog, {"caption": "Kavrel游戏下载器 - 下载失败",
                                  "text": "游戏目录是指向其他位置的链接，为免改动那里的文件，未更新游戏："
                                          + e2e.win_path(install.file("Game"))}, run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertTrue(os.path.islink(install.file("Game")))
        self.assertEqual(trees.read_tree(moved), trees.old_tree())
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_file_or_folder_held_for_a_moment_across_the_swap(self):
        # Under Wine a held folder stops its rename, a held file inside it only its deletion: the
        # park waits for the one, the release of the old game for the other.
        for what, held in [("the Game folder", ()), ("a file of the old game", ("data", "common.txt"))]:
            with self.subTest(what):
                install = self.install_update()
                run = PausedRun(install, "publish.before_park")
                self._runs.append(run)
                self.assertTrue(run.paused.wait(60), "no pause before the swap; stderr: %r" % run.lines)
                holder = Holder(install.file("Game", *held), 1000)
                try:
                    run.resume()
                    self.assert_started_with_the_new_game(install, run)
                finally:
                    holder.end()
                self.assertEqual(trees.temp_dirs(install, PREFIX), [], run.stderr)

    def test_a_game_folder_held_for_good_fails_as_before(self):
        install = self.install_update()
        holder = Holder(install.file("Game"), 120000)
        try:
            run = self.start(install)
            dialog = run.wait_dialog()
            self.assertIsNotNone(dialog, "no failure box")
            self.assertEqual(dialog["caption"], "Kavrel游戏下载器 - 下载失败")
            self.assertTrue(dialog["text"].startswith("暂存旧游戏目录失败：" + e2e.win_path(install.file("Game"))),
                            dialog["text"])
            self.assertEqual(run.wait(), 0, run.stderr)
        finally:
            holder.end()
        self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])


if __name__ == "__main__":
    e2e.main()
