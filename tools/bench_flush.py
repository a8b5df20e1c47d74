"""What the flushes that make an installation durable cost, for tools/bench's flush part.

Not a test: nothing here passes or fails on a figure. tools/bench.py calls part() with
tools/bench_common.py as `bench`; tools/bench_report.py calls section(), passing itself in as `report`,
so this file imports neither.

The launchers: launcher.exe as players get it (every extracted file flushed before its close, the
package before its publication), and build/win32/helpers/launcher_bench.exe, the same code whose flush
honours KAVREL_BENCH_NO_FLUSH, run with it set. Each round runs the two one after the other, in turn
first, for the 512 MiB package and the 5,000-file game: on the throttled loopback (tools/bench's
servers), and on the realistic line of tools/bench_line.py (as root; HTTP only). Time to playable: from
the launcher's process start to the test game's args.txt; after the download: from the attempt line
to then (the extraction's rest, the swap, the game's start).
"""
import importlib
import os
import sys
import zipfile

VARIANTS = ("flushed", "unflushed")
GOAL = "time to playable with the flushes at most 1.02× without them, on the realistic line"
GOAL_LIMIT = 1.02


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def bench_exe(bench):
    return os.path.join(bench.BUILD, "helpers", "launcher_bench.exe")


def launcher_round(bench, url, name, start_path, variant):
    if variant == "flushed":
        result = bench.launcher_download(url, name, start_path=start_path, timeout=600)
    else:
        result = bench.launcher_download(url, name, start_path=start_path, timeout=600, exe=bench_exe(bench),
                                         env={"KAVREL_BENCH_NO_FLUSH": "1"})
    if "failed" not in result:
        result["after_download_s"] = result["playable_s"] - result["download_done_s"]
    return result


def interleaved(bench, packages, runs, label):
    """{package name: {variant: {"playable_s": series, "after_download_s": series}}} over `runs` rounds."""
    results = {p["name"]: {v: [] for v in VARIANTS} for p in packages}
    failures = []
    for i in range(runs):
        order = VARIANTS if i % 2 == 0 else VARIANTS[::-1]
        for p in packages:
            for variant in order:
                log("flush part, %s, %s, %s, round %d of %d" % (label, p["name"], variant, i + 1, runs))
                result = launcher_round(bench, p["url"], "flush-%s-%s-%s-%d" % (label, p["name"], variant, i),
                                        p["start_path"], variant)
                if "failed" in result:
                    failures.append("%s, %s: %s" % (p["name"], variant, result["failed"]))
                    log("launcher: " + failures[-1])
                    for line in result.get("stderr", []):
                        log("  launcher: " + line)
                else:
                    results[p["name"]][variant].append(result)
    out = {}
    for name, by_variant in results.items():
        out[name] = {}
        for variant, ours in by_variant.items():
            if ours:
                out[name][variant] = {key: bench.series([r[key] for r in ours])
                                      for key in ("playable_s", "after_download_s", "elapsed_s")}
    if failures:
        out["failed"] = failures
    return out


def part(bench, servers, runs, line=True):
    """The throttled loopback, and (with `line`, as root) the realistic line."""
    if not os.path.exists(bench_exe(bench)):
        return bench.skipped("%s is not built" % bench_exe(bench))
    update = importlib.import_module("bench_update")
    try:
        game = update.make_package(bench)
        game_url = update.serve(servers, game)
    except Exception as e:  # a changed extraction benchmark must not end the other parts
        return bench.skipped("the 5,000-file package: %r" % e)
    packages = [{"name": "package_512mib", "url": servers.urls["throttled"], "start_path": "test_game.exe"},
                {"name": "game_5000_files", "url": game_url, "start_path": update.START_PATH}]
    out = {"throttled": interleaved(bench, packages, runs, "throttled")}
    out["line"] = part_line(bench, runs) if line else bench.skipped("not asked for")
    return out


# --- the realistic line ---------------------------------------------------------------------------

def part_line(bench, runs):
    bl = importlib.import_module("bench_line")
    be = importlib.import_module("bench_extract")
    reason = bl.unavailable()
    if reason:
        return bench.skipped(reason)
    if not os.path.exists(be.PACKAGE):
        be.build_package(5000)
    work = os.path.join(bl.WORK, "flush")
    os.makedirs(work, exist_ok=True)
    game = bl.game_package(be.PACKAGE, bench.helper("test_game"), os.path.join(bl.WORK, "Game5000.zip"))
    packages = [{"name": "package_512mib", "path": os.path.join(bench.INPUTS, "GameSetup.zip"),
                 "start_path": "test_game.exe"},
                {"name": "game_5000_files", "path": game, "start_path": "bin/test_game.exe"}]
    for p in packages:
        p["file"] = p["name"] + ".zip"
        with zipfile.ZipFile(p["path"]) as z:
            p["entries"] = len(z.infolist())
        p["bytes"] = os.path.getsize(p["path"])

    def plan(urls):
        for p in packages:
            p["url"] = "%s/%s" % (urls["http"], p["file"])
        return {"runs": runs, "packages": packages}

    out = bl.run_rounds(__file__, work, {p["file"]: p["path"] for p in packages}, plan)
    if "skipped" in out:
        return bench.skipped(out["skipped"])
    out["packages"] = {p["name"]: {"bytes": p["bytes"], "entries": p["entries"]} for p in packages}
    out["rate_bytes_per_s"] = bl.RATE_BYTES_PER_S
    return out


def rounds(plan_path, out_path):
    """In the client namespace: the interleaved rounds over the line."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    importlib.import_module("bench_line").client_rounds(
        plan_path, out_path, lambda bench, plan: interleaved(bench, plan["packages"], plan["runs"], "line"))


# --- the report -----------------------------------------------------------------------------------

NAMES = (("package_512mib", "512 MiB package"), ("game_5000_files", "5,000-file game"))
PLACES = (("throttled", "throttled loopback"), ("line", "realistic line, HTTP"))


def ratio(report, entry, key="playable_s"):
    a, b = (entry.get(v, {}).get(key) for v in VARIANTS)
    if report.ok(a) and report.ok(b):
        return a["median"] / b["median"]
    return None


def section(report, f, out):
    """Markdown lines for the flushes' cost, appended to out."""
    out.append("## 9. What durability costs\n")
    if not isinstance(f, dict) or "skipped" in f:
        out.append(report.why(f) + "\n")
        return
    out.append("Every extracted file is flushed (`FlushFileBuffers`, under Wine an `fsync`) on its extraction thread "
               "before its handle closes, and the downloaded package before the rename that publishes it "
               "(docs/architecture.md, \"What is durable when\"). launcher.exe with the flushes beside "
               "launcher_bench.exe with KAVREL_BENCH_NO_FLUSH set, one after the other in each round, in turn "
               "first; medians of %s round(s), measured %s. Time to playable: from the launcher's process start to the test game's args.txt; "
               "after the download: from the attempt line to then.\n"
               % ((f.get("measured") or {}).get("runs", "?"), (f.get("measured") or {}).get("started", "?")))
    out.append("| Where | Package | With flushes s | Without s | Ratio | After the download, with s | Without s |")
    out.append("|---|---|---|---|---|---|---|")
    for place, place_label in PLACES:
        entries = f.get(place) or {}
        if "skipped" in entries:
            out.append("| %s | — | %s | | | | |" % (place_label, report.why(entries)))
            continue
        for name, label in NAMES:
            entry = entries.get(name) or {}
            r = ratio(report, entry)
            cells = []
            for key in ("playable_s", "after_download_s"):
                for v in VARIANTS:
                    s = (entry.get(v) or {}).get(key)
                    cells.append("%.2f" % s["median"] if report.ok(s) else "—")
            out.append("| %s | %s | %s | %s | %s | %s | %s |" % (place_label, label, cells[0], cells[1],
                                                            "%.3f×" % r if r else "—", cells[2], cells[3]))
        for failure in entries.get("failed", []):
            out.append("\nFailed: %s" % failure)
    out.append("")
    for place, place_label in PLACES:
        for name, label in NAMES:
            entry = (f.get(place) or {}).get(name) or {}
            r = ratio(report, entry)
            if not r or r <= GOAL_LIMIT:
                continue
            cost = {key: entry["flushed"][key]["median"] - entry["unflushed"][key]["median"]
                    for key in ("playable_s", "elapsed_s", "after_download_s")}
            during = ("%.2f s of them while the package arrives (the download's own time grows: under Wine each "
                      "flush is an fsync, on ext4 a commit of the journal, which the download's writes to the same "
                      "disk wait for) and " % cost["elapsed_s"]) if cost["elapsed_s"] > 0.05 else ""
            out.append("- %s, %s: the flushes add %.2f s, %s%.2f s after the last byte (the last files' flushes and "
                       "the package's); where the line is the bottleneck they hide beside it"
                       % (place_label, label, cost["playable_s"], during, cost["after_download_s"]))
    line = f.get("line") or {}
    worst = [ratio(report, line.get(name) or {}) for name, _ in NAMES]
    worst = [w for w in worst if w]
    if worst:
        value = max(worst)
        out.append("- goal: %s: %.3f× — %s" % (GOAL, value, "met" if value <= GOAL_LIMIT else "not met"))
    else:
        out.append("- goal: %s: not measured" % GOAL)
    out.append("")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "rounds":
        rounds(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: bench_flush.py rounds PLAN OUT (tools/bench --parts flush runs it)")
