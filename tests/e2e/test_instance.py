"""One copy per installation: a second start finds the running copy, brings its window to the
front and ends silently; the lock file is gone after every end."""
import json
import os
import socket
import subprocess
import time

import kavrel_e2e as e2e

DIALOG_CLASS = "#32770"


def stalled_server():
    """A listening socket that never answers: the download waits, the window stays up."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    return server


def other_case(path):
    """The same folder spelt in other letters. Wine looks names up regardless of case on its Z:
    drive too, so no drive mapping or link is needed."""
    return path.swapcase()


def shown(install):
    """(windows, message boxes) of the install folder's processes visible now."""
    _, out = e2e.driver("list", install.win_path)
    seen = [json.loads(line) for line in out.splitlines() if line.strip()]
    boxes = sum(1 for w in seen if w["class"] == DIALOG_CLASS)
    return len(seen) - boxes, boxes


class InstanceTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self._holders = []

    def tearDown(self):
        for holder in self._holders:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        super().tearDown()

    def work_dir(self, install):
        return install.file(".kavrelgame-work")

    def lock_file(self, install):
        return install.file(".kavrelgame-work", ".instance.lock")

    def assert_lock_released(self, install):
        self.assertFalse(os.path.exists(self.lock_file(install)), "the lock file is left behind")
        self.assertFalse(os.path.exists(self.work_dir(install)), "the empty work folder is left behind")

    def start_with_window(self, install):
        server = stalled_server()
        self.addCleanup(server.close)
        install.write_config(e2e.game_config(
            game_url="http://127.0.0.1:%d/GameSetup.zip" % server.getsockname()[1]))
        run = self.start(install)
        self.assertIsNotNone(run.wait_window(), "the first copy shows no window")
        # A build without the download fails at once and keeps its failure box open beside the
        # window; let it appear before anything is counted.
        run.wait_dialog(timeout_ms=3000, press=False)
        return run

    def main_window(self, run):
        [window] = [w for w in run.windows() if w["class"] != DIALOG_CLASS]
        return window

    def close_window(self, run):
        """Closes the running copy's window and waits for its end. The shutdown waits for the
        worker, so a failure box the worker keeps open is dismissed too."""
        self.assertEqual(run.send("close"), 0)
        run.wait_dialog(timeout_ms=1000)
        self.assertEqual(run.wait(), 0)

    def start_with_dialog(self, install):
        """A copy without configuration: it holds the lock while its startup dialog is open."""
        run = self.start(install)
        self.assertIsNotNone(run.wait_dialog(press=False), "the first copy shows no startup dialog")
        return run

    def run_second(self, install, timeout, exe=None):
        """Starts another copy and watches the folder until it ends; asserts that it ended with
        status 0 and showed no window and no message box."""
        before = shown(install)
        second = self.start(install, exe=exe)
        most = before
        deadline = time.monotonic() + timeout
        while second.running() and time.monotonic() < deadline:
            now = shown(install)
            most = (max(most[0], now[0]), max(most[1], now[1]))
        self.assertEqual(second.wait(timeout=max(1, deadline - time.monotonic())), 0)
        self.assertEqual(second.stderr, "")
        self.assertEqual(most, before, "the second copy showed a window or a message box")

    def test_second_start_restores_the_running_window(self):
        for exe in (None, "other case"):
            with self.subTest(exe=exe):
                install = self.make_install()
                first = self.start_with_window(install)
                self.assertEqual(first.send("minimize"), 0)
                self.assertTrue(self.main_window(first)["iconic"])

                # Loose bound: the window is found at the first search, but Wine starts slowly.
                self.run_second(install, timeout=10,
                                exe=exe and other_case(e2e.win_path(install.exe)))
                self.assertFalse(self.main_window(first)["iconic"], "the running window was not restored")

                self.close_window(first)
                self.assert_lock_released(install)

    def test_second_start_during_startup_dialog_ends_after_its_search(self):
        install = self.make_install()
        first = self.start_with_dialog(install)
        for exe in (None, other_case(e2e.win_path(install.exe))):
            with self.subTest(exe=exe):
                self.run_second(install, timeout=20, exe=exe)

        self.assertIsNotNone(first.wait_dialog(timeout_ms=5000))
        self.assertEqual(first.wait(), 0)
        self.assert_lock_released(install)

    def test_lock_file_of_a_killed_copy_does_not_stop_the_next_start(self):
        install = self.make_install()
        first = self.start_with_dialog(install)
        first.kill()
        first.wait()
        self.assertTrue(os.path.exists(self.lock_file(install)))

        second = self.start(install)
        self.assertIsNotNone(second.wait_dialog(), "the next start did not get past the lock")
        self.assertEqual(second.wait(), 0)
        self.assert_lock_released(install)

    def test_lock_file_held_by_another_program(self):
        install = self.make_install()  # no configuration: a start that got the lock would show a dialog
        os.makedirs(self.work_dir(install))
        holder = subprocess.Popen(["wine", e2e.helper("hold_file"), e2e.win_path(self.lock_file(install))],
                                  env=e2e.wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self._holders.append(holder)
        self.assertEqual(holder.stdout.readline().strip(), b"held")

        self.run_second(install, timeout=20)
        # The launcher never held the file, so it leaves it alone.
        self.assertTrue(os.path.exists(self.lock_file(install)))

        holder.communicate(b"\n", timeout=30)
        self.assertEqual(holder.returncode, 0)

    def test_installations_in_different_folders_run_side_by_side(self):
        one = self.make_install(name="one")
        two = self.make_install(name="two")
        os.makedirs(self.work_dir(two))
        with open(os.path.join(self.work_dir(two), "notes.txt"), "w") as f:
            f.write("not the launcher's")

        runs = [self.start_with_dialog(one), self.start_with_dialog(two)]
        # The newest box is the active one, and only the active box takes the driver's press.
        for run in reversed(runs):
            self.assertIsNotNone(run.wait_dialog(timeout_ms=5000))
            self.assertEqual(run.wait(), 0)
        self.assert_lock_released(one)
        self.assertFalse(os.path.exists(self.lock_file(two)))
        self.assertTrue(os.path.exists(os.path.join(self.work_dir(two), "notes.txt")))


if __name__ == "__main__":
    e2e.main()
