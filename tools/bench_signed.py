"""Time to playable of a signed package with its key configured, beside the same package unsigned and
no key, for tools/bench's signed part.

Not a test: nothing here passes or fails on a figure. tools/bench.py calls part() with
tools/bench_common.py as `bench`; tools/bench_report.py calls section(), passing itself in as `report`,
so this file imports neither.

The packages: tools/bench's 512 MiB package as it is (unsigned), and a copy of it signed by
kavrel-check.exe sign with a key made by kavrel-check.exe keygen for this run, both under nginx's root.
Each round runs the two launchers one after the other, in turn first, on the unthrottled server and
then on the throttled one (limit_rate per connection). The signed run's install folder gets the key
in GameInfo.package_key before its clock starts.

The check's own cost: from the attempt line (the last byte) to the installation's start (the
launcher's "extraction=…" line, once the download has returned); the unsigned run's same stretch is
the floor (the package published, the stage changed). The signature check runs in between: whatever
of the package's SHA-256 did not keep up with the download is hashed there.

CNG's SHA-256 under Wine in 32-bit: kavrel-check.exe sign reads the whole package through CNG's
SHA-256 before it signs; its time less the check's start-up alone (its usage text) is the hash's.
"""
import importlib
import json
import os
import shutil
import subprocess
import sys
import time

SIGNED_AS = "signed/GameSetup.zip"  # below nginx's root
KEY_FILE = "bench-package-key.pem"
VARIANTS = ("unsigned", "signed")
SERVERS = ("unthrottled", "throttled")
GOAL = "time to playable with a signed package within 3 % of the unsigned one at the throttled line"
GOAL_LIMIT = 1.03


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def check_exe(bench):
    return os.path.join(bench.BUILD, "kavrel-check.exe")


def run_check(bench, *args):
    """(seconds, standard output) of one kavrel-check.exe run under Wine; raises on a failure."""
    started = time.monotonic()
    proc = subprocess.run(["wine", check_exe(bench), *args], env=bench.wine_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    took = time.monotonic() - started
    return took, proc.returncode, proc.stdout.decode("utf-8", "replace")


def make_signed(bench, package, work, runs):
    """The signed copy of `package` in `work`, its key text, and the hash timings of its signing
    (kavrel-check.exe sign, `runs` times over the same copy: each replaces the comment)."""
    key_file = os.path.join(work, KEY_FILE)
    took, status, out = run_check(bench, "keygen", "--out", bench.win_path(key_file))
    key = out.strip().splitlines()[-1] if status == 0 and out.strip() else None
    if not key or not key.startswith("kavrel-key-v1:"):
        raise RuntimeError("kavrel-check.exe keygen: status %d, %r" % (status, out))
    signed = os.path.join(work, "GameSetup.zip")
    shutil.copy(package, signed)
    sign, floor = [], []
    for _ in range(runs):
        bench.settle()
        took, status, out = run_check(bench, "sign", "--key", bench.win_path(key_file), bench.win_path(signed))
        if status != 0:
            raise RuntimeError("kavrel-check.exe sign: status %d, %r" % (status, out))
        sign.append(took)
        floor.append(run_check(bench)[0])  # the usage text: Wine and the check's start-up
    return signed, key, sign, floor


def serve(servers, package):
    """The signed package below nginx's root: its URL on either server."""
    throttled = importlib.import_module("bench_update").serve(servers, package, SIGNED_AS)
    return {"throttled": throttled, "unthrottled": servers.endpoints["nginx_http"] + "/" + SIGNED_AS}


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


def launcher_round(bench, url, name, key=None):
    """One launcher run of the 512 MiB package: time to playable, the download, the handover."""
    bench.settle()
    run = bench.LauncherRun(name, url, before_start=with_key(key) if key else None)
    playable, reason = run.wait_playable(300)
    run.end()
    attempt = run.attempt()
    if playable is None or attempt is None:
        return {"failed": reason or "no successful attempt line on standard error",
                "stderr": [line for _, line in run.lines][-20:]}
    elapsed_ms, _, parts, attempts, line_at = attempt
    # The extraction itself follows the download; the installation's start is where the check has ended.
    installing = next((t for t, line in run.lines if line.startswith("extraction=")), None)
    return {"playable_s": playable, "download_s": elapsed_ms / 1000, "parallel_parts": parts, "attempts": attempts,
            "handover_s": installing - line_at if installing is not None else None,
            "diagnostics": [[round(t, 3), line] for t, line in run.lines if bench.DOWNLOAD_LINE.match(line)][:8]}


def part(bench, servers, runs):
    """Signed and unsigned, interleaved in rounds, on both servers; and CNG's SHA-256 throughput."""
    if bench.PACKAGE_KEY:
        return bench.skipped("with --signed every launcher run has a key: run this part without it")
    if not os.path.exists(check_exe(bench)):
        return bench.skipped("kavrel-check.exe is not built")
    package = os.path.join(bench.INPUTS, "GameSetup.zip")
    work = bench.fresh(os.path.join(bench.BENCH, "signed"))
    try:
        signed, key, sign, floor = make_signed(bench, package, work, runs)
        signed_urls = serve(servers, signed)
    except Exception as e:  # a check tool that cannot sign here must not end the other parts
        shutil.rmtree(work, ignore_errors=True)
        return bench.skipped("signing the package: %r" % e)
    size = os.path.getsize(signed)
    out = {"package_bytes": size, "limit_line_s": size / (bench.CONNECTIONS * bench.LIMIT_BYTES_PER_S),
           "sha256": {"sign": bench.series(sign), "start_up": bench.series(floor),
                      "mb_per_s": bench.median([size / 1e6 / (s - f) for s, f in zip(sign, floor) if s > f])},
           "servers": {}}
    failure = None
    for server in SERVERS:
        results = {variant: [] for variant in VARIANTS}
        for i in range(runs):
            order = VARIANTS if i % 2 == 0 else VARIANTS[::-1]
            for variant in order:
                if failure:
                    break
                log("signed part, %s, %s, round %d of %d" % (server, variant, i + 1, runs))
                url = signed_urls[server] if variant == "signed" else servers.urls[server]
                result = launcher_round(bench, url, "signed-%s-%s-%d" % (server, variant, i),
                                        key if variant == "signed" else None)
                if "failed" in result:
                    failure = "%s, %s: %s" % (server, variant, result["failed"])
                    log("launcher: " + failure)
                    for line in result.get("stderr", []):
                        log("  launcher: " + line)
                else:
                    results[variant].append(result)
        entry = {}
        for variant, ours in results.items():
            if not ours:
                entry[variant] = bench.skipped("launcher: " + (failure or "not run"))
                continue
            entry[variant] = {key_: bench.series([r[key_] for r in ours if r[key_] is not None])
                              for key_ in ("playable_s", "download_s", "handover_s")}
            entry[variant]["parallel_parts"] = [r["parallel_parts"] for r in ours]
            entry[variant]["diagnostics"] = [r["diagnostics"] for r in ours]
        out["servers"][server] = entry
    shutil.rmtree(work, ignore_errors=True)
    return out


# --- the report -----------------------------------------------------------------------------------

def section(report, s, out):
    """Markdown lines for signed packages, appended to out."""
    out.append("## 8. A signed package\n")
    if not isinstance(s, dict) or "skipped" in s:
        out.append(report.why(s) + "\n")
        return
    out.append("The 512 MiB package signed by `kavrel-check.exe sign` and the launcher configured with its key "
               "(`GameInfo.package_key`), beside the same package unsigned and no key; the two launchers one after "
               "the other in each round, in turn first. Time to playable: from the launcher's process start to the "
               "test game's args.txt. Download: the attempt line's elapsed_ms. After the last byte: from the attempt "
               "line to the installation's start (the launcher's \"extraction=…\" line), where the signature check "
               "sits between the two, with whatever of the package's SHA-256 did not keep up with the download. "
               "Both packages come in the same pieces, 4 MiB: pieces are whole MiB, so the signature's few bytes "
               "do not lengthen each of them. When they did (pieces of 4 MiB + 1 byte), each took one of the "
               "throttled server's bursts more (section 1) and the signed package came 1.3× slower, for no "
               "reason of its own.\n")
    out.append("| Server | Package | Time to playable s | Download s | Last byte → installation s | Runs (playable) s |")
    out.append("|---|---|---:|---:|---:|---|")
    fmt = lambda e: "%.3f" % e["median"] if report.ok(e) else "—"
    ratios = {}
    for server in SERVERS:
        entry = s["servers"].get(server) or {}
        for variant in VARIANTS:
            e = entry.get(variant)
            label = "signed, key configured" if variant == "signed" else "unsigned, no key"
            if not isinstance(e, dict) or "skipped" in e:
                out.append("| %s | %s | — | — | — | %s |" % (server, label, report.why(e)))
                continue
            out.append("| %s | %s | %s | %s | %s | %s |" % (server, label, fmt(e["playable_s"]), fmt(e["download_s"]),
                                                          fmt(e["handover_s"]), report.runs_text(e["playable_s"], 2)))
        pair = [(entry.get(v) or {}).get("playable_s") for v in VARIANTS]
        ratios[server] = report.ratio(pair[1], pair[0])
    out.append("")
    for server in SERVERS:
        if ratios[server] is not None:
            out.append("- %s, time to playable signed / unsigned: %.3f×" % (server, ratios[server]))
    value = ratios["throttled"]
    if value is None:
        out.append("- goal: %s: not measured" % GOAL)
    else:
        out.append("- goal: %s: %.3f× — %s" % (GOAL, value, "met" if value <= GOAL_LIMIT else "not met"))
    sha = s.get("sha256") or {}
    if sha.get("mb_per_s"):
        out.append("- CNG's SHA-256 under Wine (32-bit), from `kavrel-check.exe sign` of the package (%.2f s) less "
                   "the check's start-up alone (%.2f s): %.0f MB/s, so the whole package takes %.2f s to hash"
                   % (sha["sign"]["median"], sha["start_up"]["median"], sha["mb_per_s"],
                      s["package_bytes"] / 1e6 / sha["mb_per_s"]))
    costs = {}
    for server in SERVERS:
        entry = s["servers"].get(server) or {}
        hand = [(entry.get(v) or {}).get("handover_s") for v in VARIANTS]
        if report.ok(hand[0]) and report.ok(hand[1]):
            costs[server] = hand[1]["median"] - hand[0]["median"]
    for server, cost in costs.items():
        out.append("- %s: the check adds %.2f s between the last byte and the installation (signed %.2f s, unsigned "
                   "%.2f s)" % (server, cost, s["servers"][server]["signed"]["handover_s"]["median"],
                                s["servers"][server]["unsigned"]["handover_s"]["median"]))
    throttled = ((s["servers"].get("throttled") or {}).get("signed") or {}).get("download_s")
    if costs.get("throttled", 0) > 0.5 and report.ok(throttled) and sha.get("mb_per_s"):
        # Slower than the hash, and still seconds after the last byte: the hash did not follow the line.
        out.append("- at the throttled line (%.0f MB/s, below SHA-256's %.0f MB/s) the check still costs %.2f s after "
                   "the last byte: the hash did not keep up with the file's contiguous prefix"
                   % (s["package_bytes"] / 1e6 / throttled["median"], sha["mb_per_s"], costs["throttled"]))
    download = ((s["servers"].get("unthrottled") or {}).get("signed") or {}).get("download_s")
    if "unthrottled" in costs and report.ok(download) and sha.get("mb_per_s"):
        line = s["package_bytes"] / 1e6 / download["median"]
        out.append("- unthrottled the check costs %.2f s: the line gives %.0f MB/s against SHA-256's %.0f MB/s, %s"
                   % (costs["unthrottled"], line, sha["mb_per_s"],
                      "so the hash falls behind the download and finishes after it"
                      if line > sha["mb_per_s"] else "so the hash's speed alone need not hold it back"))
    out.append("")
