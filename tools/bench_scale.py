"""The scale part of tools/bench: cost against the size of the work.

Packages of several sizes (64 MiB to 5 GiB: stored random data and deflated text; the 5 GiB one
is ZIP64 and its entries lie past 4 GiB) and of several entry counts (100 to 50,000 small files),
each installed by the real launcher under Wine from nginx on 127.0.0.1 (unthrottled, its ranges):
the download (the attempt line's elapsed_ms; beside it aria2c -x4 of the same package to the same
disk), what follows it up to the game's start (extraction,
the swap into Game, the start) and the time to playable, and the peak private memory of the
launcher's process. The largest package also from nginx with max_ranges 0, where one 200 answer
would carry all of it: what the launcher does there under Wine, and how soon.

Memory is read from Linux, not from the launcher: it reports none of its own, and Wine's
GetProcessMemoryInfo figures are its own estimate of committed memory. The Popen pid is the
Windows process (Wine's loader execs into it); /proc/PID/smaps_rollup's Private_Clean +
Private_Dirty is sampled every 10 ms, for every package alike (the memory part's figure: the pages
only this process holds, which is what a buffer or a leak grows; more often than the memory part's
50 ms, as the smallest package installs in under a second and its peak lasts less than that),
beside /proc/PID/status's VmHWM (the kernel's own peak of the resident set, shared libraries and
all, which no sampling gap can miss).

Packages are cached under build/bench/scale/, named by their parameters and the format below, so a
second run builds nothing; --scale-sizes and --scale-entries choose the series.
"""
import os
import random
import shutil
import threading
import time
import zipfile

import bench_update
import game_trees  # tests/e2e, on the path through tools/bench.py
from bench_extract import text_pool

MIB = 1 << 20
GIB = 1 << 30
FORMAT = 1  # bump when a package builder changes what it writes
DEFAULT_SIZES = "64M,512M,2G,5G"
DEFAULT_ENTRIES = "100,5000,50000"
ENTRY_BYTES = 4096    # each file of the entry-count series
PACK_BYTES = 32 * MIB  # each file of the size series (the last one takes what is left)
STAMP = (2025, 5, 12, 0, 0, 0)
SAMPLE_EVERY = 0.01  # seconds between two reads of the launcher's private memory, for every package

def add_arguments(parser):
    parser.add_argument("--scale-sizes", default=DEFAULT_SIZES,
                        help="package sizes of the scale part, e.g. 64M,512M,2G,5G (empty: none)")
    parser.add_argument("--scale-entries", default=DEFAULT_ENTRIES,
                        help="entry counts of the scale part, e.g. 100,5000,50000 (empty: none)")
    parser.add_argument("--scale-runs", type=int, default=None, help="rounds of the scale part (default --runs)")


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def size_label(n):
    return "%d GiB" % (n // GIB) if n % GIB == 0 else "%d MiB" % (n // MIB)


# --- packages -------------------------------------------------------------------------------------

def cached(bench, name, build):
    """build/bench/scale/NAME.zip: the test game as GameSetup/test_game.exe, then what build(zip)
    adds; made once for these parameters and this test game."""
    path = os.path.join(bench.BENCH, "scale", name + ".zip")
    stamp = {"format": FORMAT, "game": bench.sha256(bench.helper("test_game"))}

    def make(partial):
        bench.log("building %s" % os.path.relpath(path, bench.ROOT))
        started = time.monotonic()
        with open(bench.helper("test_game"), "rb") as f:
            game = f.read()
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as z:
            z.writestr(zipfile.ZipInfo("GameSetup/test_game.exe", date_time=STAMP), game)
            build(z)
        bench.log("built in %.0f s: %d bytes" % (time.monotonic() - started, os.path.getsize(partial)))
    return game_trees.cached_package(path, stamp, make)


def size_package(bench, total):
    """About `total` bytes: 32 MiB files, one deflated text file to three stored random ones; the
    last stored file takes what is left, less the directory."""
    def build(z):
        rng = random.Random(total)
        pool = text_pool(rng, PACK_BYTES)
        index = 0
        while True:
            # Local header + name + its ZIP64 extra, and the central entry, per file to come; the end records.
            name = "GameSetup/data/%03d/pack%05d.bin" % (index // 32, index)
            room = total - z.fp.tell() - (index + 2) * (30 + 46 + 2 * len(name) + 48) - 98
            if index % 4 == 0 and (room > 2 * PACK_BYTES or index == 0):
                info = zipfile.ZipInfo(name.replace(".bin", ".txt"), date_time=STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                cut = rng.randrange(len(pool))
                z.writestr(info, pool[cut:] + pool[:cut], compresslevel=6)
            else:
                size = min(PACK_BYTES, room)
                if size <= 0:
                    return
                z.writestr(zipfile.ZipInfo(name, date_time=STAMP), rng.randbytes(size))
                if size < PACK_BYTES:
                    return
            index += 1
    return cached(bench, "size-%d-f%d" % (total, FORMAT), build)


def entries_package(bench, count):
    """`count` files of 4 KiB in folders of 100, every other one deflated text, the rest stored random."""
    def build(z):
        rng = random.Random(count)
        pool = text_pool(rng, 1 * MIB)
        for i in range(count - 1):
            name = "GameSetup/d%03d/f%05d.dat" % (i // 100, i)
            info = zipfile.ZipInfo(name, date_time=STAMP)
            if i % 2:
                cut = rng.randrange(len(pool) - ENTRY_BYTES)
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, pool[cut:cut + ENTRY_BYTES], compresslevel=6)
            else:
                z.writestr(info, rng.randbytes(ENTRY_BYTES))
    return cached(bench, "entries-%d-f%d" % (count, FORMAT), build)


def describe(path):
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    return {"package_bytes": os.path.getsize(path), "entries": len(infos),
            "unpacked_bytes": sum(i.file_size for i in infos),
            "deflated_entries": sum(1 for i in infos if i.compress_type == zipfile.ZIP_DEFLATED),
            "zip64": os.path.getsize(path) > 0xFFFFFFFF or len(infos) > 0xFFFF}


# --- runs -----------------------------------------------------------------------------------------

def hwm_kib(pid):
    """VmHWM of a process in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class ScaleRun:
    """A bench LauncherRun and the highest VmHWM read while its process lives."""

    def __init__(self, bench, name, url):
        self.run = bench.LauncherRun(name, url, sample_every=SAMPLE_EVERY)
        self.hwm = None
        self._watch = threading.Thread(target=self._read_hwm, daemon=True)
        self._watch.start()

    def _read_hwm(self):
        while self.run.proc.poll() is None:
            kib = hwm_kib(self.run.proc.pid)
            if kib is not None:
                self.hwm = max(kib, self.hwm or 0)
            time.sleep(0.2)

    def end(self):
        self.run.end()
        self._watch.join(5)


def link_into(servers, path, name):
    """The package as /scale/NAME/GameSetup.zip of every nginx listener."""
    served_as = "scale/%s/GameSetup.zip" % name
    bench_update.place(servers, path, served_as)
    return "/" + served_as


def install_once(bench, url, name, package_bytes):
    """One launcher run to the game's start: its figures, or {"failed": ...}."""
    bench.settle()
    run = ScaleRun(bench, name, url)
    # Generous: 5 GiB at 20 MiB/s, twice over (download, then extraction).
    playable, reason = run.run.wait_playable(120 + 2 * package_bytes / (20 * MIB))
    run.end()
    attempt = run.run.attempt()
    if playable is None or attempt is None:
        return {"failed": reason or "no successful attempt line",
                "stderr": [line for _, line in run.run.lines][-20:]}
    elapsed_ms, downloaded, parts, attempts, line_at = attempt
    return {"download_s": elapsed_ms / 1000, "after_download_s": playable - line_at, "playable_s": playable,
            "downloaded": downloaded, "parallel_parts": parts, "attempts": attempts,
            "peak_download_mib": (run.run.peak_kib(line_at) or 0) / 1024,
            "peak_private_mib": (run.run.peak_kib() or 0) / 1024,
            "vm_hwm_mib": (run.hwm or 0) / 1024}


def aria2c_once(bench, url):
    """aria2c -x4 of the same package to the same disk: what the machine's network path and disk
    give any client, so that a bend in the launcher's line can be told from one in the machine's."""
    dl = bench.fresh(os.path.join(bench.BENCH, "scale-dl"))
    try:
        return bench.timed(bench.aria2c(url, dl))
    finally:
        shutil.rmtree(dl, ignore_errors=True)


def point(bench, url, name, description, runs, reference=False):
    figures, aria2c = [], []
    for i in range(runs):
        bench.log("scale %s, round %d of %d" % (name, i + 1, runs))
        result = install_once(bench, url, "scale-%s-%d" % (name, i), description["package_bytes"])
        if "failed" in result:
            bench.log("launcher: " + result["failed"])
            for line in result["stderr"]:
                bench.log("  launcher: " + line)
            return dict(description, launcher=bench.skipped("launcher: " + result["failed"]))
        figures.append(result)
        if reference:
            aria2c.append(aria2c_once(bench, url))
    out = dict(description)
    if aria2c:
        out["aria2c_s"] = bench.series(aria2c)
    for key, unit in (("download_s", "s"), ("after_download_s", "s"), ("playable_s", "s"),
                      ("peak_download_mib", "MiB"), ("peak_private_mib", "MiB"), ("vm_hwm_mib", "MiB")):
        out[key] = bench.series([f[key] for f in figures], unit)
    out["parallel_parts"] = [f["parallel_parts"] for f in figures]
    out["attempts"] = [f["attempts"] for f in figures]
    return out


def whole_answer(bench, url, description):
    """The package from nginx without ranges: the launcher's box (or its install) and when it came."""
    bench.settle()
    run = ScaleRun(bench, "scale-no-ranges", url)
    deadline = time.monotonic() + 120 + description["package_bytes"] / (20 * MIB)
    box, ended = None, None
    while time.monotonic() < deadline:
        if os.path.exists(run.run.args_file):
            ended = "the game started"
            break
        if run.run.proc.poll() is not None:
            ended = "the launcher ended with status %d" % run.run.proc.returncode
            break
        if bench.visible_window("^%s - " % bench.WINDOW_TITLE):
            box = run.run.dialog()
            if box:
                break
        time.sleep(0.05)
    at = run.run.since()
    run.end()
    return {"package_bytes": description["package_bytes"],
            "outcome": "box" if box else (ended or "nothing within the time"),
            "box": box, "seconds": at, "peak_private_mib": (run.run.peak_kib() or 0) / 1024,
            "stderr": [line for _, line in run.run.lines][-6:]}


def part_scale(bench, servers, args):
    runs = args.scale_runs or args.runs
    sizes = [parse_size(s) for s in args.scale_sizes.split(",") if s.strip()]
    counts = [int(s) for s in args.scale_entries.split(",") if s.strip()]
    free = shutil.disk_usage(bench.BENCH).free
    # The cached package, the download cache and the installed tree (up to twice the package).
    need = 4 * max(sizes, default=0) + 2 * GIB
    if free < need:
        return bench.skipped("%.0f GiB free under build/bench, the series needs about %.0f GiB" % (free / GIB, need / GIB))
    out = {"runs": runs, "server": "nginx on 127.0.0.1, unthrottled (sendfile, keep-alive)",
           "memory": "Private_Clean + Private_Dirty of /proc/PID/smaps_rollup every %d ms (peak of the "
                     "samples); VmHWM of /proc/PID/status (the kernel's peak resident set, shared pages "
                     "included)" % round(SAMPLE_EVERY * 1000), "sizes": [], "entries": []}
    base = servers.endpoints["nginx_http"]
    for size in sizes:
        path = size_package(bench, size)
        name = "size-%d" % size
        out["sizes"].append(point(bench, base + link_into(servers, path, name), name, describe(path), runs,
                                  reference=True))
    if sizes:
        largest = max(sizes)
        path = size_package(bench, largest)
        name = "size-%d" % largest
        bench.log("scale %s without ranges" % name)
        out["whole_answer"] = whole_answer(bench, servers.endpoints["nginx_no_ranges"] + link_into(servers, path, name),
                                           describe(path))
    for count in counts:
        path = entries_package(bench, count)
        name = "entries-%d" % count
        out["entries"].append(point(bench, base + link_into(servers, path, name), name, describe(path), runs))
    shutil.rmtree(os.path.join(servers.endpoints["nginx_root"], "scale"), ignore_errors=True)
    return out
