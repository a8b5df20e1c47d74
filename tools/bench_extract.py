#!/usr/bin/env python3
"""Extraction speed of a game package: ours under Wine beside unzip and bsdtar natively, and the
deletion of the extracted tree: delete_tree beside rm -rf.

Builds build/bench/GameSetup.zip once (5,000 files, about 300 MiB compressed and 500 MiB
unpacked: text-like files that deflate well and random ones that do not, of varied sizes, a few
large ones, a start executable), then times, each several times on a warm page cache:
  - build/win32/helpers/bench_extract.exe under Wine (extract_package, timed inside the process,
    and the whole Wine process from outside; then, in the same process, walks of the extracted
    tree that list it, open each entry and check it for links as delete_tree does, and
    delete_tree of the staging directory),
  - unzip -q -o, natively,
  - bsdtar -xf, natively, and rm -rf of its tree right after.
Prints one line per figure with the best and median seconds. Not a test: no figure is asserted.

Usage: tools/bench_extract.py [--runs N] [--files N] [--rebuild]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from kavrel_e2e import win_path, wine_env  # noqa: E402
BENCH = os.path.join(ROOT, "build", "bench")
PACKAGE = os.path.join(BENCH, "GameSetup.zip")
HELPER = os.path.join(ROOT, "build", "win32", "helpers", "bench_extract.exe")
START_PATH = "bin/game.exe"

WORDS = ("level sprite texture shader player enemy weapon health mana quest dialog item inventory "
         "map tile chunk render frame buffer vertex index normal light shadow sound music voice "
         "script config value true false null begin end function local return").split()


def x86_pe():
    """The smallest image the start file check accepts: DOS header, PE signature, Machine 0x014C."""
    pe = bytearray(64)
    pe[0:2] = b"MZ"
    pe[0x3C] = 64
    return bytes(pe) + b"PE\0\0\x4c\x01" + bytes(64)


def text_pool(rng, size):
    """Text-like bytes that deflate to about a third: words, numbers, line structure."""
    parts = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        line += " = %d.%03d\n" % (rng.randint(0, 99999), rng.randint(0, 999))
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def file_sizes(rng, count):
    """Log-uniform sizes from 512 B to 1 MiB, plus a few large files, summing to about 500 MiB."""
    sizes = [int(2 ** rng.uniform(9, 20)) for _ in range(count - 4)]
    sizes += [24 << 20, 16 << 20, 12 << 20, 8 << 20]
    scale = (500 << 20) / (sum(sizes) + 4096)
    return [max(1, int(s * scale)) for s in sizes]


def build_package(count):
    os.makedirs(BENCH, exist_ok=True)
    rng = random.Random(20240501)
    pool = text_pool(rng, 32 << 20)
    partial = PACKAGE + ".part"
    started = time.monotonic()
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr(START_PATH, x86_pe())
        for i, size in enumerate(file_sizes(rng, count - 1)):
            folder = "data/%02d/%02d" % (i % 23, i % 7)
            if rng.random() < 0.55:
                # Compressible: a slice of the text pool (random offset, so files differ).
                offset = rng.randrange(0, max(1, len(pool) - size))
                data = pool[offset:offset + size]
                if len(data) < size:
                    data = (data * (size // max(1, len(data)) + 1))[:size]
                name = "%s/script_%04d.txt" % (folder, i)
            else:
                data = rng.randbytes(size)
                name = "%s/asset_%04d.bin" % (folder, i)
            z.writestr(name, data)
    os.replace(partial, PACKAGE)
    print("built %s in %.1f s" % (PACKAGE, time.monotonic() - started), file=sys.stderr)


def describe_package():
    with zipfile.ZipFile(PACKAGE) as z:
        infos = z.infolist()
        unpacked = sum(i.file_size for i in infos)
    return len(infos), os.path.getsize(PACKAGE), unpacked


def fresh_dir(name):
    path = os.path.join(BENCH, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def settle():
    """Writes back what the previous run left dirty, so it does not slow the next one."""
    subprocess.run(["sync"], check=False)


def time_native(command, cwd):
    settle()
    started = time.monotonic()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def time_rm(path):
    """rm -rf of a tree, wall clock; run right after its extraction, as the helper's delete_tree."""
    started = time.monotonic()
    subprocess.run(["rm", "-rf", path], check=True)
    return time.monotonic() - started


# What the helper times after the extraction, in the same process.
AFTER_EXTRACTION = ("list_seconds", "open_seconds", "check_seconds", "delete_seconds")


def time_ours(env):
    """One run of the helper: its figures by name (seconds, MiB, "entries"), and "process_seconds",
    the Wine process's wall clock less what it times after the extraction (the staging directory
    is gone when it ends)."""
    work = fresh_dir("out-ours")
    settle()
    started = time.monotonic()
    proc = subprocess.run(["wine", HELPER, win_path(PACKAGE), win_path(work), START_PATH], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False)
    wall = time.monotonic() - started
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        raise SystemExit("bench_extract failed (%d): %s" % (proc.returncode, out))
    fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    figures = {key: float(fields[key]) for key in ("extract_seconds", "peak_private_mib", "peak_working_set_mib")
               + AFTER_EXTRACTION}
    figures["entries"] = int(fields["entries"])
    figures["process_seconds"] = wall - sum(figures[key] for key in AFTER_EXTRACTION)
    return figures


def summary(name, values):
    return "%-34s best %6.3f s   median %6.3f s" % (name, min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--rebuild", action="store_true")
    args = parser.parse_args()

    if not os.path.exists(HELPER):
        raise SystemExit("missing %s: run tools/build win32 first" % HELPER)
    for tool in ("unzip", "bsdtar", "wine"):
        if not shutil.which(tool):
            raise SystemExit("missing %s: run tools/setup" % tool)
    if args.rebuild or not os.path.exists(PACKAGE):
        build_package(args.files)
    entries, packed, unpacked = describe_package()
    print("package: %d entries, %.1f MiB compressed, %.1f MiB unpacked"
          % (entries, packed / 2 ** 20, unpacked / 2 ** 20))

    env = wine_env()
    # A wineserver that stays between the runs (and ends by itself 10 s after the last one): its
    # start-up is not part of any figure.
    subprocess.run(["wineserver", "-p10"], env=env, check=False)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)

    runs, unzip, bsdtar, rm_rf = [], [], [], []
    for _ in range(args.runs):
        runs.append(time_ours(env))
        unzip.append(time_native(["unzip", "-q", "-o", PACKAGE], fresh_dir("out-unzip")))
        tree = fresh_dir("out-bsdtar")
        bsdtar.append(time_native(["bsdtar", "-xf", PACKAGE], tree))
        rm_rf.append(time_rm(tree))
    for name in ("out-ours", "out-unzip", "out-bsdtar"):
        shutil.rmtree(os.path.join(BENCH, name), ignore_errors=True)

    ours = [r["extract_seconds"] for r in runs]
    print(summary("extract_package (in process)", ours))
    print(summary("bench_extract.exe (Wine process)", [r["process_seconds"] for r in runs]))
    print(summary("unzip -q", unzip))
    print(summary("bsdtar -xf", bsdtar))
    print("bench_extract.exe peaks: private %.1f MiB, working set %.1f MiB"
          % (max(r["peak_private_mib"] for r in runs), max(r["peak_working_set_mib"] for r in runs)))
    print("ours / bsdtar (medians, in process): %.2f" % (statistics.median(ours) / statistics.median(bsdtar)))
    print("extracted tree: %d entries below Game" % runs[0]["entries"])
    for key, name in (("list_seconds", "walk, listing only"), ("open_seconds", "walk, each entry opened"),
                      ("check_seconds", "walk, with the link check"), ("delete_seconds", "delete_tree (in process)")):
        print(summary(name, [r[key] for r in runs]))
    print(summary("rm -rf of bsdtar's tree", rm_rf))
    share = statistics.median(r["check_seconds"] for r in runs) - statistics.median(r["list_seconds"] for r in runs)
    print("link check (check - list, medians): %.3f s, %.0f us per entry" % (share, share / runs[0]["entries"] * 1e6))


if __name__ == "__main__":
    main()
