"""A power cut at any moment of an update never leaves a Game that is neither installation.

An update of an old installation is recorded once under recording_fs.py (a FUSE file system over
the install folder that logs every change in order). For each cut point K, power_cut_image.py
builds what the disk holds after a power cut there (names kept in order, data only as far as it
was flushed); the real launcher then starts on that image against the same server. What must hold:
the image has the old installation whole in Game or parked whole in a staging folder, or the new
one whole in Game; and the start on it ends with the new installation whole in Game and started.
A file of zeros or missing data in Game, which the launcher then starts or refuses at every start,
is what the test catches.

Cut points: by default every operation from the start of the exchange (the old Game parked) to the
end of the staging folder's deletion, the middle of the extraction and the end, under both data
models. KAVREL_POWER_CUT_ALL=1 cuts after every operation of the update; KAVREL_POWER_CUT_SWEEP=1
adds random cuts over an update of a 5,000-file game. KAVREL_POWER_CUT_SEED fixes the random model.

Any broken state is a failure. Without the launcher's flushes the cuts from the swap on find a new
`Game` whose files lost their data (all names in place, contents zeros).
"""
import concurrent.futures
import glob
import hashlib
import json
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import power_cut_image as image
import servers

ALL_CUTS = os.environ.get("KAVREL_POWER_CUT_ALL") == "1"
SWEEP = os.environ.get("KAVREL_POWER_CUT_SWEEP") == "1"
SWEEP_CUTS = 60
WORKERS = max(1, min(4, os.cpu_count() or 1))
RUN_TIMEOUT = 90
# Debian's python3-fuse belongs to Debian's Python, whichever python3 runs the tests.
FS_PYTHON = "/usr/bin/python3"
RECORDING_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recording_fs.py")
WORK = ".kavrelgame-work"

# What the test game writes beside itself, with the names it writes them under first.
STARTED = trees.STARTED_FILES | {name + ".part" for name in trees.STARTED_FILES}
OLD = trees.old_tree()
NEW = trees.new_tree()

# Set by setUpModule.
GAME_URL = None
PREFIXES = []


class Mounted:
    """recording_fs.py over `mountpoint`, passing through to `backing` and logging to `log`."""

    def __init__(self, backing, mountpoint, log):
        self.mountpoint = mountpoint
        self.output = open(log + ".fs-output", "wb")
        self.proc = subprocess.Popen([FS_PYTHON, RECORDING_FS, backing, mountpoint, log],
                                     stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.ismount(mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(log + ".fs-output", "rb") as f:
                    raise AssertionError("the recording file system did not mount on %s: %r" % (mountpoint, f.read()))
            time.sleep(0.05)

    def close(self):
        """Unmounts, again while something still holds a file (a program ending); then the file
        system's process ends."""
        deadline = time.monotonic() + 10
        while os.path.ismount(self.mountpoint):
            done = subprocess.run(["umount", self.mountpoint], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode == 0:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                subprocess.run(["umount", "-l", self.mountpoint], check=False)
                raise AssertionError("cannot unmount %s: %r" % (self.mountpoint, done.stderr))
            time.sleep(0.1)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the recording file system did not end after unmounting")
        finally:
            self.output.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recording:
    """An update recorded: the install folder as it was when the recording began (`snapshot`) and
    the log of what the launcher then did in it."""

    def __init__(self, old, package_url, prefix, new):
        self.root = tempfile.mkdtemp(prefix="kavrel-power-cut-")
        install = e2e.Install(e2e.game_config(game_url=package_url, start_path=trees.START_PATH), name="install")
        trees.write_tree(install.file("Game"), old)
        backing = os.path.join(self.root, "backing")
        shutil.move(install.path, backing)
        self.snapshot = os.path.join(self.root, "snapshot")
        shutil.copytree(backing, self.snapshot, symlinks=True)
        os.makedirs(install.path)
        log = os.path.join(self.root, "update.log")
        with Mounted(backing, install.path, log):
            status, stderr, dialogs = run_to_end(install, prefix)
            assert status == 0 and not dialogs, "the recorded update ended with %s, boxes %r; stderr %r" % (
                status, dialogs, stderr)
            assert wait_started(install), "the recorded update did not start the game; stderr %r" % stderr
            got = trees.read_tree(install.file("Game"), skip=STARTED)
            assert got == new, "the recorded update left Game with %r" % sorted(got or {})
        install.cleanup()
        self.log = image.Log(log)
        # The launcher's own operations: the game it starts writes beside itself afterwards.
        self.end = max(i + 1 for i, op in enumerate(self.log.ops) if not started_file(op["path"]))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def started_file(path):
    return path.lstrip("/") in {"Game/" + name for name in STARTED}


def start(install, prefix):
    out = open(os.path.join(os.path.dirname(install.path), "stderr-%s.txt" % uuid.uuid4().hex[:6]), "w+b")
    proc = subprocess.Popen(["wine", install.exe], env=e2e.wine_env({"WINEPREFIX": prefix}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out)
    return proc, out


def run_to_end(install, prefix):
    """Runs the launcher of `install` until it ends, pressing OK on every box it shows; returns
    (exit status, standard error, the boxes). Standard error goes to a file: the pipe can outlive
    the program under Wine."""
    proc, out = start(install, prefix)
    dialogs = []
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise AssertionError("the launcher did not end within %d s; boxes %r" % (RUN_TIMEOUT, dialogs))
            status, text = e2e.driver("wait-dialog", install.win_path, "1000", env={"WINEPREFIX": prefix})
            if status == 0 and text.strip():
                dialogs.append(json.loads(text.splitlines()[0]))
        out.seek(0)
        return proc.returncode, out.read().decode("utf-8", "replace"), dialogs
    finally:
        out.close()


def wait_started(install):
    """True once the test game has written its arguments (the last thing it does)."""
    return e2e.wait_for_file(install.file("Game", "bin", "args.txt"), 30)


def lost_data(got, want):
    """The files of `got` that are `want`'s with data lost (zeros where `want` has bytes, or
    shorter), as "name of zeros" / "name short"; None when some file or name differs otherwise."""
    if got is None or set(got) != set(want):
        return None
    found = []
    for name in sorted(want):
        have, need = got[name], want[name]
        if have == need:
            continue
        kept = len(have) <= len(need) and all(a == b or a == 0 for a, b in zip(have, need))
        if not kept:
            return None
        if not any(have):
            found.append("%s of zeros" % name)
        elif len(have) < len(need):
            found.append("%s short (%d of %d bytes)" % (name, len(have), len(need)))
        else:
            found.append("%s partly zeros" % name)
    return found


def describe_game(tree, old, new):
    """What a Game tree is, in words: "new", "old", "missing", or which files lost data."""
    if tree == new:
        return "new"
    if tree == old:
        return "old"
    if tree is None:
        return "missing"
    for name, want in (("new", new), ("old", old)):
        lost = lost_data(tree, want)
        if lost:
            more = " and %d more files that lost data" % (len(lost) - 5) if len(lost) > 6 else ""
            return "%s with %s%s" % (name, ", ".join(lost[:5] if more else lost), more)
    return "neither: %s" % sorted(tree)


class Outcome:
    """A start on the disk after one cut."""

    def __init__(self, cut, op, model, after_cut, parked, after_start, dialogs, broken):
        self.cut, self.op, self.model = cut, op, model
        self.after_cut, self.parked, self.after_start = after_cut, parked, after_start
        self.dialogs, self.broken = dialogs, broken

    def __str__(self):
        return "cut %d (after %s) [%s]: Game %s%s; after the start Game %s%s" % (
            self.cut, self.op, self.model, self.after_cut, ", old game parked whole" if self.parked else
            ", old game gone" if self.after_cut.startswith("new") else "", self.after_start,
            ", boxes %r" % [d.get("text") for d in self.dialogs] if self.dialogs else "")


def op_words(log, cut):
    if cut == 0:
        return "nothing"
    op = log.ops[cut - 1]
    return "%s %s%s" % (op["op"], op["path"], " -> " + op["to"] if "to" in op else "")


def try_cut(recording, cut, model, seed, prefix, old, new):
    install = None
    try:
        install = e2e.Install()
        shutil.rmtree(install.path)
        image.build_image(recording.snapshot, recording.log, cut, install.path, model, seed)
        game = trees.read_tree(install.file("Game"), skip=STARTED)
        parked = [trees.read_tree(os.path.join(s, "PreviousGame")) for s in glob.glob(install.file(WORK, ".kavrelgame-install-*"))]
        whole = game in (old, new) or (game is None and old in parked)
        after_cut = describe_game(game, old, new)
        status, stderr, dialogs = run_to_end(install, prefix)
        started = status == 0 and not dialogs and wait_started(install)
        final = trees.read_tree(install.file("Game"), skip=STARTED)
        after_start = describe_game(final, old, new) + ("" if started else " (game not started, exit %s)" % status)
        broken = not whole or not started or final != new
        return Outcome(cut, op_words(recording.log, cut), model, after_cut, old in parked, after_start,
                       dialogs, broken)
    finally:
        if install:
            install.cleanup()


def default_cuts(log, end):
    """Every operation from the park of the old Game to the end, the middle of the extraction, and
    no operation at all."""
    park = next(i for i, op in enumerate(log.ops) if op["op"] == "rename" and op["path"] == "/Game")
    extraction = [i for i, op in enumerate(log.ops[:park]) if op["op"] == "write" and "/Game/" in op["path"]]
    cuts = {0, extraction[len(extraction) // 2] + 1} | set(range(park, end + 1))
    return sorted(cuts)


def run_cuts(recording, work, old, new):
    """`work` is (cut, model, seed); runs them on the workers' prefixes."""
    free = list(PREFIXES)
    lock = threading.Lock()

    def one(item):
        with lock:
            prefix = free.pop()
        try:
            return try_cut(recording, *item, prefix, old, new)
        finally:
            with lock:
                free.append(prefix)

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(one, work))


def setUpModule():
    global GAME_URL
    endpoints = servers.require(e2e.unittest.TestCase())
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        raise e2e.unittest.SkipTest("mounting the recording file system needs root and /dev/fuse")
    name = "power-cut-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
    servers.write_nginx_file(name, trees.package(NEW))
    GAME_URL = endpoints["nginx_http"] + "/" + name
    for _ in range(WORKERS):
        PREFIXES.append(trees.private_prefix(use=False))


class PowerCutTest(e2e.unittest.TestCase):
    maxDiff = None

    def test_flush_file_buffers_arrives_as_fsync(self):
        """What the model counts as durable: FlushFileBuffers under Wine is an fsync of that file."""
        root = tempfile.mkdtemp(prefix="kavrel-flush-probe-")
        try:
            backing, mountpoint = os.path.join(root, "backing"), os.path.join(root, "mount")
            os.makedirs(os.path.join(backing, "folder"))
            os.makedirs(mountpoint)
            log = os.path.join(root, "probe.log")
            with Mounted(backing, mountpoint, log):
                status, out = e2e.run_helper("flush_probe", e2e.win_path(os.path.join(mountpoint, "probe.txt")),
                                             e2e.win_path(os.path.join(mountpoint, "folder")),
                                             env={"WINEPREFIX": PREFIXES[0]})
            self.assertEqual(status, 0, out)
            ops = [(op["op"], op["path"], op.get("length")) for op in image.Log(log).ops if op["op"] != "utimens"]
            self.assertEqual(ops[:4], [("create", "/probe.txt", None), ("write", "/probe.txt", 7),
                                       ("fsync", "/probe.txt", None), ("write", "/probe.txt", 9)])
            with open(os.path.join(backing, "probe.txt"), "rb") as f:
                self.assertEqual(f.read(), b"flushedunflushed")
            # And the model keeps the flushed write only.
            snapshot = os.path.join(root, "empty")
            os.makedirs(snapshot)
            for cut, want in ((2, bytes(7)), (3, b"flushed"), (4, b"flushed" + bytes(9))):
                dest = os.path.join(root, "image-%d" % cut)
                image.build_image(snapshot, image.Log(log), cut, dest)
                with open(os.path.join(dest, "probe.txt"), "rb") as f:
                    self.assertEqual(f.read(), want, "cut %d" % cut)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def check_cuts(self, old, new, package_url, cuts_of, label):
        recording = Recording(old, package_url, PREFIXES[0], new)
        try:
            log, end = recording.log, recording.end
            counts = {}
            for op in log.ops[:end]:
                counts[op["op"]] = counts.get(op["op"], 0) + 1
            seed = int(os.environ.get("KAVREL_POWER_CUT_SEED") or random.randrange(1 << 30))
            work = cuts_of(log, end, seed)
            started = time.monotonic()
            outcomes = run_cuts(recording, work, old, new)
            broken = [o for o in outcomes if o.broken]
            print("%s: %d operations by the launcher (%s); %d cuts (seed %d) in %.0f s on %d workers; %d broken:"
                  % (label, end, counts, len(work), seed, time.monotonic() - started, WORKERS, len(broken)))
            for o in broken:
                print("  " + str(o))
            self.assertEqual([str(o) for o in broken], [], "seed %d" % seed)
        finally:
            recording.cleanup()

    def test_cut_anywhere_in_an_update_leaves_a_whole_game(self):
        def cuts(log, end, seed):
            points = range(end + 1) if ALL_CUTS else default_cuts(log, end)
            return [(k, model, seed) for model in image.MODELS for k in points]
        self.check_cuts(OLD, NEW, GAME_URL, cuts, "update")

    def test_random_cuts_in_an_update_of_a_5000_file_game(self):
        if not SWEEP:
            self.skipTest("set KAVREL_POWER_CUT_SWEEP=1 for random cuts over a 5,000-file game")
        old = big_tree("old", 5000)
        new = big_tree("new", 5000)
        new[trees.START_PATH] = NEW[trees.START_PATH]
        name = "power-cut-5000-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, trees.package(new))
        url = servers.endpoints()["nginx_http"] + "/" + name

        def cuts(log, end, seed):
            rng = random.Random(seed)
            return [(rng.randrange(end + 1), "random", rng.randrange(1 << 30)) for _ in range(SWEEP_CUTS)]
        self.check_cuts(old, new, url, cuts, "5,000-file update")


def big_tree(version, count):
    """`count` small files in folders of 100, the same names in both versions, their bytes differing."""
    return {"data/d%02d/f%04d.dat" % (i // 100, i): (hashlib.sha256(b"%s %d" % (version.encode(), i)).digest() * 28)[:200 + i % 700]
            for i in range(count)}


if __name__ == "__main__":
    e2e.main()
