"""A repair from nginx with the real launcher: the start file (and whatever else) missing from an
installed game, the package's tail asked for first, then only the records of the entries whose file
is not in Game as the package has it; the rest is kept from the old Game. Each ends with Game equal,
byte for byte, to a full installation of the package, the game started, and nginx's log showing the
probe, the tail and ranges that hold the missing entries and nothing far beyond them. A server that
cannot serve ranges (none, or a 200 for a range) gives the whole package, saying why."""
import io
import os
import re
import shutil
import tempfile
import uuid
import zipfile

import game_trees as trees
import kavrel_e2e as e2e
import package_signing as signing
import servers

PREFIX = None
MiB = 1024 * 1024
PACKS = 8
# The launcher joins ranges less than this apart; the slack each fetched range may carry.
JOIN_GAP = 64 * 1024
START = trees.START_PATH


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def package_tree():
    """The test game, a few small files and PACKS incompressible files of 1 MiB: big enough for
    ranges over four connections, the start file first in the package."""
    tree = trees.new_tree()
    for i in range(PACKS):
        tree["data/packs/pack%d.bin" % i] = trees._pseudo_random("repair pack %d" % i, MiB)
    return tree


def records(package, top_folder=None):
    """{installed path: (start, end)} of every file entry's record: its local header up to the
    next record or the central directory."""
    with zipfile.ZipFile(io.BytesIO(package)) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        directory = z.start_dir
    out = {}
    for k, info in enumerate(infos):
        end = infos[k + 1].header_offset if k + 1 < len(infos) else directory
        name = info.filename
        if top_folder:
            name = name[len(top_folder) + 1:]
        if not info.is_dir():
            out[name] = (info.header_offset, end)
    return out


def parse_range(header):
    start, end = re.fullmatch(r"bytes=(\d+)-(\d+)", header).groups()
    return int(start), int(end) + 1


def covered(ranges, start, end):
    """Whether the union of `ranges` holds every byte of [start, end)."""
    at = start
    for a, b in sorted(ranges):
        if a > at:
            break
        at = max(at, b)
    return at >= end


class RepairTest(e2e.LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = package_tree()
        cls.package = trees.package(cls.tree)
        cls.lifted_package = trees.package(cls.tree, top_folder="GameSetup")

    def serve(self, data):
        name = "repair-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return name, servers.endpoints()["nginx_http"] + "/" + name

    def install(self, url, old, key_text=None):
        config = e2e.game_config(game_url=url, start_path=START)
        if key_text:
            config["GameInfo"]["package_key"] = key_text
        install = self.make_install(config)
        trees.write_tree(install.file("Game"), old)
        return install

    def assert_installed(self, install, run, remains=False):
        started = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(started, timeout=60), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        game = trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES)
        self.assertEqual(sorted(game), sorted(self.tree))
        for name, data in self.tree.items():
            self.assertTrue(game[name] == data, "%s differs from the package's" % name)
        if not remains:
            self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_repair_fetches_only_what_the_installed_game_lacks(self):
        tree = self.tree
        without_start = {k: v for k, v in tree.items() if k != START}

        def without(*names):
            return {k: v for k, v in without_start.items() if k not in names}

        def changed(name, data):
            return dict(without_start, **{name: data})

        flipped = bytearray(tree["data/packs/pack4.bin"])
        flipped[1000] ^= 1
        other_version = dict(without_start)
        for i in range(0, PACKS, 2):  # half the packs of another version, one of them moved
            other_version["data/packs/pack%d.bin" % i] = trees._pseudo_random("older pack %d" % i, MiB)
        other_version["data/packs/old/pack1.bin"] = other_version.pop("data/packs/pack1.bin")
        extra = dict(without_start, **{"saves/slot1.sav": b"player's save", "data/old-only.txt": b"gone"})
        # What, the old Game, the entries to fetch, and whether the package keeps its files in a
        # top-level GameSetup folder.
        cases = [
            ("the start file missing", without_start, {START}, False),
            ("a data file missing too", without("data/packs/pack3.bin"), {START, "data/packs/pack3.bin"}, False),
            ("a file of another size", changed("data/packs/pack2.bin", tree["data/packs/pack2.bin"][:-10]),
             {START, "data/packs/pack2.bin"}, False),
            ("a file of the same size, another CRC", changed("data/packs/pack4.bin", bytes(flipped)),
             {START, "data/packs/pack4.bin"}, False),
            ("a folder missing", without("data/levels/level1.dat"), {START, "data/levels/level1.dat"}, False),
            ("another version, one file moved", other_version,
             {START} | {"data/packs/pack%d.bin" % i for i in (0, 1, 2, 4, 6)}, False),
            ("files the package lacks", extra, {START}, False),
            ("a package in a GameSetup folder", without("data/packs/pack3.bin"), {START, "data/packs/pack3.bin"},
             True),
        ]
        for what, old, fetched, lifted in cases:
            with self.subTest(what):
                package = self.lifted_package if lifted else self.package
                name, url = self.serve(package)
                install = self.install(url, old)
                log_start = servers.nginx_log_size()
                run = self.start(install)
                self.assert_installed(install, run)
                self.assertIn("repair=entries reused=%d fetched=%d " % (len(tree) - len(fetched), len(fetched)),
                              run.stderr)
                entries = [e for e in servers.nginx_log_since(log_start, at_least=3) if name in e["request"]]
                asked = [parse_range(e["range"]) for e in entries]
                self.assertEqual(asked[0], (0, 1), "the probe first")
                tail = asked[1]
                self.assertEqual(tail[1], len(package), "the tail second")
                body = asked[2:]
                record_of = records(package, "GameSetup" if lifted else None)
                for entry in fetched:
                    start, end = record_of[entry]
                    self.assertTrue(covered(body + [tail], start, end), "%s was not fetched: %r" % (entry, asked))
                # Nothing beyond the missing records but the gaps the launcher joins over.
                needed = sum(min(end, tail[0]) - start for start, end in (record_of[e] for e in fetched)
                             if start < tail[0])
                self.assertLessEqual(sum(b - a for a, b in body), needed + len(fetched) * JOIN_GAP, asked)
                for entry, (start, end) in record_of.items():
                    if entry not in fetched and end <= tail[0] and end - start > JOIN_GAP:
                        self.assertFalse(covered(body, start, end), "%s was fetched though it is kept" % entry)

    def test_a_signed_package_is_repaired_in_whole_checked_pieces(self):
        key = signing.new_key()
        old = {k: v for k, v in self.tree.items() if k not in (START, "data/packs/pack3.bin")}
        # Signed in pieces: only whole pieces are asked for, each checked as it comes. Signed over
        # the whole package: nothing can be checked before the last byte, so the whole package.
        for what, signer in [("signed pieces", signing.sign_pieces), ("one signature over the whole package", signing.sign)]:
            with self.subTest(what):
                package = signer(self.package, key)
                name, url = self.serve(package)
                install = self.install(url, old, signing.key_text(key))
                log_start = servers.nginx_log_size()
                run = self.start(install)
                self.assert_installed(install, run)
                entries = [e for e in servers.nginx_log_since(log_start, at_least=3) if name in e["request"]]
                asked = [parse_range(e["range"]) for e in entries if e["range"]]
                if signer is signing.sign:
                    self.assertIn("repair=none reason=whole_file_signature", run.stderr)
                    continue
                self.assertIn("repair=entries reused=%d fetched=2 " % (len(self.tree) - 2), run.stderr)
                length = len(signing.with_comment(package, b""))
                for start, end in asked[2:]:
                    self.assertEqual(start % MiB, 0, asked)
                    self.assertTrue(end % MiB == 0 or end == len(package), asked)
                body = sum(end - start for start, end in asked[2:])
                self.assertLess(body, length // 2, "more than a repair needs was fetched: %r" % asked)

    def test_a_directory_larger_than_the_tail_is_fetched_before_the_choice(self):
        # Names long enough that the central directory outgrows the last MiB asked for first.
        tree = {START: self.tree[START]}
        for i in range(12000):
            tree["data/many/%05d-%s.txt" % (i, "long-name-" * 6)] = b"entry %d\n" % i
        package = trees.package(tree)
        with zipfile.ZipFile(io.BytesIO(package)) as z:
            directory = z.start_dir
        self.assertLess(directory, len(package) - MiB, "the directory fits in the tail")
        name, url = self.serve(package)
        install = self.install(url, {k: v for k, v in tree.items() if k != START})
        log_start = servers.nginx_log_size()
        run = self.start(install)
        started = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(started, timeout=120), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(timeout=120), 0, run.stderr)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)
        self.assertIn("repair=entries reused=%d fetched=1 " % (len(tree) - 1), run.stderr)
        entries = [e for e in servers.nginx_log_since(log_start, at_least=4) if name in e["request"]]
        asked = [parse_range(e["range"]) for e in entries]
        tail = asked[1]
        # The directory's bytes before the tail, on the tail's connection, before the start file's.
        self.assertEqual(asked[2], (directory, tail[0]), asked)
        start, end = records(package)[START]
        self.assertTrue(covered(asked[3:], start, end), asked)

    def test_a_link_in_the_old_game_is_fetched_and_never_followed(self):
        outside = tempfile.mkdtemp(prefix="kavrel-repair-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        target = os.path.join(outside, "pack5.bin")
        with open(target, "wb") as f:
            f.write(self.tree["data/packs/pack5.bin"])
        name, url = self.serve(self.package)
        old = {k: v for k, v in self.tree.items() if k not in (START, "data/packs/pack5.bin")}
        install = self.install(url, old)
        os.symlink(target, install.file("Game", "data", "packs", "pack5.bin"))
        run = self.start(install)
        # Under Wine a link can only be deleted with its target: it stays in the old game's remains.
        self.assert_installed(install, run, remains=True)
        self.assertIn("repair=entries reused=%d fetched=2 " % (len(self.tree) - 2), run.stderr)
        self.assertIn("未删除链接，以免删除其指向的文件", run.stderr)
        self.assertFalse(os.path.islink(install.file("Game", "data", "packs", "pack5.bin")))
        with open(target, "rb") as f:
            self.assertTrue(f.read() == self.tree["data/packs/pack5.bin"], "the link's target was changed")

    def test_without_ranges_the_whole_package_comes_saying_why(self):
        old = {k: v for k, v in self.tree.items() if k != START}
        # No ranges at all; a 200 for every range.
        for what, step in [("no ranges", {"ranges": False}),
                           ("a 200 for a range", {"ranges": False, "headers": [["Accept-Ranges", "bytes"]]})]:
            with self.subTest(what):
                script = "repair-%s" % uuid.uuid4().hex[:8]
                servers.write_fault_file(script + ".zip", self.package)
                servers.write_script(script, dict({"body_file": script + ".zip", "keep_alive": True}, **step))
                install = self.install(servers.fault_url(script, "/GameSetup.zip"), old)
                run = self.start(install)
                self.assert_installed(install, run)
                self.assertIn("repair=none reason=no_ranges", run.stderr)
                asked = [r["headers"].get("range") for r in servers.fault_requests(script)]
                self.assertEqual(asked, ["bytes=0-0"], "one answer carries the whole package")


if __name__ == "__main__":
    e2e.main()
