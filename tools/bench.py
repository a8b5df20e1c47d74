#!/usr/bin/python3
"""The measurements behind tools/bench (which sets up, builds and provides a display first).

Not a test: nothing here passes or fails on a figure. Every timing is taken --runs times (3 by
default), the tools interleaved within a round so that a busier moment of the machine falls on all of
them, and the median is reported. The results go to build/bench/results.json; tools/bench_report.py
turns them into docs/benchmarks.md and docs/benchmarks.png.

Parts (each says "skipped: ..." when what it needs is missing from this build):
  download   a 512 MiB package from nginx on 127.0.0.1, unthrottled and at limit_rate 25m per
             connection: the launcher under Wine (the attempt line's elapsed_ms), the plain WinHTTP
             reader over 4 connections (tests/helpers/winhttp_reader.cpp), aria2c -x4 and curl;
             the launcher's private memory is sampled every 50 ms during these runs
  extraction the 5,000-file package of tools/bench_extract.py: extract_package under Wine against
             unzip -q and bsdtar -xf; then the extracted tree walked as delete_tree walks it (the
             listing alone, each entry opened, with the link check) and deleted by delete_tree,
             against rm -rf of bsdtar's tree
  playable   from the launcher's process start to the test game's args.txt, from the throttled
             server, against aria2c -x4 followed by bsdtar -xf, with what comes before the attempt
             (Wine's start, the launcher's start-up to its window, the window to the attempt: its
             start-up trace placed on the run's clock); then the 5,000-file game installed
             fresh and as an update over an older version, against aria2c -x4, bsdtar and rm -rf of
             the old tree, with where the launcher's time goes (tools/bench_update.py)
  line       over a player's line between network namespaces of the bench's own (tools/bench_line.py:
             40 ms round trip with jitter, 100 Mbit/s), HTTP and HTTPS, the 512 MiB package and the
             5,000-file game: the launcher's download and time to playable against aria2c -x4 (+ bsdtar
             -xf) and curl, and the ping across the line idle and under each client's load
  scale      packages of 64 MiB to 5 GiB and of 100 to 50,000 entries installed by the launcher
             under Wine from nginx: time and peak memory against bytes and entries, and the
             largest from a server without ranges (tools/bench_scale.py; --scale-sizes,
             --scale-entries and --scale-runs choose the series)
  signed     time to playable of the 512 MiB package and the 5,000-file game signed in pieces (v2) and
             whole (v1), the key configured, beside each unsigned and no key, on the throttled loopback
             and, as root, on the realistic line, with where the time goes after the last byte and CNG's
             SHA-256 throughput (tools/bench_signed.py)
  repair     repair and update by entry on the realistic line (as root): the 5,000-file game and the
             512 MiB package packed by tools/pack-package, repaired with the start file missing and
             updated over an older version with 1 % and 10 % of the files changed, beside a full
             installation and aria2c -x4 + bsdtar: time to playable, bytes and requests from nginx's
             log (tools/bench_repair.py)
  flush      time to playable of the 512 MiB package and the 5,000-file game with the installation's
             flushes and without them (launcher_bench.exe, KAVREL_BENCH_NO_FLUSH), on the throttled
             loopback and, as root, on the realistic line (tools/bench_flush.py)
  startup    from process start to the window on screen under a warm Wine: the launcher against a
             hello-world window (tests/helpers/hello_window.cpp), --startup-runs times (9 by
             default, they are short); both write their start-up trace (KAVREL_TRACE_STARTUP), so
             the launcher's steps and Wine's own floor are recorded; the launcher's idle memory

A run of some parts only keeps the other parts' figures from build/bench/results.json, each part
saying when and by which command it was measured.

Usage: tools/bench.py [--runs N] [--startup-runs N] [--parts download,extraction,playable,line,scale,signed,flush,repair,startup]
                      [--scale-sizes 64M,512M,2G,5G] [--scale-entries 100,5000,50000] [--scale-runs N]
                      [--rebuild-inputs] [PART...]
(parts named without --parts, as in "tools/bench.py download", replace the list)
"""
import argparse
import datetime
import importlib
import json
import os
import platform
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bench_common  # noqa: E402  (what the parts run elsewhere share with this file)
from bench_common import (BENCH, BUILD, CONNECTIONS, DOWNLOAD_LINE, INPUTS, LIMIT_BYTES_PER_S, RUNS_DIR,  # noqa: E402
                          TRACE_LINE, WINDOW_TITLE, LauncherRun, aria2c, fresh, helper, keep_wine_warm,
                          launcher_download, load_average, log, median, series, settle, sha256, skipped, timed,
                          visible_window, warm_wine, win_path, wine_env)
import bench_scale  # noqa: E402
RESULTS = os.path.join(BENCH, "results.json")
SERVE = os.path.join(ROOT, "tests", "servers", "serve.py")

PACKAGE_BYTES = 512 << 20
LIMIT_RATE = "25m"  # nginx: 25 × 1024 × 1024 bytes a second, per connection (LIMIT_BYTES_PER_S)
HELLO_TITLE = "Kavrel Bench Hello"
PACKAGE_FORMAT = 1  # bump when make_download_package changes what it writes


# --- the machine ----------------------------------------------------------------------------------

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    fs = subprocess.run(["stat", "-f", "-c", "%T", BENCH], capture_output=True, text=True).stdout.strip()
    return {"cpu": model, "cores": os.cpu_count(), "ram_gib": round(mem_kb / 2 ** 20, 1),
            "kernel": platform.release(), "wine": wine, "disk_fs": fs,
            "nginx": subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip(),
            "curl": first_line(["curl", "--version"]), "aria2c": first_line(["aria2c", "--version"]),
            "bsdtar": first_line(["bsdtar", "--version"]), "unzip": first_line(["unzip", "-v"])}


def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0].strip()
    except (OSError, IndexError):
        return "missing"


# --- inputs ---------------------------------------------------------------------------------------

def make_download_package(rebuild):
    """build/bench/inputs/GameSetup.zip: exactly 512 MiB, a top-level GameSetup folder holding the
    test game (the start file) and stored random data that no transfer can compress. Rebuilt only
    when the test game or this format changes."""
    os.makedirs(INPUTS, exist_ok=True)
    package = os.path.join(INPUTS, "GameSetup.zip")
    stamp_path = package + ".stamp"
    game = helper("test_game")
    stamp = {"format": PACKAGE_FORMAT, "game": sha256(game)}
    if not rebuild and os.path.exists(package):
        try:
            with open(stamp_path) as f:
                if json.load(f) == stamp:
                    return package
        except (OSError, ValueError):
            pass
    log("building %s (512 MiB)" % package)
    with open(game, "rb") as f:
        game_bytes = f.read()
    rng = random.Random(20250512)
    names = ["GameSetup/test_game.exe"] + ["GameSetup/data/pack%02d.bin" % i for i in range(64)]
    # Stored entries without extras: a local header (30 + name) and a central one (46 + name)
    # each, and the 22-byte end record; the last pack takes what is left of 512 MiB.
    overhead = sum(76 + 2 * len(n.encode()) for n in names) + 22
    sizes = [len(game_bytes)] + [8 << 20] * 63
    sizes.append(PACKAGE_BYTES - overhead - sum(sizes))
    partial = package + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo(names[0], date_time=(2025, 5, 12, 0, 0, 0)), game_bytes)
        for name, size in zip(names[1:], sizes[1:]):
            z.writestr(zipfile.ZipInfo(name, date_time=(2025, 5, 12, 0, 0, 0)), rng.randbytes(size))
    os.replace(partial, package)
    if os.path.getsize(package) != PACKAGE_BYTES:
        log("note: the package is %d bytes, not %d" % (os.path.getsize(package), PACKAGE_BYTES))
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    return package


def signed_package(package):
    """A signed copy of `package` beside it, signed with a new key whose text the runs are given."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import package_signing
    key = package_signing.new_key()
    signed = package[:-len(".zip")] + "-signed.zip"
    log("signing %s" % signed)
    package_signing.sign_file(package, signed, key)
    bench_common.PACKAGE_KEY = package_signing.key_text(key)
    return signed


# --- servers --------------------------------------------------------------------------------------

class Servers:
    """tests/servers/serve.py's nginx (sendfile on, keep-alive; one plain and one throttled server)
    with the package, when one is given, linked into its root."""

    def __init__(self, package):
        self.dir = os.path.join(BENCH, "servers")
        env = dict(os.environ, KAVREL_TEST_LIMIT_RATE=LIMIT_RATE)
        subprocess.run([sys.executable, SERVE, "start", self.dir], env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "endpoints.json")) as f:
            self.endpoints = json.load(f)
        target = os.path.join(self.endpoints["nginx_root"], "GameSetup.zip")
        if package:
            try:
                os.link(package, target)
            except OSError:
                shutil.copy(package, target)
        self.urls = {"unthrottled": self.endpoints["nginx_http"] + "/GameSetup.zip",
                     "throttled": self.endpoints["nginx_throttled"] + "/GameSetup.zip"}
        self.refused = self.endpoints["refused"] + "/GameSetup.zip"

    def stop(self):
        subprocess.run([sys.executable, SERVE, "stop", self.dir], check=False)


def winhttp_reader(url, out_file):
    settle()
    proc = subprocess.run(["wine", helper("winhttp_reader"), url, win_path(out_file), str(CONNECTIONS)],
                          env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    out = proc.stdout.decode("utf-8", "replace")
    m = re.search(r"elapsed_ms=(\d+)", out)
    if proc.returncode != 0 or not m:
        raise RuntimeError("winhttp_reader: %s" % out.strip())
    return int(m.group(1)) / 1000


# --- parts ----------------------------------------------------------------------------------------

def part_download(servers, runs, launcher_ok):
    """The download side by side, and the launcher runs that the playable and memory parts read."""
    dl = fresh(os.path.join(BENCH, "dl"))
    out = {"package_bytes": os.path.getsize(os.path.join(INPUTS, "GameSetup.zip")),
           "destination": "build/bench/dl (curl, aria2c, reader) and the Wine prefix's temporary folder "
                          "(launcher): the same disk, no tmpfs",
           "servers": {}}
    launcher_runs = {"unthrottled": [], "throttled": []}
    for server in ("unthrottled", "throttled"):
        url = servers.urls[server]
        figures = {"launcher": [], "winhttp_reader": [], "aria2c": [], "curl": []}
        for i in range(runs):
            log("download %s, round %d of %d" % (server, i + 1, runs))
            if launcher_ok["ok"]:
                result = launcher_download(url, "download-%s-%d" % (server, i))
                if "failed" in result:
                    launcher_ok.update(ok=False, reason=result["failed"])
                    log("launcher: " + result["failed"])
                    for line in result["stderr"]:
                        log("  launcher: " + line)
                else:
                    launcher_runs[server].append(result)
                    figures["launcher"].append(result["elapsed_s"])
            figures["winhttp_reader"].append(winhttp_reader(url, os.path.join(dl, "reader.bin")))
            os.remove(os.path.join(dl, "reader.bin"))
            figures["aria2c"].append(timed(aria2c(url, dl)))
            os.remove(os.path.join(dl, "GameSetup.zip"))
            figures["curl"].append(timed(["curl", "-sS", "-o", os.path.join(dl, "GameSetup.zip"), url]))
            os.remove(os.path.join(dl, "GameSetup.zip"))
        entry = {name: series(values) for name, values in figures.items() if values}
        if not figures["launcher"]:
            entry["launcher"] = skipped("launcher download: " + launcher_ok.get("reason", "not run"))
        else:
            entry["launcher"]["parallel_parts"] = [r["parallel_parts"] for r in launcher_runs[server]]
            entry["launcher"]["attempts"] = [r["attempts"] for r in launcher_runs[server]]
        out["servers"][server] = entry
    out["limit_line_s"] = out["package_bytes"] / (CONNECTIONS * LIMIT_BYTES_PER_S)
    shutil.rmtree(dl, ignore_errors=True)
    return out, launcher_runs


def part_playable(servers, runs, launcher_runs, launcher_ok):
    dl = os.path.join(BENCH, "playable")
    url = servers.urls["throttled"]
    reference = []
    for i in range(runs):
        log("playable reference, round %d of %d" % (i + 1, runs))
        fresh(dl)
        settle()
        started = time.monotonic()
        subprocess.run(aria2c(url, dl), check=True, stdout=subprocess.DEVNULL)
        game = fresh(os.path.join(dl, "Game"))
        subprocess.run(["bsdtar", "-xf", os.path.join(dl, "GameSetup.zip"), "-C", game], check=True)
        reference.append(time.monotonic() - started)
    shutil.rmtree(dl, ignore_errors=True)
    out = {"server": "throttled", "aria2c_then_bsdtar": series(reference)}
    ours = [r["playable_s"] for r in launcher_runs["throttled"]]
    if ours:
        out["launcher"] = series(ours)
        # From the attempt line to the game's start: extraction, publication and the start itself.
        out["launcher_after_download"] = series([r["playable_s"] - r["download_done_s"]
                                                 for r in launcher_runs["throttled"]])
        # From the process start to the attempt's start: Wine, the launcher's start-up, the window.
        out["launcher_before_download"] = series([r["download_done_s"] - r["elapsed_s"]
                                                  for r in launcher_runs["throttled"]])
        traced = [r for r in launcher_runs["throttled"] if "shown_s" in r]
        if traced:
            out["launcher_wine_start"] = series([r["created_s"] for r in traced])
            out["launcher_to_window"] = series([r["shown_s"] - r["created_s"] for r in traced])
            out["launcher_window_to_attempt"] = series([r["download_done_s"] - r["elapsed_s"] - r["shown_s"]
                                                        for r in traced])
    else:
        out["launcher"] = skipped("launcher download: " + launcher_ok.get("reason", "not run"))
    # The 5,000-file game, fresh and as an update over an older version: tools/bench_update.py.
    out["game_5000"] = importlib.import_module("bench_update").part(bench_common, servers, runs)
    return out


def part_extraction(runs):
    """Through tools/bench_extract.py, the extraction benchmark of the installer's work."""
    try:
        be = importlib.import_module("bench_extract")
    except ImportError:
        return skipped("tools/bench_extract.py (the extraction benchmark) is not on this branch")
    if not os.path.exists(be.HELPER):
        return skipped("%s is not built on this branch" % os.path.relpath(be.HELPER, ROOT))
    try:
        if not os.path.exists(be.PACKAGE):
            be.build_package(5000)
        entries, packed, unpacked = be.describe_package()
        env = wine_env()
        ours, unzip, bsdtar, rm_rf = [], [], [], []
        for i in range(runs):
            log("extraction, round %d of %d" % (i + 1, runs))
            ours.append(be.time_ours(env))
            unzip.append(be.time_native(["unzip", "-q", "-o", be.PACKAGE], be.fresh_dir("out-unzip")))
            tree = be.fresh_dir("out-bsdtar")
            bsdtar.append(be.time_native(["bsdtar", "-xf", be.PACKAGE], tree))
            rm_rf.append(be.time_rm(tree))
        for name in ("out-ours", "out-unzip", "out-bsdtar"):
            shutil.rmtree(os.path.join(be.BENCH, name), ignore_errors=True)
    except Exception as e:  # a changed interface of the extraction benchmark must not end the others
        return skipped("tools/bench_extract.py failed: %r" % e)
    ours_series = lambda key: series([run[key] for run in ours])
    return {"package": {"entries": entries, "compressed_bytes": packed, "unpacked_bytes": unpacked},
            "extract_package": ours_series("extract_seconds"), "bench_extract_process": ours_series("process_seconds"),
            "unzip": series(unzip), "bsdtar": series(bsdtar),
            "peak_private_mib": max(run["peak_private_mib"] for run in ours),
            # The extracted tree, walked and deleted in the helper's process right after the extraction.
            "deletion": {"entries": ours[0]["entries"], "list_walk": ours_series("list_seconds"),
                         "open_walk": ours_series("open_seconds"), "check_walk": ours_series("check_seconds"),
                         "delete_tree": ours_series("delete_seconds"), "rm_rf": series(rm_rf)}}


def part_line(runs):
    """Through tools/bench_line.py, the downloads over a player's line."""
    be = importlib.import_module("bench_extract")
    if not os.path.exists(be.PACKAGE):
        be.build_package(5000)
    try:
        return importlib.import_module("bench_line").part_line(
            runs, os.path.join(INPUTS, "GameSetup.zip"), be.PACKAGE, helper("test_game"))
    except Exception as e:  # a line that cannot be made here must not end the other parts
        return skipped("tools/bench_line.py failed: %r" % e)


def wait_visible(title, proc, timeout=60):
    """The moment a visible window of that title exists, polled as fast as xdotool answers."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        if visible_window("^%s$" % title):
            return time.monotonic()
        if proc.poll() is not None:
            return None
        time.sleep(0.005)
    return None


def trace_of(lines):
    """The start-up trace lines among standard error's: [(step, ms since the process's creation)]."""
    steps = []
    for line in lines:
        m = TRACE_LINE.match(line)
        if m:
            steps.append((m.group(1), float(m.group(2))))
    return steps


def trace_series(traces):
    """Per step, in the order of the trace, the series of its ms over the rounds that traced it."""
    order = []
    for trace in traces:
        for step, _ in trace:
            if step not in order:
                order.append(step)
    return {"steps": order,
            "at_ms": {step: series([dict(t)[step] for t in traces if step in dict(t)], "ms") for step in order}}


def hello_round():
    """(seconds from the wine command to the visible hello window, its trace) or None."""
    keep_wine_warm()
    started = time.monotonic()
    proc = subprocess.Popen(["wine", helper("hello_window")], env=wine_env({"KAVREL_TRACE_STARTUP": "1"}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(raw.decode("utf-8", "replace").rstrip("\r\n")
                                                          for raw in proc.stderr), daemon=True)
    reader.start()
    shown = wait_visible(HELLO_TITLE, proc)
    # Its window maps before its first paint is done: the trace's last step comes just after.
    deadline = time.monotonic() + 5
    while shown is not None and not any(l.startswith("startup: shown ") for l in lines) and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    reader.join(5)
    if shown is None:
        return None
    return shown - started, trace_of(lines)


def part_startup(servers, runs):
    """Launcher and hello window, from process start to the visible window, with their start-up
    traces; and the launcher's private memory with its window shown (its download waits on a
    refused connection). The game's URL is https, as a publisher's would be: the certificate
    trust's warm-up runs beside the start-up, as it does for players."""
    hello_exe = helper("hello_window")
    if not os.path.exists(hello_exe):
        return skipped("hello_window.exe is not built")
    hello, launcher, idle, hello_traces, traces, last_lines = [], [], [], [], [], []
    for i in range(runs + 1):  # round 0 warms Wine up and is not counted
        label = "warm-up" if i == 0 else "round %d of %d" % (i, runs)
        log("startup, " + label)
        measured = hello_round()
        if measured is None:
            return skipped("the hello window did not show")
        if i:
            hello.append(measured[0])
            hello_traces.append(measured[1])

        run = LauncherRun("startup-%d" % i, servers.refused.replace("http://", "https://", 1),
                          env={"KAVREL_TRACE_STARTUP": "1"})
        shown = wait_visible(WINDOW_TITLE, run.proc)
        if shown is not None:
            time.sleep(1.5)  # idle: the window is shown, the download waits to retry
        run.end(timeout=0)
        if shown is None:
            return skipped("the launcher window did not show; its standard error: %r" % [l for _, l in run.lines])
        if i:
            launcher.append(shown - run.started)
            settled = [kib for at, kib in run.samples if shown - run.started + 0.5 <= at <= shown - run.started + 1.5]
            if settled:
                idle.append(median(settled) / 1024)
            lines = [line for _, line in run.lines if not DOWNLOAD_LINE.match(line)]
            traces.append(trace_of(lines))
            last_lines = lines
    out = {"runs": runs, "hello_window": series(hello), "launcher": series(launcher),
           "idle_private_mib": series(idle, "MiB"),
           "poll": "xdotool search --onlyvisible every 5 ms (each call takes a few ms)"}
    if any(traces):
        out["launcher_trace"] = trace_series([t for t in traces if t])
        out["trace_lines"] = last_lines
    else:
        out["launcher_trace"] = skipped("no start-up trace lines on standard error with KAVREL_TRACE_STARTUP=1 "
                                        "in this build")
    if any(hello_traces):
        out["hello_trace"] = trace_series([t for t in hello_traces if t])
    else:
        out["hello_trace"] = skipped("hello_window.exe wrote no start-up trace")
    return out


def part_memory(startup, launcher_runs):
    runs = launcher_runs["unthrottled"] + launcher_runs["throttled"]
    if not runs:
        return skipped("no launcher download ran")
    out = {"peak_download_mib": series([r["peak_download_kib"] / 1024 for r in runs if r["peak_download_kib"]], "MiB"),
           "peak_run_mib": series([r["peak_run_kib"] / 1024 for r in runs if r["peak_run_kib"]], "MiB"),
           "sampling": "Private_Clean + Private_Dirty of /proc/PID/smaps_rollup every 50 ms"}
    if isinstance(startup, dict) and startup.get("idle_private_mib", {}).get("median"):
        out["idle_mib"] = startup["idle_private_mib"]
    return out


# --- main -----------------------------------------------------------------------------------------

ALL_PARTS = ("download", "extraction", "playable", "line", "scale", "signed", "flush", "repair", "startup")


def previous_results():
    try:
        with open(RESULTS, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("part", nargs="*", help="parts to run, as with --parts (tools/bench download)")
    parser.add_argument("--startup-runs", type=int, default=9)
    parser.add_argument("--parts", default=",".join(ALL_PARTS))
    parser.add_argument("--rebuild-inputs", action="store_true")
    parser.add_argument("--signed", action="store_true",
                        help="serve the package signed with a key made for this run, and configure the launcher with the key")
    bench_scale.add_arguments(parser)
    args = parser.parse_args()
    parts = set(args.part) if args.part else set(args.parts.split(","))
    unknown = parts - set(ALL_PARTS)
    if unknown:
        parser.error("unknown parts: " + ",".join(sorted(unknown)))
    downloads = bool(parts & {"download", "playable"})
    transfers = bool(parts & {"download", "playable", "line", "signed", "flush", "repair"})  # the 512 MiB package, the other clients
    tools = {"wine", "nginx", "xdotool"} | ({"curl", "aria2c", "bsdtar"} if transfers else set())
    tools |= {"unzip", "bsdtar"} if "extraction" in parts else set()
    for tool in sorted(tools):
        if not shutil.which(tool):
            sys.exit("bench: %s is missing: run tools/setup" % tool)
    for name in ("test_game", "winhttp_reader", "e2e_driver"):
        if not os.path.exists(helper(name)):
            sys.exit("bench: %s is missing: run tools/build win32" % helper(name))

    os.makedirs(RUNS_DIR, exist_ok=True)
    stamp = {"command": " ".join(["tools/bench"] + sys.argv[1:]), "runs": args.runs,
             "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
             "load_before": load_average()}
    # Some parts only: the others keep what an earlier run measured.
    previous = previous_results() if parts != set(ALL_PARTS) else None
    results = previous if previous else dict(stamp, machine=machine())
    fresh = {}
    package = make_download_package(args.rebuild_inputs) if transfers else None
    if package and args.signed:
        package = signed_package(package)
    warm_wine()
    servers = Servers(package)
    launcher_ok = {"ok": True}
    launcher_runs = {"unthrottled": [], "throttled": []}
    try:
        if downloads:
            fresh["download"], launcher_runs = part_download(servers, args.runs, launcher_ok)
        if "playable" in parts:
            fresh["playable"] = part_playable(servers, args.runs, launcher_runs, launcher_ok)
        if "extraction" in parts:
            fresh["extraction"] = part_extraction(args.runs)
        if "line" in parts:
            fresh["line"] = part_line(args.runs)
        if "scale" in parts:
            fresh["scale"] = bench_scale.part_scale(bench_common, servers, args)
        if "signed" in parts:
            fresh["signed"] = importlib.import_module("bench_signed").part(bench_common, servers, args.runs)
        if "flush" in parts:
            fresh["flush"] = importlib.import_module("bench_flush").part(bench_common, servers, args.runs)
        if "repair" in parts:
            fresh["repair"] = importlib.import_module("bench_repair").part(bench_common, args.runs)
        if "startup" in parts:
            fresh["startup"] = part_startup(servers, args.startup_runs)
        if downloads:
            fresh["memory"] = part_memory(fresh.get("startup") or results.get("startup"), launcher_runs)
        elif isinstance(fresh.get("startup"), dict) and isinstance(results.get("memory"), dict):
            # The idle figure comes from the start-up rounds: a start-up run alone renews it.
            idle = fresh["startup"].get("idle_private_mib") or {}
            if idle.get("median"):
                results["memory"]["idle_mib"] = idle
    finally:
        servers.stop()
    stamp["load_after"] = load_average()
    stamp["finished"] = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    if not previous:
        results.update(stamp)
    for name, value in fresh.items():
        if isinstance(value, dict):
            value["measured"] = stamp
        results[name] = value
    with open(RESULTS + ".tmp", "w") as f:
        json.dump(results, f, indent=2, ensure_ascii=False)
    os.replace(RESULTS + ".tmp", RESULTS)
    log("results in " + os.path.relpath(RESULTS, ROOT))


if __name__ == "__main__":
    main()
