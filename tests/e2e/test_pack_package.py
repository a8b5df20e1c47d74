"""kavrel-check.exe pack under Wine: the same bytes as tools/pack-package for every fixture folder of
tools/test_pack_package.py and the same refusals; a folder it packed passes the host check and
installs and starts with the real launcher, signed with --key and installed with the key set, its
empty folder included."""
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers
from test_host_check import run_check

TOOLS = os.path.join(e2e.SOURCE_DIR, "tools")
sys.path.insert(0, TOOLS)
import test_pack_package as layout  # noqa: E402

PACK_PACKAGE = os.path.join(TOOLS, "pack-package")


def pack_with_python(folder, out):
    proc = subprocess.run([PACK_PACKAGE, folder, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def pack_with_exe(folder, out, *options):
    return run_check("pack", e2e.win_path(folder), e2e.win_path(out), *options)


class PackPackageTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="kavrel-pack-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_exe_writes_what_the_python_packer_writes(self):
        for n, (what, (tree, _)) in enumerate(layout.FIXTURES.items()):
            with self.subTest(what):
                folder = self.path("fixture%d" % n)
                layout.write_fixture(folder, tree)
                status, out, err = pack_with_exe(folder, self.path("exe%d.zip" % n))
                self.assertEqual(status, 0, out + err)
                status, out, err = pack_with_python(folder, self.path("py%d.zip" % n))
                self.assertEqual(status, 0, out + err)
                self.assertEqual(self.read(self.path("exe%d.zip" % n)), self.read(self.path("py%d.zip" % n)))

    def test_the_exe_refuses_what_the_python_packer_refuses(self):
        cases = [
            ("a link to a file", lambda root: os.symlink("/etc/hostname", os.path.join(root, "sub", "link"))),
            ("a link to a folder", lambda root: os.symlink("/tmp", os.path.join(root, "tmp"))),
            ("names that differ in case", lambda root: layout.touch(root, "sub/Save.dat", "sub/save.DAT")),
            ("a device name", lambda root: layout.touch(root, "sub/com1.txt")),
            ("a name ending in a dot", lambda root: layout.touch(root, "notes.")),
            ("a top-level GameSetup", lambda root: os.mkdir(os.path.join(root, "GameSetup"))),
        ]
        for n, (what, make) in enumerate(cases):
            with self.subTest(what):
                root = self.path("bad%d" % n)
                layout.write_fixture(root, {"ok.txt": b"fine", "sub/ok.txt": b"fine"})
                make(root)
                py_status, py_out, py_err = pack_with_python(root, self.path("py.zip"))
                status, out, err = pack_with_exe(root, self.path("exe.zip"))
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("Error: 无法打包："), err)
                self.assertEqual((status, err), (py_status, py_err))
                self.assertFalse(os.path.exists(self.path("exe.zip")))
                self.assertEqual([name for name in os.listdir(self.dir) if name.endswith(".kavrel-packing")], [])

    def test_a_packed_folder_passes_the_host_check_and_installs(self):
        serving = servers.require(self)
        tree = trees.new_tree()
        folder = self.path("game")
        trees.write_tree(folder, tree)
        os.makedirs(os.path.join(folder, "saves", "empty"))
        status, key_text, err = run_check("keygen", "--out", e2e.win_path(self.path("key.pem")))
        self.assertEqual(status, 0, err)
        for what, options in [("unsigned", ()), ("signed with --key", ("--key", e2e.win_path(self.path("key.pem"))))]:
            with self.subTest(what):
                package = self.path("GameSetup.zip")
                status, out, err = pack_with_exe(folder, package, *options)
                self.assertEqual(status, 0, out + err)
                name = "pack-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
                servers.write_nginx_file(name, self.read(package))
                url = serving["nginx_http"] + "/" + name
                check_args = ("--key", key_text.strip(), url) if options else (url,)
                status, out, err = run_check(*check_args)
                self.assertEqual(status, 0, out + err)
                if options:
                    self.assertIn("kavrel-sig-v2", self.read(package)[-2000:].decode("latin-1"))
                config = e2e.game_config(game_url=url, start_path=trees.START_PATH)
                if options:
                    config["GameInfo"]["package_key"] = key_text.strip()
                install = self.make_install(config)
                run = self.start(install)
                started = install.file("Game", "bin", "args.txt")
                self.assertTrue(e2e.wait_for_file(started, timeout=60), "not started; stderr: %s" % run.stderr)
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)
                self.assertTrue(os.path.isdir(install.file("Game", "saves", "empty")))


if __name__ == "__main__":
    e2e.main()
