"""Time to playable for the 5,000-file game, for tools/bench's playable part: a fresh install, and an
update over an older version of the game already in the install folder's Game.

Not a test: nothing here passes or fails on a figure. tools/bench.py calls part() from its playable
part with tools/bench_common.py as `bench`; tools/bench_report.py calls section() and chart_rows(),
passing itself in as `report`, so this file imports neither.

The package: tools/bench_extract.py's 5,000-file package rewritten once into
build/bench/inputs/GameSetup-5000.zip, every entry under a top-level GameSetup folder (so the
launcher lifts it) and the test game as the start file bin/game.exe (so the game really starts and
writes args.txt beside itself). nginx serves it throttled, as the 512 MiB package.

The older version: the same tree with its start file under a former name (bin/game-1.exe), put in
place by bsdtar before the timing starts, so the launcher finds no start file under the configured
name. Every other file matches its entry, so the launcher repairs by entry: it fetches the tail and
the start file's record, links the rest in from the old tree, exchanges the trees and deletes the old
one before the game starts (tools/bench_repair.py measures updates of changed files).

Each round runs, in this order: the launcher fresh, its reference fresh (aria2c -x4, then bsdtar -xf
--strip-components 1, which lifts the GameSetup folder as it extracts), the launcher's update, its
reference update (aria2c -x4, bsdtar into a staging folder, the old Game renamed aside and the new
one into place, rm -rf of the old tree). The launcher's time after the last byte comes from its
install folder, polled every few ms while it runs (InstallTimeline).
"""
import importlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile

START_PATH = "bin/game.exe"  # as tools/bench_extract.py's package names it
FORMER_START_PATH = "bin/game-1.exe"  # the older version's start file
SETUP_FOLDER = "GameSetup"
PACKAGE_NAME = "GameSetup-5000.zip"
SERVED_AS = "game5000/GameSetup.zip"  # below nginx's root
PACKAGE_FORMAT = 1  # bump when make_package changes what it writes
POLL_S = 0.002
WORK_DIR = ".kavrelgame-work"
STAGING_PREFIX = ".kavrelgame-install-"
PUBLISHED_MARKER = ".kavrelgame.published"

# The launcher's stretches from its process start to the game's start, each between two moments of
# a run's timeline (below), in order; they add up to "playable".
STRETCHES = [
    ("wine", "Wine's start: from the wine command to the launcher's process (its start-up trace's lines less their ms)",
     None, "created"),
    ("window", "the launcher's start-up to its window shown (its start-up trace)", "created", "window_shown"),
    ("before_download", "from the window shown to the attempt's start (its line's moment less its elapsed_ms)", "window_shown", "download_began"),
    ("download", "the download (the attempt line's elapsed_ms), the extraction running beside it", "download_began", "last_byte"),
    ("install", "after the last byte: the rest of the extraction, the start file check and the exchange (old Game "
     "parked, new Game moved in, marker)", "last_byte", "published"),
    ("deletion", "the staging folder deleted, with the old tree in it (PreviousGame)", "published", "staging_gone"),
    ("start", "the start: ShellExecuteW, the game's process, its args.txt", "staging_gone", "playable"),
]
REFERENCE_STEPS = [("download", "aria2c -x4"), ("extraction", "bsdtar -xf --strip-components 1 (lifts as it goes)"),
                   ("exchange", "the old Game renamed aside, the new one into place"),
                   ("deletion", "rm -rf of the old tree")]


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# --- the package and the older version ------------------------------------------------------------

def make_package(bench, rebuild=False):
    """build/bench/inputs/GameSetup-5000.zip from bench_extract's package (built first when missing);
    rebuilt when that package, the test game or this format changes."""
    be = importlib.import_module("bench_extract")
    if not os.path.exists(be.PACKAGE):
        be.build_package(5000)
    os.makedirs(bench.INPUTS, exist_ok=True)
    package = os.path.join(bench.INPUTS, PACKAGE_NAME)
    source = os.stat(be.PACKAGE)
    stamp = {"format": PACKAGE_FORMAT, "game": bench.sha256(bench.helper("test_game")),
             "source": [source.st_size, int(source.st_mtime)]}
    try:
        with open(package + ".stamp") as f:
            if not rebuild and json.load(f) == stamp and os.path.exists(package):
                return package
    except (OSError, ValueError):
        pass
    log("building %s from %s" % (package, be.PACKAGE))
    with open(bench.helper("test_game"), "rb") as f:
        game = f.read()
    partial = package + ".part"
    with zipfile.ZipFile(be.PACKAGE) as src, zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as dst:
        for info in src.infolist():
            data = game if info.filename == START_PATH else src.read(info)
            entry = zipfile.ZipInfo("%s/%s" % (SETUP_FOLDER, info.filename), date_time=info.date_time)
            dst.writestr(entry, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)
    os.replace(partial, package)
    with open(package + ".stamp", "w") as f:
        json.dump(stamp, f)
    return package


def place(servers, package, served_as):
    """The package below nginx's root as `served_as` (a hard link where the disk allows), for every
    nginx listener."""
    target = os.path.join(servers.endpoints["nginx_root"], *served_as.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.exists(target):
        os.remove(target)
    try:
        os.link(package, target)
    except OSError:
        shutil.copy(package, target)


def serve(servers, package, served_as=SERVED_AS):
    """The package below nginx's root as `served_as`; the throttled server's URL of it."""
    place(servers, package, served_as)
    return servers.endpoints["nginx_throttled"] + "/" + served_as


def extract(package, target):
    """The package's tree, lifted out of its GameSetup folder, into target (created)."""
    os.makedirs(target)
    subprocess.run(["bsdtar", "-xf", package, "--strip-components", "1", "-C", target], check=True)


def put_older_version(package, game_dir):
    """The older version in game_dir: the tree with its start file under the former name."""
    extract(package, game_dir)
    os.rename(os.path.join(game_dir, *START_PATH.split("/")), os.path.join(game_dir, *FORMER_START_PATH.split("/")))


def count_entries(tree):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(tree))


# --- the launcher's install folder, polled --------------------------------------------------------

class InstallTimeline:
    """Polls a launcher's install folder every POLL_S from a thread of its own and notes, in seconds
    since the launcher's process start, when its staging folder appears, when something other than
    GameSetup appears in its Game (the lift begins), when Game\\GameSetup is gone (the lift is done),
    when PreviousGame and the published marker appear, and when the staging folder is gone."""

    def __init__(self, run):
        self.run = run
        self.work = os.path.join(run.install, WORK_DIR)
        self.at = {}
        self.gaps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _mark(self, name, at):
        self.at.setdefault(name, at)

    def _poll(self):
        staging = None
        last = None
        while not self._stop.is_set():
            now = self.run.since()
            if last is not None:
                self.gaps.append(now - last)
            last = now
            if staging is None:
                try:
                    found = [n for n in os.listdir(self.work) if n.startswith(STAGING_PREFIX)]
                except OSError:
                    found = []
                if found:
                    staging = os.path.join(self.work, found[0])
                    self._mark("staging_created", now)
            elif not os.path.isdir(staging):
                self._mark("staging_gone", now)
                return
            else:
                if os.path.exists(os.path.join(staging, "PreviousGame")):
                    self._mark("parked", now)
                if os.path.exists(os.path.join(staging, PUBLISHED_MARKER)):
                    self._mark("published", now)
            self._stop.wait(POLL_S)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def moments(self, trace, download_began, last_byte, playable):
        """Every moment of STRETCHES, `trace` giving the process's creation and its window shown;
        one the polling missed (a state shorter than a poll) takes the next moment seen, so its
        stretch counts as zero."""
        at = dict(self.at, download_began=download_began, last_byte=last_byte, playable=playable)
        created, steps = trace
        if created is not None and "shown" in steps:
            at.update(created=created, window_shown=steps["shown"])
        names = ["created", "window_shown", "download_began", "last_byte", "published", "staging_gone", "playable"]
        missed = []
        for i in range(len(names) - 2, -1, -1):
            if names[i] not in at:
                at[names[i]] = at[names[i + 1]]
                missed.append(names[i])
        return at, missed


# --- the runs -------------------------------------------------------------------------------------

def launcher_round(bench, url, name, package=None):
    """One launcher run of the 5,000-file game, fresh or (package given) over the older version."""
    bench.settle()
    before = (lambda install: (put_older_version(package, os.path.join(install, "Game")), bench.settle())) \
        if package else None
    run = bench.LauncherRun(name, url, env={"KAVREL_TRACE_STARTUP": "1"}, start_path=START_PATH, before_start=before)
    timeline = InstallTimeline(run)
    playable, reason = run.wait_playable(300)
    timeline.stop()
    old_left = None
    if package:
        old_left = os.path.exists(os.path.join(run.install, "Game", *FORMER_START_PATH.split("/")))
    run.end()
    attempt = run.attempt()
    if playable is None or attempt is None:
        return {"failed": reason or "no successful attempt line on standard error",
                "stderr": [line for _, line in run.lines][-20:]}
    elapsed_ms, _, parts, attempts, line_at = attempt
    at, missed = timeline.moments(run.trace(), line_at - elapsed_ms / 1000, line_at, playable)
    result = {"playable_s": playable, "parallel_parts": parts, "attempts": attempts, "missed": missed,
              "poll_gap_ms": statistics.median(timeline.gaps) * 1000 if timeline.gaps else None,
              "stretches": {key: at[end] - (0.0 if start is None else at[start]) for key, _, start, end in STRETCHES},
              # When the extraction beside the download made its staging folder, from the download's start.
              "extraction_began_s": (timeline.at["staging_created"] - at["download_began"]
                                     if "staging_created" in timeline.at else None),
              # The download's diagnostics with the second each came, for a stretch that needs explaining.
              "diagnostics": [[round(t, 3), line] for t, line in run.lines if bench.DOWNLOAD_LINE.match(line)][:8]}
    if old_left:
        result["failed"] = "the old start file is still in Game after the update"
    return result


def reference_round(bench, url, dl, package=None):
    """aria2c -x4, bsdtar; with package given, over the older version: the exchange and rm -rf of
    the old tree. Seconds per step of REFERENCE_STEPS and in all."""
    bench.fresh(dl)
    game = os.path.join(dl, "Game")
    if package:
        put_older_version(package, game)
    bench.settle()
    steps = {}
    started = time.monotonic()
    subprocess.run(bench.aria2c(url, dl), check=True, stdout=subprocess.DEVNULL)
    steps["download"] = time.monotonic() - started
    mark = time.monotonic()
    staging = os.path.join(dl, "staging") if package else game
    extract(os.path.join(dl, "GameSetup.zip"), staging)
    steps["extraction"] = time.monotonic() - mark
    if package:
        mark = time.monotonic()
        old = os.path.join(dl, "PreviousGame")
        os.rename(game, old)
        os.rename(staging, game)
        steps["exchange"] = time.monotonic() - mark
        mark = time.monotonic()
        subprocess.run(["rm", "-rf", old], check=True)
        steps["deletion"] = time.monotonic() - mark
    total = time.monotonic() - started
    if not os.path.exists(os.path.join(game, *START_PATH.split("/"))):
        raise RuntimeError("the reference's Game has no %s" % START_PATH)
    return total, steps


def part(bench, servers, runs):
    """The 5,000-file game in the playable part: fresh and update, launcher and reference."""
    try:
        package = make_package(bench)
        url = serve(servers, package)
    except Exception as e:  # a changed extraction benchmark must not end the other parts
        return bench.skipped("the 5,000-file package: %r" % e)
    dl = os.path.join(bench.BENCH, "playable-5000")
    cases = {"fresh": {"launcher": [], "reference": []}, "update": {"launcher": [], "reference": []}}
    failure = None
    for i in range(runs):
        for case in ("fresh", "update"):
            log("playable, 5,000-file game, %s, round %d of %d" % (case, i + 1, runs))
            old = package if case == "update" else None
            if failure is None:
                result = launcher_round(bench, url, "playable-5000-%s-%d" % (case, i), old)
                if "failed" in result:
                    failure = "%s: %s" % (case, result["failed"])
                    log("launcher: " + failure)
                    for line in result.get("stderr", []):
                        log("  launcher: " + line)
                else:
                    cases[case]["launcher"].append(result)
            cases[case]["reference"].append(reference_round(bench, url, dl, old))
    entries = None
    try:
        put_older_version(package, os.path.join(dl, "count"))
        entries = count_entries(os.path.join(dl, "count"))
    finally:
        shutil.rmtree(dl, ignore_errors=True)
    out = {"server": "throttled", "package_bytes": os.path.getsize(package), "old_tree_entries": entries,
           "start_path": START_PATH, "former_start_path": FORMER_START_PATH}
    for case, figures in cases.items():
        ours = figures["launcher"]
        entry = {"reference": bench.series([total for total, _ in figures["reference"]]),
                 "reference_steps": {key: bench.series([steps[key] for _, steps in figures["reference"]])
                                     for key, _ in REFERENCE_STEPS if key in figures["reference"][0][1]}}
        if ours:
            entry["launcher"] = bench.series([r["playable_s"] for r in ours])
            entry["launcher"]["parallel_parts"] = [r["parallel_parts"] for r in ours]
            entry["launcher"]["attempts"] = [r["attempts"] for r in ours]
            entry["stretches"] = {key: bench.series([r["stretches"][key] for r in ours]) for key, _, _, _ in STRETCHES}
            entry["extraction_began_s"] = [r["extraction_began_s"] for r in ours]
            entry["missed_moments"] = [r["missed"] for r in ours]
            entry["poll_gap_ms"] = [r["poll_gap_ms"] for r in ours]
            entry["diagnostics"] = [r["diagnostics"] for r in ours]
        else:
            entry["launcher"] = bench.skipped("launcher: " + (failure or "not run"))
        out[case] = entry
    return out


# --- the report -----------------------------------------------------------------------------------

GOAL = "time to playable for an update of the 5,000-file game at most 1.00× aria2c + bsdtar + deleting the old tree"
GOAL_LIMIT = 1.00


def section(report, g, out):
    """Markdown lines for the 5,000-file game, appended to out."""
    out.append("### The 5,000-file game: a fresh install and an update\n")
    if not isinstance(g, dict) or "skipped" in g:
        out.append(report.why(g) + "\n")
        return
    out.append("tools/bench_extract.py's 5,000-file package with every entry under a GameSetup folder and the test "
               "game as its start file `%s`: %d bytes, from the throttled server. Update: the install folder's Game "
               "already holds an older version of the game (the same tree, %s files and folders, with its start file "
               "as `%s`). Every other entry matches a file of that Game in size and CRC-32, and the server honours "
               "ranges under a strong ETag, so this update is a repair by entry: the launcher fetches the "
               "package's last MiB and the start file's record only, links every other file in from the old Game, "
               "parks the old Game, moves the new one in and deletes the staging folder with what is left of the old "
               "tree before it starts the game; its download row is that fetch, not the whole package (section 10 "
               "measures repairs and updates of changed files on the realistic line). The references: "
               "aria2c -x4, then bsdtar -xf --strip-components 1 (which lifts GameSetup as it extracts); for the "
               "update into a staging folder, the old Game renamed aside and the new one into place, and rm -rf of "
               "the old tree, all timed. Launcher: from its process start to the game's args.txt.\n"
               % (g["start_path"], g["package_bytes"], "{:,}".format(g["old_tree_entries"]) if g.get("old_tree_entries")
                  else "its", g["former_start_path"]))
    out.append("| Case | Path | Median s | Runs s |")
    out.append("|---|---|---:|---|")
    labels = {"fresh": ("fresh install", "aria2c -x4, then bsdtar -xf"),
              "update": ("update", "aria2c -x4, bsdtar -xf, rm -rf of the old tree")}
    for case in ("fresh", "update"):
        e = g.get(case) or {}
        for key, label in (("launcher", "launcher.exe, start to game start"), ("reference", labels[case][1])):
            v = e.get(key)
            if report.ok(v):
                out.append("| %s | %s | %.3f | %s |" % (labels[case][0], label, v["median"], report.runs_text(v, 3)))
            else:
                out.append("| %s | %s | — | %s |" % (labels[case][0], label, report.why(v)))
    out.append("")
    fresh, update = g.get("fresh") or {}, g.get("update") or {}
    value = report.ratio(fresh.get("launcher"), fresh.get("reference"))
    if value is not None:
        out.append("- fresh install, launcher / (aria2c + bsdtar): %.3f×" % value)
    value = report.ratio(update.get("launcher"), update.get("reference"))
    if value is not None:
        out.append("- update, launcher / (aria2c + bsdtar + rm -rf of the old tree): %.3f×" % value)
        out.append("- goal: %s: %.3f× — %s\n" % (GOAL, value, "met" if value <= GOAL_LIMIT else "not met"))
    else:
        out.append("- goal: %s: not measured\n" % GOAL)
    if "stretches" not in update and "stretches" not in fresh:
        return
    out.append("#### Where the launcher's time goes\n")
    gaps = [ms for case in (fresh, update) for ms in case.get("poll_gap_ms", []) if ms is not None]
    missed = sorted({m for case in (fresh, update) for run in case.get("missed_moments", []) for m in run})
    out.append("The download from the launcher's attempt line (its elapsed_ms, and the moment the line came on "
               "standard error); the rest from its install folder, polled every %.0f ms (median gap between polls "
               "%s): the staging folder `.kavrelgame-work\\.kavrelgame-install-*` appearing (the extraction beside "
               "the download begins), the `.kavrelgame.published` marker, the staging folder gone, the game's args.txt. Medians per stretch, so they need not add up to the median in all. "
               "The reference's steps are timed one by one.%s\n"
               % (POLL_S * 1000, "%.1f ms" % statistics.median(gaps) if gaps else "unknown",
                  " Moments not seen in some runs (a state shorter than a poll; its stretch counts as zero): %s." % ", ".join(missed) if missed else ""))
    out.append("| Stretch | update, launcher s | fresh, launcher s | update, reference s |")
    out.append("|---|---:|---:|---:|")
    fmt = lambda e: "%.3f" % e["median"] if report.ok(e) else ""
    steps = update.get("reference_steps", {})
    reference_of = {"download": "download", "install": "extraction", "deletion": "deletion"}
    for key, label, _, _ in STRETCHES:
        ref = steps.get(reference_of.get(key))
        out.append("| %s | %s | %s | %s |" % (label, fmt(update.get("stretches", {}).get(key)),
                                             fmt(fresh.get("stretches", {}).get(key)), fmt(ref) if ref else ""))
    out.append("| **in all** | **%s** | **%s** | **%s** |\n" % (fmt(update.get("launcher")), fmt(fresh.get("launcher")),
                                                             fmt(update.get("reference"))))
    keys = [key for key, _, _, _ in STRETCHES]
    after = keys[keys.index("download") + 1:]
    if "stretches" in update:
        s = update["stretches"]
        total = sum(s[key]["median"] for key in after)
        out.append("- update, after the last byte: %.3f s, of which deletion of the old tree %.0f %%, the rest of "
                   "the extraction and the exchange %.0f %%" % (total, s["deletion"]["median"] / total * 100,
                                                             s["install"]["median"] / total * 100))
        began = [b for case in (fresh, update) for b in case.get("extraction_began_s", []) if b is not None]
        if began:
            out.append("- the extraction beside the download began %.2f–%.2f s into the download (the staging folder "
                       "appearing)" % (min(began), max(began)))
        ref = steps.get("deletion")
        if report.ok(ref) and ref["median"]:
            out.append("- the old tree's deletion: launcher %.3f s against rm -rf %.3f s (%.1f×)"
                       % (s["deletion"]["median"], ref["median"], s["deletion"]["median"] / ref["median"]))
        out.append("")


def chart_rows(g):
    """(label, entry) rows for the time-to-playable chart."""
    if not isinstance(g, dict) or "skipped" in g:
        return []
    fresh, update = g.get("fresh") or {}, g.get("update") or {}
    return [("5,000 files: launcher", fresh.get("launcher")), ("5,000 files: aria2c + bsdtar", fresh.get("reference")),
            ("update: launcher", update.get("launcher")), ("update: aria2c + bsdtar + rm -rf", update.get("reference"))]
