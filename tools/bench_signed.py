"""Time to playable of a signed package with its key configured, in both forms, beside the same
package unsigned and no key, for tools/bench's signed part.

Not a test: nothing here passes or fails on a figure. tools/bench.py calls part() with
tools/bench_common.py as `bench`; tools/bench_report.py calls section(), passing itself in as `report`,
so this file imports neither.

The packages: tools/bench's 512 MiB package and the 5,000-file game (tools/bench_update.py's), each as
it is (unsigned) and in two signed copies made by kavrel-check.exe sign with one key made by
kavrel-check.exe keygen for this run: --form v2 (signed pieces, checked one by one as they arrive, the
extraction beside the download) and --form v1 (one signature over the whole package, so the extraction
can read nothing before the check at the last byte). The servers: the throttled loopback
(tools/bench's nginx, limit_rate per request) and the realistic line of tools/bench_line.py (as root;
HTTP). Each round runs the three variants of each package one after the other, a different one first
in each round. A signed run's install folder gets the key in GameInfo.package_key before its clock
starts.

Where the time goes after the last byte, from the launcher's standard error: the attempt line (the
last byte) to its "extraction=…" line, which comes once the extraction has ended (for v1 the check of
the whole package's hash and then the whole extraction; for v2 and unsigned the last entries' rest),
and from there to the game's start (the exchange into Game, the start).

CNG's SHA-256 under Wine in 32-bit: kavrel-check.exe sign --form v1 reads the whole package through
CNG's SHA-256 before it signs; its time less the check's start-up alone (its usage text) is the hash's.

Alone: tools/bench_signed.py rounds PLAN OUT (in the line's client namespace; tools/bench runs it).
"""
import importlib
import json
import os
import shutil
import subprocess
import sys
import time

KEY_FILE = "bench-package-key.pem"
VARIANTS = ("unsigned", "v2", "v1")
VARIANT_LABELS = {"unsigned": "unsigned, no key", "v2": "signed pieces (v2), key configured",
                  "v1": "whole-package signature (v1), key configured"}
PLACES = (("throttled", "throttled loopback"), ("line", "realistic line, HTTP"))
GOAL = "time to playable of a package signed in pieces (v2), its key configured, within 1.02× of the unsigned one " \
       "on the realistic line"
GOAL_LIMIT = 1.02


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def check_exe(bench):
    return os.path.join(bench.BUILD, "kavrel-check.exe")


def run_check(bench, *args):
    """(seconds, status, standard output) of one kavrel-check.exe run under Wine."""
    started = time.monotonic()
    proc = subprocess.run(["wine", check_exe(bench), *args], env=bench.wine_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    took = time.monotonic() - started
    return took, proc.returncode, proc.stdout.decode("utf-8", "replace")


def new_key(bench, work):
    """(key file, key text) made by kavrel-check.exe keygen."""
    key_file = os.path.join(work, KEY_FILE)
    _, status, out = run_check(bench, "keygen", "--out", bench.win_path(key_file))
    key = out.strip().splitlines()[-1] if status == 0 and out.strip() else None
    if not key or not key.startswith("kavrel-key-v1:"):
        raise RuntimeError("kavrel-check.exe keygen: status %d, %r" % (status, out))
    return key_file, key


def sign(bench, key_file, package, target, form):
    """A copy of `package` at `target` signed in `form`; the seconds its signing took."""
    shutil.copy(package, target)
    bench.settle()
    took, status, out = run_check(bench, "sign", "--key", bench.win_path(key_file), "--form", form,
                                  bench.win_path(target))
    if status != 0:
        raise RuntimeError("kavrel-check.exe sign --form %s: status %d, %r" % (form, status, out))
    return took


def sha256_timings(bench, key_file, signed, runs):
    """kavrel-check.exe sign --form v1 of an already v1-signed copy (each replaces the comment) and
    the check's start-up alone, `runs` times each."""
    whole, floor = [], []
    for _ in range(runs):
        bench.settle()
        took, status, out = run_check(bench, "sign", "--key", bench.win_path(key_file), "--form", "v1",
                                      bench.win_path(signed))
        if status != 0:
            raise RuntimeError("kavrel-check.exe sign --form v1: status %d, %r" % (status, out))
        whole.append(took)
        floor.append(run_check(bench)[0])  # the usage text: Wine and the check's start-up
    return whole, floor


def with_key(key):
    """before_start for a LauncherRun: GameInfo.package_key added to its config/config.json."""
    def add(install):
        path = os.path.join(install, "config", "config.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        config["GameInfo"]["package_key"] = key
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f)
    return add


def after_last_byte(lines, line_at, playable):
    """(last byte → "extraction=…" line s, from there to the game's start s, the line's value) from
    a run's standard error [(seconds since start, line)]."""
    for at, line in lines:
        if line.startswith("extraction=") and at >= line_at:
            return at - line_at, playable - at, line[len("extraction="):]
    return None, None, None


def launcher_round(bench, url, name, start_path, key):
    """One launcher run: time to playable, the download, and the stretches after the last byte."""
    bench.settle()
    run = bench.LauncherRun(name, url, start_path=start_path, before_start=with_key(key) if key else None)
    playable, reason = run.wait_playable(600)
    run.end()
    attempt = run.attempt()
    if playable is None or attempt is None:
        return {"failed": reason or "no successful attempt line on standard error",
                "stderr": [line for _, line in run.lines][-20:]}
    elapsed_ms, _, parts, _, line_at = attempt
    handover, start, extraction = after_last_byte(run.lines, line_at, playable)
    return {"playable_s": playable, "download_s": elapsed_ms / 1000, "parallel_parts": parts,
            "handover_s": handover, "start_s": start, "extraction": extraction}


def interleaved(bench, packages, runs, key, label):
    """{package: {variant: figures}} over `runs` rounds, each variant first in turn; packages:
    [{"name", "start_path", "urls": {variant: url}}]."""
    results = {p["name"]: {v: [] for v in VARIANTS} for p in packages}
    failures = []
    for i in range(runs):
        order = VARIANTS[i % len(VARIANTS):] + VARIANTS[:i % len(VARIANTS)]
        for p in packages:
            for variant in order:
                log("signed part, %s, %s, %s, round %d of %d" % (label, p["name"], variant, i + 1, runs))
                result = launcher_round(bench, p["urls"][variant], "signed-%s-%s-%s-%d" % (label, p["name"], variant, i),
                                        p["start_path"], None if variant == "unsigned" else key)
                if "failed" in result:
                    failures.append("%s, %s: %s" % (p["name"], variant, result["failed"]))
                    log("launcher: " + failures[-1])
                    for line in result["stderr"]:
                        log("  launcher: " + line)
                else:
                    results[p["name"]][variant].append(result)
    out = {}
    for name, by_variant in results.items():
        out[name] = {}
        for variant, ours in by_variant.items():
            if not ours:
                continue
            entry = {k: bench.series([r[k] for r in ours if r[k] is not None])
                     for k in ("playable_s", "download_s", "handover_s", "start_s")}
            entry["extraction"] = sorted({r["extraction"] for r in ours if r["extraction"]})
            entry["parallel_parts"] = [r["parallel_parts"] for r in ours]
            out[name][variant] = entry
    if failures:
        out["failed"] = failures
    return out


def rounds(plan_path, out_path):
    """In the line's client namespace: the interleaved rounds over the line."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    importlib.import_module("bench_line").client_rounds(
        plan_path, out_path,
        lambda bench, plan: interleaved(bench, plan["packages"], plan["runs"], plan["key"], "line"))


def part_line(bench, packages, runs, key):
    bl = importlib.import_module("bench_line")
    reason = bl.unavailable()
    if reason:
        return bench.skipped(reason)
    work = os.path.join(bl.WORK, "signed")
    os.makedirs(work, exist_ok=True)
    files = {"%s-%s.zip" % (p["name"], v): p["files"][v] for p in packages for v in VARIANTS}

    def plan(urls):
        return {"runs": runs, "key": key,
                "packages": [{"name": p["name"], "start_path": p["start_path"],
                              "urls": {v: "%s/%s-%s.zip" % (urls["http"], p["name"], v) for v in VARIANTS}}
                             for p in packages]}

    out = bl.run_rounds(__file__, work, files, plan)
    return bench.skipped(out["skipped"]) if "skipped" in out else out


def part(bench, servers, runs, line=True):
    """The three variants of both packages, interleaved in rounds, on the throttled loopback and
    (with `line`, as root) on the realistic line; and CNG's SHA-256 throughput."""
    if bench.PACKAGE_KEY:
        return bench.skipped("with --signed every launcher run has a key: run this part without it")
    if not os.path.exists(check_exe(bench)):
        return bench.skipped("kavrel-check.exe is not built")
    update = importlib.import_module("bench_update")
    work = bench.fresh(os.path.join(bench.BENCH, "signed"))
    packages = [{"name": "package_512mib", "start_path": "test_game.exe",
                 "files": {"unsigned": os.path.join(bench.INPUTS, "GameSetup.zip")}},
                {"name": "game_5000_files", "start_path": update.START_PATH, "files": {}}]
    try:
        packages[1]["files"]["unsigned"] = update.make_package(bench)
        key_file, key = new_key(bench, work)
        signing = {}
        for p in packages:
            for form in ("v2", "v1"):
                log("signed part, signing %s with --form %s" % (p["name"], form))
                p["files"][form] = os.path.join(work, "%s-%s.zip" % (p["name"], form))
                signing["%s_%s" % (p["name"], form)] = sign(bench, key_file, p["files"]["unsigned"], p["files"][form],
                                                            form)
        whole, floor = sha256_timings(bench, key_file, packages[0]["files"]["v1"], runs)
    except Exception as e:  # a check tool that cannot sign here must not end the other parts
        shutil.rmtree(work, ignore_errors=True)
        return bench.skipped("signing the packages: %r" % e)
    for p in packages:
        p["bytes"] = {v: os.path.getsize(path) for v, path in p["files"].items()}
        p["urls"] = {v: update.serve(servers, path, "signed/%s-%s.zip" % (p["name"], v))
                     for v, path in p["files"].items()}
    size = packages[0]["bytes"]["v1"]
    out = {"packages": {p["name"]: {"bytes": p["bytes"]} for p in packages},
           "signing_s": signing,
           "sha256": {"sign": bench.series(whole), "start_up": bench.series(floor), "package_bytes": size,
                      "mb_per_s": bench.median([size / 1e6 / (s - f) for s, f in zip(whole, floor) if s > f])},
           "throttled": interleaved(bench, packages, runs, key, "throttled")}
    out["line"] = part_line(bench, packages, runs, key) if line else bench.skipped("not asked for")
    shutil.rmtree(work, ignore_errors=True)
    return out


# --- the report -----------------------------------------------------------------------------------

NAMES = (("package_512mib", "512 MiB package"), ("game_5000_files", "5,000-file game"))


def ratio(report, entry, variant, key="playable_s"):
    """`variant`'s median over the unsigned one's, or None."""
    a, b = (entry.get(variant) or {}).get(key), (entry.get("unsigned") or {}).get(key)
    return report.ratio(a, b)


def goal_value(report, s):
    """The worse of the two packages' v2 / unsigned on the line; None unless both were measured."""
    line = s.get("line") if isinstance(s, dict) else None
    values = [ratio(report, (line or {}).get(name) or {}, "v2") for name, _ in NAMES]
    return max(values) if all(values) else None


def where_the_time_goes(report, place_label, label, entry):
    """One line for a signed variant that costs more than the goal allows: its extra time split into
    the download, the stretch from the last byte to "extraction=…" and from there to the start."""
    lines = []
    for variant in ("v2", "v1"):
        r = ratio(report, entry, variant)
        if not r or r <= GOAL_LIMIT:
            continue
        cost = {}
        for key in ("playable_s", "download_s", "handover_s", "start_s"):
            a, b = (entry.get(variant) or {}).get(key), (entry.get("unsigned") or {}).get(key)
            cost[key] = a["median"] - b["median"] if report.ok(a) and report.ok(b) else None
        if any(v is None for v in cost.values()):
            continue
        lines.append("- %s, %s, %s: %.2f s more than unsigned: %.2f s in the download, %.2f s from the last byte "
                     "to \"extraction=%s\", %.2f s from there to the start"
                     % (place_label, label, variant, cost["playable_s"], cost["download_s"], cost["handover_s"],
                        "/".join(entry[variant]["extraction"]) or "?", cost["start_s"]))
    return lines


def section(report, s, out):
    """Markdown lines for signed packages, appended to out."""
    out.append("## 8. A signed package\n")
    if not isinstance(s, dict) or "skipped" in s:
        out.append(report.why(s) + "\n")
        return
    measured = s.get("measured") or {}
    out.append("The 512 MiB package and the 5,000-file game, each unsigned (no key configured) and signed by "
               "`kavrel-check.exe sign` in both forms, the launcher configured with the key "
               "(`GameInfo.package_key`): signed pieces (`--form v2`, each piece checked as it arrives, the "
               "extraction beside the download) and one signature over the whole package (`--form v1`, the "
               "extraction reads nothing before the check at the last byte). The three one after the other in "
               "each round, a different one first in each; medians of %s round(s), measured %s. Time to playable: "
               "from the launcher's process start to the test game's args.txt. Download: the attempt line's "
               "elapsed_ms. Last byte → \"extraction=\": from the attempt line to the launcher's "
               "\"extraction=…\" line, which comes once the extraction has ended (for v1: the rest of the "
               "whole package's hash, its check, then the whole extraction); → start: from there to the "
               "game's start (the exchange into Game, the start). The realistic line is section 6's; judge the "
               "speed there: on the throttled loopback nginx's `limit_rate` lets many short requests outrun it "
               "(section 1). Other builds and tests run on this machine at the same time (load average, 1 min, "
               "%s before the run and %s after): a difference of a few tenths of a second between medians is "
               "inside the runs' spread.\n"
               % (measured.get("runs", "?"), measured.get("started", "?"),
                  "%.1f" % measured["load_before"][0] if measured.get("load_before") else "?",
                  "%.1f" % measured["load_after"][0] if measured.get("load_after") else "?"))
    out.append("Re-run this section alone: `tools/bench --parts signed` (about 15 minutes as root, the realistic "
               "line included).\n")
    out.append("| Where | Package | Variant | Time to playable s | Ratio | Download s | Last byte → \"extraction=\" s "
               "| → start s | Extraction | Runs (playable) s |")
    out.append("|---|---|---|---:|---:|---:|---:|---:|---|---|")
    fmt = lambda e: "%.2f" % e["median"] if report.ok(e) else "—"
    for place, place_label in PLACES:
        entries = s.get(place) or {}
        if "skipped" in entries:
            out.append("| %s | — | — | %s | | | | | | |" % (place_label, report.why(entries)))
            continue
        for name, label in NAMES:
            entry = entries.get(name) or {}
            for variant in VARIANTS:
                e = entry.get(variant)
                if not e:
                    out.append("| %s | %s | %s | — | | | | | | not measured |" % (place_label, label,
                                                                                  VARIANT_LABELS[variant]))
                    continue
                r = ratio(report, entry, variant) if variant != "unsigned" else None
                out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    place_label, label, VARIANT_LABELS[variant], fmt(e["playable_s"]), "%.3f×" % r if r else "",
                    fmt(e["download_s"]), fmt(e["handover_s"]), fmt(e["start_s"]), ", ".join(e["extraction"]),
                    report.runs_text(e["playable_s"], 2) if report.ok(e["playable_s"]) else ""))
    out.append("")
    for place, place_label in PLACES:
        for failure in (s.get(place) or {}).get("failed", []):
            out.append("- failed (%s): %s" % (place_label, failure))
    for place, place_label in PLACES:
        for name, label in NAMES:
            out += where_the_time_goes(report, place_label, label, (s.get(place) or {}).get(name) or {})
    value = goal_value(report, s)
    if value is None:
        out.append("- goal: %s: not measured" % GOAL)
    else:
        out.append("- goal: %s, the worse of the two packages: %.3f× — %s" % (GOAL, value,
                                                                          "met" if value <= GOAL_LIMIT else "not met"))
    out.append("- v1 has no goal of its own: its extraction waits for the check at the last byte by design, so "
               "whatever of its hash has not kept up and the whole extraction come after the download; its rows "
               "show what signed pieces save")
    sha = s.get("sha256") or {}
    if sha.get("mb_per_s"):
        out.append("- CNG's SHA-256 under Wine (32-bit), from `kavrel-check.exe sign --form v1` of the 512 MiB package "
                   "(%.2f s) less the check's start-up alone (%.2f s): %.0f MB/s, so the whole package takes %.2f s "
                   "to hash; the realistic line gives 12.5 MB/s" % (sha["sign"]["median"], sha["start_up"]["median"],
                                                                   sha["mb_per_s"],
                                                                   sha["package_bytes"] / 1e6 / sha["mb_per_s"]))
    out.append("")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "rounds":
        rounds(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: bench_signed.py rounds PLAN OUT (tools/bench --parts signed runs it)")
