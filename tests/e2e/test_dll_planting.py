"""A DLL planted beside launcher.exe under the name of a system library never runs.

Wine is told to prefer a DLL of that name found on the search path (`name=n,b`), as Windows does for
every library that is not a KnownDLL. The planted DLL writes a marker named after itself when it is
loaded; each name runs in its own install folder, all at once, through the installed-game path (the
window is shown, the start file is checked and the game is started through the shell).
"""
import os
import shutil
import tempfile
import threading

import kavrel_e2e as e2e
from test_launch import install_game

PLANTED = os.path.join(e2e.HELPERS, "planted.dll")
NAMES = ["gdiplus", "oleacc", "winhttp", "version", "uxtheme", "windowscodecs", "propsys", "dwmapi",
         "crypt32", "bcrypt", "secur32", "wintrust"]


class DllPlantingTest(e2e.LauncherTestCase):
    def run_with_planted(self, name, markers, outcome):
        """One launcher run with NAME.dll beside it; stores (launched, status, stderr) in outcome."""
        install = self.make_install(e2e.game_config())
        game = install_game(install)
        shutil.copyfile(PLANTED, install.file(name + ".dll"))
        overrides = os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml=") + ";%s=n,b" % name
        run = self.start(install, env={"WINEDLLOVERRIDES": overrides,
                                       "KAVREL_PLANTED_MARKERS": e2e.win_path(markers)})
        launched = e2e.wait_for_file(os.path.join(os.path.dirname(game), "args.txt"), timeout=120)
        try:
            status = run.wait(timeout=60)
        except AssertionError as e:
            status = str(e)
        outcome[name] = (launched, status, run.stderr)

    def test_no_planted_dll_is_loaded(self):
        markers = tempfile.mkdtemp(prefix="kavrel-planted-")
        self.addCleanup(shutil.rmtree, markers, True)
        outcome = {}
        threads = [threading.Thread(target=self.run_with_planted, args=(name, markers, outcome))
                   for name in NAMES]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(os.listdir(markers)), [], "planted DLLs were loaded")
        for name in NAMES:
            with self.subTest(dll=name):
                launched, status, stderr = outcome[name]
                self.assertTrue(launched, "the game was not started; stderr: %s" % stderr)
                self.assertEqual(status, 0, stderr)


if __name__ == "__main__":
    e2e.main()
