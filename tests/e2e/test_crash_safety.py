"""A launcher killed at any moment of an update never loses the game: after each kill the old
installation is whole in Game or parked whole in a staging folder, or the new one is whole in Game,
and every temporary folder still holds its lock (one without is never looked at again) or is empty
(what a kill between a folder and its lock leaves, which the recovery removes). A start
that only recovers (its configuration names no game server, so it stops after the recovery) leaves
the installation the kill calls for and nothing else but what the rules keep for the user; the
start after it installs and starts the new game, and leaves no locked folder behind.

The kills: after random delays spread over the download and the extraction, and at each named step
of the exchange and of the recovery, with the test build of the launcher (launcher_pauses), which
stops at the point named by KAVREL_TEST_PAUSE_AT and waits there to be killed. Runs in parallel,
each worker in a Wine prefix of its own.
"""
import collections
import concurrent.futures
import glob
import json
import os
import random
import shutil
import subprocess
import threading
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

LAUNCHER = e2e.helper("launcher_pauses")
WORKERS = max(1, min(4, os.cpu_count() or 1))
# The last two are in the staging folder's deletion: the old game partly gone, then all gone but
# the lock (the marker deleted).
PUBLISH_POINTS = ["publish.before_park", "publish.after_park", "publish.after_swap", "publish.after_marker",
                  "release.after_first_file", "release.after_marker"]
CREATE_POINTS = ["temp_dir.after_parent", "temp_dir.after_create"]
RUN_TIMEOUT = 90

# The recovery's outcome after the last kill at a named point: the installation then in Game, and
# whether the staging folder stays for the user (swapped but unmarked: which installation is wanted
# cannot be told, so the parked one is kept, without its lock). Everything else goes.
# "recover.after_lock" changed nothing yet: the kill before it decides.
AFTER_RECOVERY = {
    "temp_dir.after_parent": ("old", False),
    "temp_dir.after_create": ("old", False),
    "publish.before_park": ("old", False),
    "publish.after_park": ("old", False),
    "publish.after_swap": ("new", True),
    "publish.after_marker": ("new", False),
    "release.after_first_file": ("new", False),
    "release.after_marker": ("new", False),
    "recover.after_restore": ("old", False),
}
# What the staging folders hold after a kill at these points: a deletion stopped there leaves the
# lock alone, never a marked folder without it.
LEFT_IN_STAGING = {"release.after_marker": [trees.LOCK]}
# The recover-only start: a configuration without a game server fails after the recovery, before
# any download or launch.
NO_SERVER_TEXT = "下载器配置缺少 GameInfo.game_url"
STARTUP_CAPTION = "Kavrel游戏下载器 - 下载器启动失败"

OLD = trees.old_tree()
NEW = trees.new_tree(big=3 << 20)
# An installation that holds some of the new files already: the update is a repair, which fetches
# only the rest and gives the new tree the old files by hard link. Half the scenarios start from it.
REPAIR_OLD = dict(OLD, **{name: data for name, data in NEW.items() if name.startswith("data/packs/pack") and
                          not name.endswith("3.bin")})
ARGS_FILE = "bin/args.txt"  # written by the test game when it starts

# Set by setUpModule.
GAME_URL = None
PREFIXES = []
CLEAN_RUN_SECONDS = None


class Launch:
    """One start of the test build in an install folder; stderr is read as it comes."""

    def __init__(self, install, prefix, pause_at=None):
        env = {"WINEPREFIX": prefix}
        if pause_at:
            env["KAVREL_TEST_PAUSE_AT"] = pause_at
        self.proc = subprocess.Popen(["wine", install.exe], env=e2e.wine_env(env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = e2e.StderrLines(self.proc.stderr)
        self.lines = self.reader.lines
        self.paused = self.reader.paused

    def kill(self):
        """TerminateProcess as a crash would: SIGKILL to the Wine process of the launcher (by pid)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(10)

    def wait(self, timeout=RUN_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the launcher did not end within %s s; stderr: %r" % (timeout, self.lines))
        finally:
            self.reader.join(10)


def describe(install, old):
    """What is on disk: "new", "old" or "parked" (the old one whole in a staging folder, Game gone),
    or an AssertionError's text for anything else."""
    game = trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES)
    if game == NEW:
        return "new"
    if game == old:
        return "old"
    parked = [trees.read_tree(os.path.join(s, "PreviousGame"))
              for s in glob.glob(install.file(".kavrelgame-work", ".kavrelgame-install-*"))]
    if game is None and old in parked:
        return "parked"
    return None


def staging_dirs(install):
    return glob.glob(install.file(".kavrelgame-work", ".kavrelgame-install-*"))


def kept_for_user(install, old):
    """The staging folders the recovery keeps: the old installation parked whole in PreviousGame,
    the new one in Game, no marker."""
    if trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES) != NEW:
        return set()
    return {s for s in staging_dirs(install)
            if not os.path.exists(os.path.join(s, trees.MARKER))
            and trees.read_tree(os.path.join(s, "PreviousGame")) == old}


def download_dirs(prefix):
    return set(glob.glob(os.path.join(trees.cache_dir(prefix), ".kavrelgame-download-*")))


def unlocked_dirs(install, prefix, allowed):
    """Temporary folders without their lock file, other than `allowed` (those kept for the user, and
    what earlier scenarios left in the prefix's cache folder, reported there). An empty one is what
    a kill between a folder and its lock leaves; the recovery removes it, which the recover-only
    start checks."""
    found = staging_dirs(install) + glob.glob(install.file(".kavrelgame-install-*")) + sorted(download_dirs(prefix))
    return [path for path in found
            if not os.path.exists(os.path.join(path, trees.LOCK)) and os.listdir(path) and path not in allowed]


def expected_after_recovery(scenario, state, kept, candidates):
    """(installation in Game, staging folders left) after the recover-only start that follows the
    scenario's kills; `state` and `candidates` are what the last kill left, `kept` what earlier
    recoveries keep."""
    decider = next(k for k in reversed(scenario.kills) if k != "recover.after_lock")
    if isinstance(decider, str):
        game, keeps = AFTER_RECOVERY[decider]
        return game, kept | (candidates if keeps else set())
    # A random moment: the disk as the kill left it decides.
    return ("old" if state in ("old", "parked") else "new"), kept | candidates


def recover_only(install, prefix, expected, earlier_downloads, old):
    """Runs the recover-only start; returns a failure's text or None."""
    with open(install.file("config", "config.json"), "rb") as f:
        good = f.read()
    install.write_config(e2e.game_config(game_url=" ", start_path=trees.START_PATH))
    try:
        launch = Launch(install, prefix)
        _, out = e2e.driver("wait-dialog", install.win_path, str(RUN_TIMEOUT * 1000),
                            timeout=RUN_TIMEOUT + 60, env={"WINEPREFIX": prefix})
        box = json.loads(out.splitlines()[0]) if out.strip() else None
        try:
            status = launch.wait()
        except AssertionError as e:
            return "the recover-only start: %s" % e
        if box != {"caption": STARTUP_CAPTION, "text": NO_SERVER_TEXT} or status != 0:
            return "the recover-only start showed %r and ended with %s; stderr %r" % (box, status, launch.lines)
    finally:
        install.write_config(good)

    game_name, left = expected
    game = trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES if game_name == "new" else ())
    if game != (NEW if game_name == "new" else old):
        return "after the recovery Game is not the %s installation: %s" % (
            game_name, sorted((game or {}).keys()) if game is not None else "missing")
    work = install.file(".kavrelgame-work")
    in_work = sorted(os.listdir(work)) if os.path.isdir(work) else None
    want_work = sorted(os.path.basename(s) for s in left) or None
    if in_work != want_work:
        return "after the recovery the work folder holds %r, not %r" % (in_work, want_work)
    for s in left:
        if sorted(os.listdir(s)) != ["PreviousGame"] or trees.read_tree(os.path.join(s, "PreviousGame")) != old:
            return "the staging folder kept for the user holds %r, not the old installation alone" % (
                sorted(os.listdir(s)),)
    left = sorted(download_dirs(prefix) - earlier_downloads) + glob.glob(install.file(".kavrelgame-install-*"))
    if left:
        return "after the recovery temporary folders stay: %r" % (left,)
    return None


def phase(install, prefix):
    """Where a run stood when it was killed, for the spread of the random kills. The extraction
    begins during the download: a download folder without its published package is the download."""
    downloads = glob.glob(os.path.join(trees.cache_dir(prefix), ".kavrelgame-download-*"))
    if any(not os.path.exists(os.path.join(d, "GameSetup.zip")) for d in downloads):
        return "downloading"
    if glob.glob(install.file(".kavrelgame-work", ".kavrelgame-install-*")):
        return "installing"
    if trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES) == NEW:
        return "installed"
    if downloads:
        return "downloading"
    return "starting"


class Scenario:
    """Kills, in order, then one run to the end. A kill is a pause point's name or a delay in s."""

    def __init__(self, kills, repair=False):
        self.kills = kills
        self.repair = repair
        self.old = REPAIR_OLD if repair else OLD

    def __repr__(self):
        return "Scenario(%r%s)" % (self.kills, ", repair" if self.repair else "")


def run_scenario(scenario, prefix):
    """Runs it in a fresh install folder of `prefix`; returns (runs made, phases of random kills, failure)."""
    install = e2e.Install(e2e.game_config(game_url=GAME_URL, start_path=trees.START_PATH))
    shutil.copyfile(LAUNCHER, install.exe)
    trees.write_tree(install.file("Game"), scenario.old)
    runs, phases = 0, []
    kept = set()  # staging folders the rules keep for the user (the next recovery takes their lock)
    earlier_downloads = download_dirs(prefix)
    state = candidates = None
    try:
        for kill in scenario.kills:
            runs += 1
            if isinstance(kill, str):
                launch = Launch(install, prefix, pause_at=kill)
                # A point this run does not reach (nothing to recover, say) lets it run to the end.
                deadline = time.monotonic() + RUN_TIMEOUT
                while not launch.paused.wait(0.05) and launch.proc.poll() is None:
                    if time.monotonic() > deadline:
                        launch.kill()
                        return runs, phases, "%r: no pause at %s within %d s; stderr %r" % (
                            scenario, kill, RUN_TIMEOUT, launch.lines)
                launch.kill()
            else:
                launch = Launch(install, prefix)
                time.sleep(kill)
                phases.append(phase(install, prefix))
                launch.kill()
            state = describe(install, scenario.old)
            if state is None:
                return runs, phases, "%r: after kill %r the disk holds neither installation whole: Game %s; stderr %r" % (
                    scenario, kill, sorted((trees.read_tree(install.file("Game")) or {}).keys()), launch.lines)
            unlocked = unlocked_dirs(install, prefix, kept | earlier_downloads)
            if unlocked:
                return runs, phases, "%r: after kill %r temporary folders have lost their lock: %r" % (
                    scenario, kill, [(path, sorted(os.listdir(path))) for path in unlocked])
            if kill in LEFT_IN_STAGING:
                left = [sorted(os.listdir(s)) for s in staging_dirs(install)]
                if left != [LEFT_IN_STAGING[kill]]:
                    return runs, phases, "%r: after kill %r the staging folders hold %r, not %r" % (
                        scenario, kill, left, [LEFT_IN_STAGING[kill]])
            candidates = kept_for_user(install, scenario.old)
            kept |= candidates

        if scenario.kills:
            runs += 1
            expected = expected_after_recovery(scenario, state, kept - candidates, candidates)
            failure = recover_only(install, prefix, expected, earlier_downloads, scenario.old)
            if failure:
                return runs, phases, "%r: %s" % (scenario, failure)

        runs += 1
        launch = Launch(install, prefix)
        status = launch.wait()
        if status != 0:
            return runs, phases, "%r: the last run ended with %d; stderr %r" % (scenario, status, launch.lines)
        deadline = time.monotonic() + 30
        while not os.path.exists(install.file("Game", *ARGS_FILE.split("/"))) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not os.path.exists(install.file("Game", *ARGS_FILE.split("/"))):
            return runs, phases, "%r: the game was not started; stderr %r" % (scenario, launch.lines)
        if describe(install, scenario.old) != "new":
            return runs, phases, "%r: the new installation is not whole after the last run" % (scenario,)
        downloaded = any(line.startswith("attempt=") for line in launch.lines)
        if scenario.repair and downloaded and not any(line.startswith("repair=entries ") for line in launch.lines):
            return runs, phases, "%r: the last run did not repair; stderr %r" % (scenario, launch.lines)
        locked = trees.locked_dirs(install, prefix)
        if locked:
            return runs, phases, "%r: locked folders left: %r" % (scenario, locked)
        return runs, phases, None
    finally:
        install.cleanup()


def scenarios(rng):
    # Every named point of an update that downloads the whole package and of one that repairs.
    out = [Scenario([p], repair) for repair in (False, True) for p in CREATE_POINTS + PUBLISH_POINTS]
    # Kills during the recovery of what a kill in the exchange left.
    for p in PUBLISH_POINTS:
        out.append(Scenario([p, "recover.after_lock"]))
    out.append(Scenario(["publish.after_park", "recover.after_restore"]))
    out.append(Scenario(["publish.after_park", "recover.after_restore", "publish.after_swap"]))
    # The recovery's own deletion of a published staging folder, stopped before its lock.
    out.append(Scenario(["publish.after_marker", "release.after_marker"]))
    for i, p in enumerate(PUBLISH_POINTS):
        out.append(Scenario([p, rng.uniform(0.1, CLEAN_RUN_SECONDS)], repair=i % 2 == 1))
    # Random moments over the whole run: start, download, comparison, extraction, exchange, launch.
    for i in range(70):
        out.append(Scenario([rng.uniform(0.1, CLEAN_RUN_SECONDS)], repair=i % 2 == 1))
    for i in range(20):
        out.append(Scenario([rng.uniform(0.1, CLEAN_RUN_SECONDS), rng.uniform(0.1, CLEAN_RUN_SECONDS)],
                            repair=i % 2 == 1))
    return out


def setUpModule():
    global GAME_URL, CLEAN_RUN_SECONDS
    endpoints = servers.require(e2e.unittest.TestCase())
    name = "crash-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
    servers.write_nginx_file(name, trees.package(NEW))
    # The throttled server (per connection) makes the download last long enough to be hit.
    GAME_URL = endpoints["nginx_throttled"] + "/" + name
    for _ in range(WORKERS):
        PREFIXES.append(trees.private_prefix(use=False))
    # One run to the end in each prefix: its first Wine start is slower than the later ones.
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for _, _, failure in pool.map(lambda prefix: run_scenario(Scenario([]), prefix), PREFIXES):
            assert failure is None, failure
    CLEAN_RUN_SECONDS = time_to_installed(PREFIXES[0])


def time_to_installed(prefix):
    """Seconds from the start of a run until the new start file is in Game: the random kills are
    spread over as long, and a little beyond."""
    install = e2e.Install(e2e.game_config(game_url=GAME_URL, start_path=trees.START_PATH))
    try:
        shutil.copyfile(LAUNCHER, install.exe)
        trees.write_tree(install.file("Game"), OLD)
        started = time.monotonic()
        launch = Launch(install, prefix)
        start_file = install.file("Game", *trees.START_PATH.split("/"))
        while not os.path.exists(start_file) and launch.proc.poll() is None:
            time.sleep(0.01)
        installed = time.monotonic() - started
        assert launch.wait() == 0, launch.lines
        return installed + 0.3
    finally:
        install.cleanup()


class CrashSafetyTest(e2e.unittest.TestCase):
    maxDiff = None  # every failing scenario in full

    def test_killed_anywhere_the_game_survives_and_the_next_start_finishes(self):
        seed = int(os.environ.get("KAVREL_CRASH_SEED") or random.randrange(1 << 30))
        work = scenarios(random.Random(seed))
        free = list(PREFIXES)
        lock = threading.Lock()

        def one(scenario):
            with lock:
                prefix = free.pop()
            try:
                return run_scenario(scenario, prefix)
            finally:
                with lock:
                    free.append(prefix)

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(one, work))
        elapsed = time.monotonic() - started

        total_runs = sum(r[0] for r in results)
        spread = collections.Counter(p for r in results for p in r[1])
        failures = [r[2] for r in results if r[2]]
        print("seed %d: %d scenarios, %d launcher runs in %.0f s on %d workers (installed after %.1f s); "
              "random kills by phase: %s" % (seed, len(work), total_runs, elapsed, WORKERS, CLEAN_RUN_SECONDS,
                                             dict(spread)))
        self.assertEqual(failures, [], "seed %d" % seed)
        self.assertGreaterEqual(total_runs, 200)
        # The random kills reached the download and what follows it, not only the start.
        self.assertGreater(spread["downloading"], 0, dict(spread))
        self.assertGreater(spread["installing"] + spread["installed"], 0, dict(spread))


if __name__ == "__main__":
    e2e.main()
