"""What a run leaves in the user's temporary folder: the download cache folder and its parent go
when nothing is left in them, and stay when something is."""
import glob
import os
import shutil

import kavrel_e2e as e2e


def temp_dir():
    prefix = e2e.wine_env()["WINEPREFIX"]
    found = [d for d in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp"))
             if os.sep + "Public" + os.sep not in d]
    assert len(found) == 1, found
    return found[0]


class CacheCleanupTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.parent = os.path.join(temp_dir(), "kavrelgame")
        self.cache = os.path.join(self.parent, "downloader")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.parent, ignore_errors=True)

    def run_to_the_end(self, while_open=None):
        run = self.start(self.make_install(e2e.game_config()))
        self.assertIsNotNone(run.wait_window(), "the window did not appear")
        self.assertIsNotNone(run.wait_dialog(press=False))  # the worker's download failure box
        if while_open:
            while_open()
        self.assertEqual(run.send("close"), 0)
        self.assertIsNotNone(run.wait_dialog())
        self.assertEqual(run.wait(), 0)

    def test_empty_cache_folder_and_its_parent_are_removed(self):
        os.makedirs(self.cache, exist_ok=True)
        self.run_to_the_end()
        self.assertFalse(os.path.exists(self.parent))

    def test_empty_parent_goes_even_when_the_cache_folder_is_already_gone(self):
        self.run_to_the_end(while_open=lambda: os.rmdir(self.cache))
        self.assertFalse(os.path.exists(self.parent))

    def test_cache_folder_that_holds_files_stays(self):
        os.makedirs(self.cache, exist_ok=True)
        kept = os.path.join(self.cache, "other-copy.bin")
        with open(kept, "wb") as f:
            f.write(b"x")
        self.run_to_the_end()
        self.assertTrue(os.path.exists(kept))


if __name__ == "__main__":
    e2e.main()
