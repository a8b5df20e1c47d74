"""Repair and update by entry on the realistic line, for tools/bench's repair part.

Not a test: nothing here passes or fails on a figure. tools/bench.py calls part() with
tools/bench_common.py as `bench`; tools/bench_report.py and bench_goals.py call section() and
goal_rows(), passing the report in as `report`, so this file imports neither.

The trees: the 5,000-file game (tools/bench_extract.py's package, its start file bin/game.exe the
test game) and the 512 MiB package's tree (tools/bench.py's, start file test_game.exe), each packed
by tools/pack-package, so an update touches only the entries whose files changed. For each tree:
  repair     the package of the tree; the install folder's Game holds the tree without its start file
  update_1   the tree with 1 % of its files changed (at least one), packed; Game holds the tree as it
  update_10  was, with 10 % changed, its start file under a former name (so the launcher installs)
A changed file has a 4 KiB block rewritten; every fifth grows by 4 KiB as well.

Each round, for each tree: the launcher over each old Game (the copy made before its clock starts),
the launcher's full installation of the repair package (no Game), and aria2c -x4 + bsdtar -xf of
that package. Time to playable: the launcher from its process start to the test game's args.txt;
the reference from aria2c's start to bsdtar's end. Bytes fetched and requests: nginx's access log,
the body bytes sent for the package's URL during the run. The launcher's own count: its attempt
line's downloaded= and its "repair=" line.

The goals' bounds, from each package's central directory: a repair fetches at most the start file's
record (local header, data, up to the next record) + the tail (the last MiB) + one signed piece (none:
these are unsigned); an update at most 1.1 × the records of the entries that differ from the old
Game (size, then CRC-32, as the launcher compares: the changed files and the renamed start file) +
the tail. The folders, made from their names alone (their records are not fetched), are counted
beside them. The join gap: the ranges the launcher's rule (fetch_ranges) gives
for a few gaps, computed here from the same records, beside the ranges= it reported for its own.

Alone: tools/bench_repair.py rounds PLAN OUT (in the line's client namespace; tools/bench runs it).
"""
import importlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
import zipfile
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WORK = os.path.join(ROOT, "build", "bench", "repair")
PACK = os.path.join(ROOT, "tools", "pack-package")
INPUT_FORMAT = 1  # bump when the trees, their changes or the packing change
TAIL_BYTES = 1 << 20
JOIN_GAP = 64 << 10  # kFetchJoinGap in src/package/fetch_ranges.h
STUDIED_GAPS = (0, 64 << 10, 256 << 10, 512 << 10, 2 << 20, 8 << 20)
CASES = (("repair", "start file missing", None), ("update_1", "update, 1 % of the files changed", 1),
         ("update_10", "update, 10 % of the files changed", 10))
TREES = (("game_5000_files", "5,000-file game", "bin/game.exe"), ("package_512mib", "512 MiB package", "test_game.exe"))
GOAL_REPAIR_TIME = 0.05
GOAL_UPDATE_BYTES = 1.1
REPAIR_LINE = re.compile(r"^repair=(entries reused=(\d+) fetched=(\d+) bytes=(\d+) ranges=(\d+)|none reason=(\S+))")
LOG_LINE = re.compile(r'"(\w+) (\S+) HTTP/[\d.]+" (\d{3}) (\d+)')


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def former(start_path):
    stem, ext = os.path.splitext(start_path)
    return stem + "-1" + ext


# --- the trees and the packages -------------------------------------------------------------------

def extract(package, target, strip):
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    subprocess.run(["bsdtar", "-xf", package, "-C", target] + (["--strip-components", "1"] if strip else []),
                   check=True)


def changed_tree(base, target, percent, seed, start_path):
    """base hard-linked into target, then `percent` % of its files (never the start file) replaced by
    changed copies; the changed paths, relative, sorted."""
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-al", base, target], check=True)
    files = sorted(os.path.relpath(os.path.join(d, f), base).replace(os.sep, "/")
                   for d, _, names in os.walk(base) for f in names)
    files.remove(start_path)
    rng = random.Random(seed)
    chosen = sorted(rng.sample(files, max(1, round(len(files) * percent / 100))))
    for i, rel in enumerate(chosen):
        path = os.path.join(target, *rel.split("/"))
        with open(path, "rb") as f:
            data = f.read()
        at = rng.randrange(0, max(1, len(data) - 4096))
        data = data[:at] + rng.randbytes(min(4096, len(data))) + data[at + 4096:]
        if i % 5 == 4:
            data += rng.randbytes(4096)
        os.remove(path)  # the base's file is the same inode: never written through the link
        with open(path, "wb") as f:
            f.write(data)
    return chosen


def pack(folder, out):
    subprocess.run([sys.executable, PACK, folder, out], check=True, stdout=subprocess.DEVNULL)


def records(package):
    """{name: (start, end)} of every entry's record, and the central directory's offset."""
    with zipfile.ZipFile(package) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        directory = z.start_dir
    ends = [i.header_offset for i in infos[1:]] + [directory]
    return {i.filename: (i.header_offset, end) for i, end in zip(infos, ends)}, infos


def differing(package, old_game):
    """The file entries the old Game cannot stand for (missing, other size, other CRC-32), and the folders."""
    files, folders = [], []
    with zipfile.ZipFile(package) as z:
        for info in z.infolist():
            if info.is_dir():
                folders.append(info.filename)
                continue
            path = os.path.join(old_game, *info.filename.split("/")[1:])
            if not os.path.isfile(path) or os.path.getsize(path) != info.file_size or crc32(path) != info.CRC:
                files.append(info.filename)
    return files, folders


def crc32(path):
    value = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            value = zlib.crc32(block, value)
    return value


def join(spans, gap, size):
    """The launcher's rule (fetch_ranges, unsigned): sorted, joined across gaps up to `gap`, the tail
    left out."""
    have = (max(0, size - TAIL_BYTES), size)
    joined = []
    for start, end in sorted(spans):
        if joined and start <= joined[-1][1] + gap:
            joined[-1][1] = max(joined[-1][1], end)
        else:
            joined.append([start, end])
    out = []
    for start, end in joined:
        if end <= have[0] or start >= have[1]:
            out.append((start, end))
            continue
        if start < have[0]:
            out.append((start, have[0]))
        if end > have[1]:
            out.append((have[1], end))
    return out


def describe(package, old_game, start_path):
    """What the goals' bounds and the gap study need of one case."""
    spans, infos = records(package)
    size = os.path.getsize(package)
    files, folders = differing(package, old_game)
    record = lambda name: spans[name][1] - spans[name][0]
    fetched = [spans[n] for n in files]  # a folder is made from its name: its record is not fetched
    out = {"package_bytes": size, "entries": len(infos), "tail_bytes": min(size, TAIL_BYTES),
           "differing_files": len(files), "differing_records_bytes": sum(record(n) for n in files),
           "folders": len(folders), "folder_records_bytes": sum(record(n) for n in folders),
           "start_record_bytes": record("GameSetup/" + start_path),
           "gaps": {str(gap): {"ranges": len(r), "bytes": sum(e - s for s, e in r)}
                    for gap in STUDIED_GAPS for r in [join(fetched, gap, size)]}}
    return out


def inputs(bench, rebuild=False):
    """The trees, packages and old Games of every case under WORK, rebuilt when a source changes."""
    be = importlib.import_module("bench_extract")
    if not os.path.exists(be.PACKAGE):
        be.build_package(5000)
    big = os.path.join(bench.INPUTS, "GameSetup.zip")
    sources = {"game_5000_files": (be.PACKAGE, False), "package_512mib": (big, True)}
    game = bench.helper("test_game")
    stamp = {"format": INPUT_FORMAT, "game": bench.sha256(game),
             "sources": {k: [os.path.getsize(p), int(os.path.getmtime(p))] for k, (p, _) in sources.items()}}
    described = os.path.join(WORK, "inputs.json")
    try:
        with open(described) as f:
            kept = json.load(f)
        if not rebuild and kept["stamp"] == stamp:
            return kept
    except (OSError, ValueError, KeyError):
        pass
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    out = {"stamp": stamp, "trees": {}}
    for key, label, start_path in TREES:
        log("repair part: building the %s's packages" % label)
        d = os.path.join(WORK, key)
        base = os.path.join(d, "tree")
        source, strip = sources[key]
        extract(source, base, strip)
        shutil.copy(game, os.path.join(base, *start_path.split("/")))
        tree = {"start_path": start_path, "cases": {}}
        for case, _, percent in CASES:
            old = os.path.join(d, "old-" + case)
            shutil.rmtree(old, ignore_errors=True)
            subprocess.run(["cp", "-al", base, old], check=True)
            start = os.path.join(old, *start_path.split("/"))
            if percent is None:
                new, changed = base, []
                os.remove(start)
            else:
                new = os.path.join(d, "new-" + case)
                changed = changed_tree(base, new, percent, 20250700 + percent, start_path)
                os.rename(start, os.path.join(old, *former(start_path).split("/")))
            package = os.path.join(d, case + ".zip")
            pack(new, package)
            tree["cases"][case] = dict(describe(package, old, start_path), package=package, old_game=old,
                                       changed_files=len(changed))
        out["trees"][key] = tree
    with open(described, "w") as f:
        json.dump(out, f, indent=2)
    return out


# --- the part -------------------------------------------------------------------------------------

def part(bench, runs):
    bl = importlib.import_module("bench_line")
    reason = bl.unavailable()
    if reason:
        return bench.skipped(reason)
    try:
        made = inputs(bench)
    except Exception as e:  # a changed input of the other parts must not end them
        return bench.skipped("the repair part's packages: %r" % e)
    work = os.path.join(bl.WORK, "repair")
    os.makedirs(work, exist_ok=True)
    files = {}
    for key, tree in made["trees"].items():
        for case, c in tree["cases"].items():
            c["file"] = "%s-%s.zip" % (key, case)
            files[c["file"]] = c["package"]

    def plan(urls):
        return {"runs": runs, "base": urls["http"], "trees": made["trees"],
                "access_log": os.path.join(bl.WORK, "nginx", "access.log")}

    out = bl.run_rounds(__file__, work, files, plan)
    if "skipped" in out:
        return bench.skipped(out["skipped"])
    for key, tree in made["trees"].items():
        for case, c in tree["cases"].items():
            out.setdefault(key, {}).setdefault(case, {})["package"] = {
                k: v for k, v in c.items() if k not in ("package", "old_game", "file")}
    out["rate_bytes_per_s"] = bl.RATE_BYTES_PER_S
    out["round_trip_ms"] = 2 * bl.DELAY_MS
    out["join_gap"] = JOIN_GAP
    return out


# --- the rounds (in the client namespace) ---------------------------------------------------------

class AccessLog:
    """The requests nginx logs for one URL path from the moment this is made."""

    def __init__(self, path, url_path):
        self.path, self.url_path = path, url_path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0

    def read(self):
        time.sleep(0.3)  # nginx writes a request's line when its response has ended
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            text = f.read().decode("utf-8", "replace")
        hits = [m for m in LOG_LINE.finditer(text) if m.group(2) == self.url_path]
        return {"requests": len(hits), "bytes": sum(int(m.group(4)) for m in hits),
                "statuses": sorted({m.group(3) for m in hits})}


def launcher_round(bench, url, name, start_path, old_game):
    bench.settle()
    before = None
    if old_game:
        def before(install):
            subprocess.run(["cp", "-a", old_game, os.path.join(install, "Game")], check=True)
            bench.settle()
    run = bench.LauncherRun(name, url, env={"KAVREL_TRACE_STARTUP": "1"}, start_path=start_path, before_start=before)
    playable, reason = run.wait_playable(600)
    run.end()
    attempt = run.attempt()
    lines = [line for _, line in run.lines]
    if playable is None or attempt is None:
        return {"failed": reason or "no successful attempt line on standard error", "stderr": lines[-20:]}
    elapsed_ms, downloaded, _, _, line_at = attempt
    result = {"playable_s": playable, "elapsed_s": elapsed_ms / 1000, "downloaded": downloaded,
              "after_download_s": playable - line_at, "before_download_s": line_at - elapsed_ms / 1000}
    for line in lines:
        m = REPAIR_LINE.match(line)
        if m:
            result["repair_line"] = line
            if m.group(2):
                result.update(reused=int(m.group(2)), fetched=int(m.group(3)), repair_bytes=int(m.group(4)),
                              ranges=int(m.group(5)))
    return result


def reference_round(bench, url, dl):
    bench.fresh(dl)
    aria = bench.timed(bench.aria2c(url, dl))
    game = bench.fresh(os.path.join(dl, "Game"))
    unpack = bench.timed(["bsdtar", "-xf", os.path.join(dl, "GameSetup.zip"), "-C", game])
    shutil.rmtree(dl, ignore_errors=True)
    return {"playable_s": aria + unpack, "aria2c_s": aria, "bsdtar_s": unpack}


def rounds(plan_path, out_path):
    """In the line's client namespace: the rounds of every case over the line."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    bl = importlib.import_module("bench_line")
    bl.client_rounds(plan_path, out_path, lambda bench, plan: case_rounds(bench, plan, os.path.join(bl.WORK, "repair", "dl")))


def case_rounds(bench, plan, dl):
    """Each tree's cases, the full installation and the reference, in turn, `plan["runs"]` times."""
    runs = {key: {case: [] for case in list(tree["cases"]) + ["full", "reference"]}
            for key, tree in plan["trees"].items()}
    failures = []
    for i in range(plan["runs"]):
        for key, tree in plan["trees"].items():
            jobs = [(case, c["file"], c["old_game"]) for case, c in tree["cases"].items()]
            jobs += [("full", tree["cases"]["repair"]["file"], None), ("reference", tree["cases"]["repair"]["file"], None)]
            for case, file, old in jobs:
                log("repair part, %s, %s, round %d of %d" % (key, case, i + 1, plan["runs"]))
                url = "%s/%s" % (plan["base"], file)
                seen = AccessLog(plan["access_log"], "/" + file)
                if case == "reference":
                    result = reference_round(bench, url, dl)
                else:
                    result = launcher_round(bench, url, "repair-%s-%s-%d" % (key, case, i), tree["start_path"], old)
                result.update(seen.read())
                if "failed" in result:
                    failures.append("%s, %s: %s" % (key, case, result["failed"]))
                    log("launcher: " + failures[-1])
                    for line in result.get("stderr", []):
                        log("  launcher: " + line)
                    continue
                runs[key][case].append(result)
    out = {key: {case: {"runs": results} for case, results in by_case.items()} for key, by_case in runs.items()}
    for by_case in out.values():
        for entry in by_case.values():
            results = entry["runs"]
            for figure in ("playable_s", "bytes", "requests", "elapsed_s", "after_download_s", "before_download_s"):
                values = [r[figure] for r in results if figure in r]
                if values:
                    entry[figure] = bench.series(values, "s" if figure.endswith("_s") else "")
    if failures:
        out["failed"] = failures
    return out


# --- the report -----------------------------------------------------------------------------------

def median(entry):
    return entry.get("median") if isinstance(entry, dict) else None


def bounds(package):
    """(the repair's bytes bound, the update's) of one case's package figures."""
    repair = package["start_record_bytes"] + package["tail_bytes"]  # + one signed piece: none, unsigned
    update = GOAL_UPDATE_BYTES * package["differing_records_bytes"] + package["tail_bytes"]
    return repair, update


def goal_rows(r):
    """(name, value, bound, unit, why) rows for tools/bench_goals.py."""
    rows = []
    for key, label, _ in TREES:
        t = (r or {}).get(key) or {}
        repair = t.get("repair") or {}
        package = repair.get("package")
        b = median(repair.get("bytes"))
        rows.append(("Repair of a missing start file, %s, realistic line: bytes fetched" % label,
                     b / bounds(package)[0] if b is not None and package else None, 1.00,
                     "× start file's record + tail", "repair"))
        full = median((t.get("full") or {}).get("playable_s"))
        ours = median(repair.get("playable_s"))
        rows.append(("Repair of a missing start file, %s, realistic line: time to playable" % label,
                     ours / full if ours is not None and full else None, GOAL_REPAIR_TIME,
                     "× a full installation", "repair"))
        for case, case_label in (("update_1", "1 %"), ("update_10", "10 %")):
            e = t.get(case) or {}
            package = e.get("package")
            b = median(e.get("bytes"))
            bound = package and package["differing_records_bytes"] + package["tail_bytes"]
            rows.append(("Update, %s of the files changed, %s, realistic line: bytes fetched" % (case_label, label),
                         b / bound if b is not None and bound else None, GOAL_UPDATE_BYTES,
                         "× changed entries' records + tail", "repair"))
    return rows


def mib(n):
    return "%.2f" % (n / 2 ** 20)


def section(report, r, out):
    """Markdown lines for repair and update by entry, appended to out."""
    out.append("## 10. Repair and update by entry\n")
    if not isinstance(r, dict) or "skipped" in r:
        out.append(report.why(r) + "\n")
        return
    m = r.get("measured") or {}
    out.append("Packages written by tools/pack-package from the 5,000-file game's tree and the 512 MiB package's "
               "tree; the install folder's Game holds the tree without its start file (repair), or the tree before "
               "1 %% or 10 %% of its files changed, its start file under a former name (update). Each on the realistic "
               "line over HTTP (section 6): the launcher over that Game, the launcher's full installation (no Game) "
               "and aria2c -x4 + bsdtar -xf of the whole package. Bytes and requests: nginx's access log, the body "
               "bytes sent for the package's URL during the run. Medians of %s round(s), measured %s.\n"
               % (m.get("runs", "?"), m.get("started", "?")))
    out.append("| Package | Case | Time to playable s | Bytes fetched MiB | Requests | Launcher's repair line | Bound MiB |")
    out.append("|---|---|---:|---:|---:|---|---:|")
    fmt = lambda e, f="%.2f": f % median(e) if median(e) is not None else "—"
    for key, label, _ in TREES:
        t = r.get(key) or {}
        for case, case_label, _ in CASES:
            e = t.get(case) or {}
            package = e.get("package") or {}
            line = next((x.get("repair_line") for x in e.get("runs", []) if x.get("repair_line")), "—")
            bound = "—"
            if package:
                b = bounds(package)
                bound = mib(b[0] if case == "repair" else b[1])
            out.append("| %s | %s | %s | %s | %s | `%s` | %s |" % (
                label, case_label, fmt(e.get("playable_s")),
                mib(median(e["bytes"])) if median(e.get("bytes")) is not None else "—",
                fmt(e.get("requests"), "%.0f"), line, bound))
        for case, case_label in (("full", "full installation (launcher)"), ("reference", "aria2c -x4 + bsdtar -xf")):
            e = t.get(case) or {}
            out.append("| %s | %s | %s | %s | %s | | |" % (
                label, case_label, fmt(e.get("playable_s")),
                mib(median(e["bytes"])) if median(e.get("bytes")) is not None else "—", fmt(e.get("requests"), "%.0f")))
    out.append("")
    for failure in r.get("failed", []):
        out.append("Failed: %s\n" % failure)
    out.append("What the bounds are made of, from each package's central directory (the launcher's comparison "
               "redone here: size, then CRC-32 against the old Game):\n")
    out.append("| Package | Case | Entries | Start file's record KiB | Differing files | Their records MiB | "
               "Folders (not fetched) | Their records KiB |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for key, label, _ in TREES:
        for case, case_label, _ in CASES:
            p = ((r.get(key) or {}).get(case) or {}).get("package")
            if p:
                out.append("| %s | %s | %d | %.1f | %d | %s | %d | %.1f |" % (
                    label, case_label, p["entries"], p["start_record_bytes"] / 1024, p["differing_files"],
                    mib(p["differing_records_bytes"]), p["folders"], p["folder_records_bytes"] / 1024))
    out.append("")
    gap_section(r, out)
    time_section(r, out)


def gap_section(r, out):
    rate, rtt = r.get("rate_bytes_per_s"), r.get("round_trip_ms")
    out.append("### The join gap\n")
    out.append("The ranges the launcher's rule gives for the records it fetches (the differing files; the tail "
               "left out), computed here for a few gaps; the launcher's own ranges= for its gap "
               "of %d KiB beside them. A request costs about one round trip, %s ms on this line, which at %s MB/s "
               "is the time of %s KB: joining across a gap shorter than that saves time, a longer one costs it. "
               "Estimated time of the ranges: requests × round trip + bytes ÷ rate, as if one after another.\n"
               % (r.get("join_gap", JOIN_GAP) >> 10, rtt, rate and rate / 1e6, rate and rtt and rate * rtt / 1e6))
    out.append("| Package | Case | Gap KiB | Ranges | Bytes MiB | Estimated s | Launcher's ranges= |")
    out.append("|---|---|---:|---:|---:|---:|---:|")
    for key, label, _ in TREES:
        for case, case_label, _ in CASES:
            e = (r.get(key) or {}).get(case) or {}
            p = e.get("package")
            if not p:
                continue
            reported = sorted({x["ranges"] for x in e.get("runs", []) if "ranges" in x})
            for gap, g in p["gaps"].items():
                estimate = g["ranges"] * rtt / 1000 + g["bytes"] / rate if rate and rtt else None
                mine = ", ".join(map(str, reported)) if int(gap) == r.get("join_gap", JOIN_GAP) else ""
                out.append("| %s | %s | %d | %d | %s | %s | %s |" % (
                    label, case_label, int(gap) >> 10, g["ranges"], mib(g["bytes"]),
                    "%.2f" % estimate if estimate is not None else "—", mine))
    out.append("")


def time_section(r, out):
    out.append("### Where the launcher's time goes\n")
    out.append("From its attempt line: before the download (Wine, the start-up, the window, the old Game's "
               "comparison until the first request), the download (elapsed_ms: the tail, then the ranges), after "
               "it (the extraction's rest, the old files linked in, the exchange, the start).\n")
    out.append("| Package | Case | Before the download s | Download s | After s | In all s |")
    out.append("|---|---|---:|---:|---:|---:|")
    fmt = lambda e: "%.2f" % median(e) if median(e) is not None else "—"
    for key, label, _ in TREES:
        for case, case_label, _ in CASES + (("full", "full installation", None),):
            e = (r.get(key) or {}).get(case) or {}
            out.append("| %s | %s | %s | %s | %s | %s |" % (label, case_label, fmt(e.get("before_download_s")),
                                                          fmt(e.get("elapsed_s")), fmt(e.get("after_download_s")),
                                                          fmt(e.get("playable_s"))))
    out.append("")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "rounds":
        rounds(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: bench_repair.py rounds PLAN OUT (tools/bench --parts repair runs it)")
