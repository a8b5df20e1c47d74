"""The package extracted while it downloads, with the real launcher under Wine against the fault
server: the server holds back the last of the package in file order until the launcher's staging
folder holds the package's first file, which only an extraction that follows the download can
have written; and when the download then starts over, what that extraction made is dropped and the
package, downloaded again, is installed whole."""
import glob
import os
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
MiB = 1024 * 1024
# Incompressible data in the packs: the package comes in four pieces of about 3 MiB.
BIG = 12 * MiB


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def piece_size(total, parts=4):
    """The launcher's piece for a package followed as it arrives: at least 4 MiB or 1/128 of the
    package to the nearest MiB, but no more than its share of one connection."""
    share = (total // 128 + MiB // 2) // MiB * MiB
    return max(min(max(4 * MiB, share), -(-total // parts)), 1)


class ExtractionAlongsideTest(e2e.LauncherTestCase):
    def serve_held(self, package, then=None, again=None):
        """The package from the fault server with ranges; the piece that comes last in file order
        waits until the test writes the release file, goes on with the step keys `then` and, asked
        for again 100,000 bytes in, is answered with the keys `again`."""
        self.name = "alongside-%s" % uuid.uuid4().hex[:8]
        servers.write_fault_file(self.name + ".zip", package)
        total, piece = len(package), piece_size(len(package))
        # The file's last piece (the directory) comes first, then the others from the start: the
        # (short) one before the last piece comes last.
        rest = total - min(piece, total)
        last_in_order = (rest - 1) // piece * piece
        self.assertGreater(last_in_order, 0, "the package is too small for three pieces")
        hold = {"from": last_in_order, "until_file": self.name + ".go"}
        if then:
            hold["then"] = then
        step = {"body_file": self.name + ".zip", "ranges": True, "keep_alive": True,
                "headers": [["ETag", '"alongside-1"']], "hold": hold}
        if again:
            step["fault"] = {"from": last_in_order + 100000, "then": again}
        servers.write_script(self.name, step)
        return servers.fault_url(self.name, "/GameSetup.zip")

    def release_once_extracted(self, install, run, tree):
        """Waits until the staging folder holds the package's first file whole, then lets the held
        piece come."""
        first = trees.START_PATH
        pattern = install.file(".kavrelgame-work", ".kavrelgame-install-*", "Game", *first.split("/"))

        def extracted():
            for path in glob.glob(pattern):
                try:
                    if os.path.getsize(path) == len(tree[first]):
                        return True
                except OSError:
                    pass
            return False

        deadline = time.monotonic() + 60
        while not extracted():
            self.assertTrue(run.running() and time.monotonic() < deadline,
                            "no file was extracted while the download was held back")
            time.sleep(0.05)
        servers.write_fault_file(self.name + ".go", b"")

    def assert_installed(self, install, run, tree):
        args_file = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(args_file, timeout=60), "the game was not started")
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def install_held(self, then=None, again=None):
        """The package with a big tree from the held server, installed once its first file is out:
        the launcher's standard error."""
        tree = trees.new_tree(big=BIG)
        url = self.serve_held(trees.package(tree), then=then, again=again)
        install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH))
        run = self.start(install)
        self.release_once_extracted(install, run, tree)
        self.assert_installed(install, run, tree)
        return run.stderr

    def test_the_package_is_extracted_while_it_arrives(self):
        stderr = self.install_held()
        self.assertIn("extraction=alongside", stderr)
        self.assertIn("parallel_parts=4", stderr)

    def test_what_was_extracted_before_the_download_started_over_is_dropped(self):
        # The held piece is cut once released, and the rest of it, asked for again, comes from
        # another file (another ETag, so the If-Range brings the whole file): the download falls
        # back to one connection and starts over, so the bytes the extraction read may no longer be
        # the package's.
        stderr = self.install_held(then={"close_after": 100000}, again={"headers": [["ETag", '"alongside-2"']]})
        self.assertIn("回退到单连接", stderr)
        self.assertIn("extraction=after_download", stderr)


if __name__ == "__main__":
    e2e.main()
