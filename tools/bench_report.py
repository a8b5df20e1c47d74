#!/usr/bin/python3
"""docs/benchmarks.md and docs/benchmarks.png from build/bench/results.json (written by tools/bench.py).

Usage: tools/bench_report.py [RESULTS] (run by tools/bench; alone it only redraws the report)
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_flush  # noqa: E402  (the launcher with and without its flushes)
import bench_repair  # noqa: E402  (repair and update by entry)
import bench_signed  # noqa: E402  (a signed package beside an unsigned one)
import bench_update  # noqa: E402  (the 5,000-file game's time to playable)
import bench_goals  # noqa: E402
import bench_scale_report  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
RESULTS = os.path.join(ROOT, "build", "bench", "results.json")
MARKDOWN = os.path.join(ROOT, "docs", "benchmarks.md")
CHART = os.path.join(ROOT, "docs", "benchmarks.png")
MIB = 1 << 20
BUSY_LOAD = 1.0  # a load average above this before the run: something else was running

DOWNLOAD_TOOLS = [("launcher", "launcher.exe under Wine (attempt line elapsed_ms)"),
                  ("winhttp_reader", "plain WinHTTP, 4 range connections, under Wine (in process)"),
                  ("aria2c", "aria2c -x4 -s4 -k1M --file-allocation=none (wall clock)"),
                  ("curl", "curl -o, one connection (wall clock)")]


def ok(entry):
    return isinstance(entry, dict) and entry.get("median") is not None


def why(entry):
    if isinstance(entry, dict) and "skipped" in entry:
        return "skipped: " + entry["skipped"]
    return "skipped: not measured in this run"


def runs_text(entry, digits=2):
    return ", ".join("%.*f" % (digits, v) for v in entry["runs"])


def ratio(a, b):
    return a["median"] / b["median"] if ok(a) and ok(b) and b["median"] else None


def goal_line(name, value, limit):
    if value is None:
        return "- %s: not measured" % name
    verdict = "met" if value <= limit else "not met"
    return "- %s: %.3f× (goal ≤ %.2f×) — %s" % (name, value, limit, verdict)


# --- the text -------------------------------------------------------------------------------------

def section_download(r, out):
    d = r.get("download")
    out.append("## 1. Download of a 512 MiB package\n")
    if not d:
        out.append(why(d) + "\n")
        return
    separately(d, r, out)
    size = d["package_bytes"]
    out.append("A ZIP package of %d bytes (stored random data and the test game) from nginx on 127.0.0.1 "
               "(sendfile on, keep-alive; tests/servers/serve.py's configuration), once unthrottled and once "
               "at `limit_rate 25m`. Destination: %s.\n" % (size, d["destination"]))
    out.append("nginx's `limit_rate` holds each *request*, not each connection, to the rate, and does it in "
               "bursts: it writes what the socket takes at once, then pauses for as long as that burst would "
               "take at the rate, and a request ends with its last burst, without the pause. On this loopback "
               "a 4 MiB range goes in two bursts, about 80 ms (50 MB/s), a range 64 KiB longer in three, "
               "about 160 ms (nginx's own request times). The launcher, which fetches the package in ordered "
               "pieces of whole MiB, 4 MiB or more, so that the extraction can follow the download, therefore "
               "gets more than 25 MiB/s a connection from this server, while aria2c and the plain reader ask "
               "once per connection. A player's server throttled this way gives the same; the line in section "
               "6, a cap on the link itself, gives nobody that allowance.\n")
    for server in ("unthrottled", "throttled"):
        figures = d["servers"][server]
        out.append("### %s\n" % server.capitalize())
        out.append("| Client | Median s | MiB/s | Runs s |")
        out.append("|---|---:|---:|---|")
        for key, label in DOWNLOAD_TOOLS:
            e = figures.get(key)
            if ok(e):
                out.append("| %s | %.3f | %.0f | %s |" % (label, e["median"], size / MIB / e["median"], runs_text(e, 3)))
            else:
                out.append("| %s | — | — | %s |" % (label, why(e)))
        launcher = figures.get("launcher")
        if ok(launcher) and launcher.get("parallel_parts"):
            out.append("\nThe launcher's transfers: parallel_parts=%s, attempts=%s." % (
                launcher["parallel_parts"], launcher.get("attempts")))
        out.append("")
        for key, label in DOWNLOAD_TOOLS[1:]:
            value = ratio(launcher, figures.get(key))
            if value is not None:
                out.append("- launcher / %s: %.3f×" % (key, value))
        out.append("")
    t = d["servers"]["throttled"]
    u = d["servers"]["unthrottled"]
    line = {"median": d["limit_line_s"]}
    out.append("Goals (%.2f s is the line's limit for four long requests: the package at 4 × 25 MiB/s):\n"
               % d["limit_line_s"])
    out.append(goal_line("throttled, launcher / line limit", ratio(t.get("launcher"), line), 1.05))
    out.append(goal_line("throttled, launcher / aria2c", ratio(t.get("launcher"), t.get("aria2c")), 1.02))
    out.append(goal_line("unthrottled, launcher / plain WinHTTP reader", ratio(u.get("launcher"), u.get("winhttp_reader")), 1.10))
    unthrottled = ratio(u.get("launcher"), u.get("winhttp_reader"))
    if unthrottled is not None and unthrottled > 1.10:
        out.append("\nThe launcher's download runs beside the extraction, which writes the package's contents to the "
                   "same disk at the same time (the plain reader only writes the package), and fetches 128 pieces "
                   "where the reader makes four requests: unthrottled, where the disk and the client are the limit, "
                   "that is its cost; what it buys is the extraction done by the last byte (section 3).")
    if not ok(t.get("launcher")):
        out.append("\nThe launcher's figures: " + why(t.get("launcher")))
    out.append("")
    out.append("### The size of the ordered pieces\n")
    out.append("A piece costs a request: a round trip (40 ms on a player's line) during which its connection "
               "is idle. At 4 MiB, the least a piece is (`kMinOrderedPiece`, src/downloader/segmented_transfer.h), "
               "that is about 3 % of the piece's time at 25 Mbit/s a connection. A large package comes in about "
               "128 pieces (`kOrderedPieceCount`), so the round trips stay about 32 a connection, and what is left "
               "after the last byte, about three pieces to hash (12 MiB, some 70 ms, for 512 MiB), stays near 1 % "
               "of the transfer whatever the size.\n")


def section_extraction(r, out):
    e = r.get("extraction")
    out.append("## 2. Extraction of a 5,000-file package\n")
    if not e or "skipped" in e:
        out.append(why(e) + "\n")
        return
    separately(e, r, out)
    p = e["package"]
    out.append("%d entries, %.0f MiB compressed, %.0f MiB unpacked (tools/bench_extract.py builds it). Ours is "
               "extract_package in tests/helpers/bench_extract.exe under Wine, timed inside the process, and the whole "
               "Wine process from outside (less the deletion it times afterwards, below); unzip and bsdtar run "
               "natively, wall clock.\n" % (p["entries"], p["compressed_bytes"] / MIB, p["unpacked_bytes"] / MIB))
    out.append("| Tool | Median s | Runs s |")
    out.append("|---|---:|---|")
    for key, label in (("extract_package", "extract_package (in process)"),
                       ("bench_extract_process", "bench_extract.exe (whole Wine process)"),
                       ("unzip", "unzip -q"), ("bsdtar", "bsdtar -xf")):
        out.append("| %s | %.3f | %s |" % (label, e[key]["median"], runs_text(e[key], 3)))
    out.append("")
    out.append(goal_line("extract_package / bsdtar", ratio(e["extract_package"], e["bsdtar"]), 1.2))
    out.append("- extract_package / unzip: %.3f×" % ratio(e["extract_package"], e["unzip"]))
    out.append("- bench_extract.exe peak private memory: %.1f MiB\n" % e["peak_private_mib"])
    section_deletion(e.get("deletion"), out)


def section_deletion(d, out):
    out.append("### Deleting the extracted tree\n")
    if not isinstance(d, dict) or not ok(d.get("delete_tree")):
        out.append(why(d) + "\n")
        return
    n = d["entries"]
    out.append("What the link check costs when an old game of that size is deleted. In the same process, right "
               "after the extraction, bench_extract.exe walks the extracted tree (`<staging>\\Game`, {:,} files and "
               "folders) as delete_tree does (FindFirstFileExW and FindNextFileW, folder by folder) three times: "
               "listing it only; opening and closing each entry's handle as delete_tree opens it "
               "(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, DELETE access for files); and with "
               "delete_tree's link check on that handle (final_path_of, is_entry_itself). Then delete_tree "
               "deletes the whole staging directory. rm -rf runs natively on bsdtar's tree right after its "
               "extraction, wall clock. The shares below are differences of the medians.\n".format(n))
    out.append("| Figure | Median s | Runs s |")
    out.append("|---|---:|---|")
    for key, label in (("list_walk", "walk, listing only"), ("open_walk", "walk, each entry opened and closed"),
                       ("check_walk", "walk, with the link check"),
                       ("delete_tree", "delete_tree of the staging directory (in process)"),
                       ("rm_rf", "rm -rf of bsdtar's tree")):
        out.append("| %s | %.3f | %s |" % (label, d[key]["median"], runs_text(d[key], 3)))
    out.append("")
    listing, opened, checked = (d[key]["median"] for key in ("list_walk", "open_walk", "check_walk"))
    share, opening, final = checked - listing, opened - listing, checked - opened
    out.append("- the link check's share (with the check − listing only): %.3f s, %.0f µs per entry, %.0f %% of "
               "delete_tree" % (share, share / n * 1e6, share / d["delete_tree"]["median"] * 100))
    out.append("  - of which opening and closing the entry: %.0f µs per entry; reading its final path and "
               "comparing: %.0f µs per entry" % (opening / n * 1e6, final / n * 1e6))
    out.append("- delete_tree, per entry: %.0f µs" % (d["delete_tree"]["median"] / n * 1e6))
    out.append("- delete_tree / rm -rf: %.1f×\n" % ratio(d["delete_tree"], d["rm_rf"]))
    out.append("A deletion opens every file in any case (DeleteFileW opens it too), so what the check adds to a "
               "deletion is mainly the final path and the comparison, plus one handle per folder.\n")


def section_playable(r, out):
    p = r.get("playable")
    out.append("## 3. Time to playable\n")
    if not p:
        out.append(why(p) + "\n")
        return
    separately(p, r, out)
    out.append("From the throttled server. The launcher: from its process start to the test game's args.txt "
               "(download, extraction, swap into Game, start through the shell). The reference: aria2c -x4 "
               "followed by bsdtar -xf, wall clock, natively.\n")
    out.append("| Path | Median s | Runs s |")
    out.append("|---|---:|---|")
    for key, label in (("launcher", "launcher.exe, start to game start"),
                       ("launcher_before_download", "  of which before the attempt began (Wine, the launcher's start-up)"),
                       ("launcher_wine_start", "    Wine's start: from the wine command to the launcher's process"),
                       ("launcher_to_window", "    the launcher's start-up to its window shown (its start-up trace)"),
                       ("launcher_window_to_attempt", "    from the window shown to the attempt's start (WinHTTP loaded, the cache file)"),
                       ("launcher_after_download", "  of which after the attempt line (extract, swap, start)"),
                       ("aria2c_then_bsdtar", "aria2c -x4, then bsdtar -xf")):
        e = p.get(key)
        if ok(e):
            out.append("| %s | %.3f | %s |" % (label, e["median"], runs_text(e, 3)))
        elif key == "launcher":
            out.append("| %s | — | %s |" % (label, why(e)))
    value = ratio(p.get("launcher"), p.get("aria2c_then_bsdtar"))
    if value is not None:
        out.append("\n- launcher / (aria2c + bsdtar): %.3f×" % value)
    out.append("")
    bench_update.section(sys.modules[__name__], p.get("game_5000"), out)


def section_memory(r, out):
    m = r.get("memory")
    out.append("## 4. Peak memory\n")
    if not m or "skipped" in m:
        out.append(why(m) + "\n")
        return
    separately(m, r, out)
    out.append("The private memory of the Wine process running launcher.exe (%s). Idle: the window shown, the "
               "download waiting to retry a refused connection (the start-up runs). Peak: during the 512 MiB "
               "download (up to its attempt line), over every download run; and over the whole run, "
               "extraction included.\n" % m["sampling"])
    out.append("| Figure | Median MiB | Runs MiB |")
    out.append("|---|---:|---|")
    for key, label in (("idle_mib", "idle, window shown"), ("peak_download_mib", "peak during the download"),
                       ("peak_run_mib", "peak of the whole run")):
        e = m.get(key)
        if ok(e):
            out.append("| %s | %.1f | %s |" % (label, e["median"], runs_text(e, 1)))
    if ok(m.get("idle_mib")) and ok(m.get("peak_download_mib")):
        above = max(m["peak_download_mib"]["runs"]) - m["idle_mib"]["median"]
        out.append("\n- highest download peak above the idle median: %.1f MiB (goal: under 30 MB, %.1f MiB) — %s"
                   % (above, 30e6 / MIB, "met" if above * MIB < 30e6 else "not met"))
    out.append("")


# Stretches of the start-up between two trace steps (None: the process's creation), in order; they
# add up to the "shown" step. The launcher's steps: src/platform/startup_trace.h and its callers.
LAUNCHER_STAGES = [
    ("Wine's process start: its loader, the imported libraries, the C runtime", None, "entry"),
    ("system libraries loaded from System32 before anything else (windowscodecs and what it imports)",
     "entry", "dll-search"),
    ("instance lock, cache folder, recovery, configuration", "dll-search", "config"),
    ("GDI+, the first use of the display, the window created hidden", "config", "window-created"),
    ("first frame: texts measured, the background awaited, everything drawn and presented",
     "window-created", "frame-presented"),
    ("the window placed, marked and shown", "frame-presented", "shown"),
]
# The stretches that are the launcher's own work (by their first step), not Wine's or the system's.
OWN_STAGE_STARTS = {"dll-search", "window-created", "frame-presented"}
HELLO_STAGES = [("Wine's process start: its loader, the imported libraries, the C runtime", None, "entry"),
                ("window created, shown and painted once", "entry", "shown")]
OUTSIDE = "outside the process: from the wine command to the process's creation, and from the window shown to its map seen by xdotool"
STARTUP_GOAL_MS = 200


def trace_ms(trace, step):
    e = trace["at_ms"].get(step) if isinstance(trace, dict) and "at_ms" in trace else None
    return e["median"] if ok(e) else None


def stages(trace, table, external):
    """[(label, ms)] for the stretches of `table` and the time outside the process."""
    rows = []
    for label, start, end in table:
        a = 0.0 if start is None else trace_ms(trace, start)
        b = trace_ms(trace, end)
        rows.append((label, b - a if a is not None and b is not None else None))
    shown = trace_ms(trace, table[-1][2])
    rows.append((OUTSIDE, external["median"] * 1000 - shown if ok(external) and shown is not None else None))
    return rows


def separately(part, r, out):
    """A line naming the run that measured this part when it is not the run of the page."""
    m = part.get("measured") if isinstance(part, dict) else None
    if m and m.get("started") != r.get("started"):
        out.append("Measured separately: `%s`, from %s to %s, load average before %s.\n" % (
            m["command"], m["started"], m["finished"], ", ".join("%.2f" % x for x in m["load_before"])))


def section_startup(r, out):
    s = r.get("startup")
    out.append("## 5. Start-up\n")
    if not s or "skipped" in s:
        out.append(why(s) + "\n")
        return
    separately(s, r, out)
    out.append("Warm Wine (a persistent wineserver, one discarded round), %s rounds with the two programs "
               "interleaved. From the `wine` command to a visible window of the program's title, polled from "
               "outside with %s. The launcher's game URL is https (a refused port), so the warm-up of the "
               "certificate trust that an https game gets runs beside its start-up.\n" % (s.get("runs", r["runs"]), s["poll"]))
    out.append("| Program | Median ms | Runs ms |")
    out.append("|---|---:|---|")
    for key, label in (("launcher", "launcher.exe"), ("hello_window", "hello_window.exe (a plain Win32 window)")):
        out.append("| %s | %.0f | %s |" % (label, s[key]["median"] * 1000,
                                            ", ".join("%.0f" % (v * 1000) for v in s[key]["runs"])))
    value = ratio(s["launcher"], s["hello_window"])
    out.append("\n- launcher / hello window: %.2f×; the launcher's own share: %.0f ms"
               % (value, (s["launcher"]["median"] - s["hello_window"]["median"]) * 1000))
    launcher_ms = s["launcher"]["median"] * 1000
    out.append("- launcher, from the wine command to its window on screen: %.0f ms (goal under %d ms) — %s\n"
               % (launcher_ms, STARTUP_GOAL_MS, "met" if launcher_ms < STARTUP_GOAL_MS else "not met"))
    t, h = s.get("launcher_trace"), s.get("hello_trace")
    if not isinstance(t, dict) or "at_ms" not in t:
        out.append("Breakdown: " + why(t) + "\n")
        return
    out.append("### Where the time goes\n")
    out.append("Both programs trace their start-up when KAVREL_TRACE_STARTUP is set: one line per step on standard "
               "error with the milliseconds since the process's creation (GetProcessTimes). The stretches "
               "below are differences of the steps' medians; the hello window is Wine's own floor.\n")
    out.append("| Stretch | launcher.exe ms | hello_window.exe ms |")
    out.append("|---|---:|---:|")
    fmt = lambda v: "" if v is None else "%.0f" % v
    hello = isinstance(h, dict) and "at_ms" in h
    floor = stages(h, HELLO_STAGES, s["hello_window"]) if hello else [(label, None) for label, _, _ in HELLO_STAGES] + [(OUTSIDE, None)]
    mine = stages(t, LAUNCHER_STAGES, s["launcher"])
    out.append("| %s | %s | %s |" % (mine[0][0], fmt(mine[0][1]), fmt(floor[0][1])))
    for label, ms in mine[1:-1]:
        out.append("| %s | %s | |" % (label, fmt(ms)))
    out.append("| %s | | %s |" % (floor[1][0], fmt(floor[1][1])))
    entry_to_shown = lambda trace: (trace_ms(trace, "shown") - trace_ms(trace, "entry")
                                    if trace_ms(trace, "shown") is not None and trace_ms(trace, "entry") is not None
                                    else None)
    out.append("| *from the entry to the window shown* | *%s* | *%s* |" % (
        fmt(entry_to_shown(t)), fmt(entry_to_shown(h) if hello else None)))
    out.append("| %s | %s | %s |" % (OUTSIDE, fmt(mine[-1][1]), fmt(floor[-1][1])))
    out.append("| **from the wine command to the window on screen** | **%.0f** | **%.0f** |\n"
               % (launcher_ms, s["hello_window"]["median"] * 1000))
    # The launcher's own work against what Wine and the system take whatever a program does.
    own = [ms for (label, ms), (_, start, _end) in zip(mine, LAUNCHER_STAGES) if start in OWN_STAGE_STARTS]
    if all(ms is not None for _, ms in mine):
        own_ms = sum(own)
        out.append("- the launcher's own steps (lock, cache folder, recovery, configuration, the first frame, placing and "
                   "showing): %.0f ms" % own_ms)
        out.append("- Wine and the system (process start, libraries, the display's first use and the window, outside "
                   "the process): %.0f ms, against %.0f ms for the whole hello window\n"
                   % (launcher_ms - own_ms, s["hello_window"]["median"] * 1000))
    out.append("What the launcher does to keep its own share small: the built-in background is decoded on a thread "
               "of its own while the window is created, and shrunk there to the window's device size by area "
               "averaging (GDI+'s filters take longer than a frame for that under Wine); the first frame copies it "
               "straight into the window's pixels; the font is looked up at the first text; the download, which "
               "loads WinHTTP and connects, waits until the window is on screen, but for an https game the "
               "certificate trust is made ready beside the start-up (under Wine a process's first handshake "
               "otherwise spends about 0.3 s building crypt32's root store and chain engine). The rest is Wine's: loading the "
               "system libraries, the first use of the display, creating, presenting and showing a window.\n")
    out.append("The launcher's steps (median ms since the process's creation; background-decoded runs on a "
               "thread of its own beside the window's creation):\n")
    out.append("| Step | At ms | Runs ms |")
    out.append("|---|---:|---|")
    for step in sorted(t["steps"], key=lambda name: t["at_ms"][name]["median"]):
        e = t["at_ms"][step]
        out.append("| %s | %.1f | %s |" % (step, e["median"], ", ".join("%.0f" % v for v in e["runs"])))
    out.append("")
    lines = s.get("trace_lines")
    if isinstance(lines, list) and lines:
        out.append("Standard error of the last round:\n\n```")
        out.extend(lines)
        out.append("```\n")


LINE_PACKAGES = [("package_512mib", "The 512 MiB package"), ("game_5000_files", "The 5,000-file game")]
LINE_CLIENTS = [("launcher", "launcher.exe under Wine, download (attempt line elapsed_ms)"),
                ("aria2c", "aria2c -x4 -s4 -k1M, download (wall clock)"),
                ("curl", "curl -o, one connection, download (wall clock)"),
                ("launcher_playable", "launcher.exe, start to game start"),
                ("bsdtar", "bsdtar -xf of aria2c's file"),
                ("aria2c_bsdtar", "aria2c -x4, then bsdtar -xf")]
PING_ROWS = [("idle", "idle"), ("launcher", "during the launcher's runs (start, download, extraction)"),
             ("aria2c", "during aria2c's downloads"),
             ("curl", "during curl's")]


def section_line(r, out):
    n = r.get("line")
    out.append("## 6. Over a player's line\n")
    if not n or "skipped" in n:
        out.append(why(n) + "\n")
        return
    separately(n, r, out)
    line = n["line"]
    out.append("Loopback has no latency: the probe, redirects, each connection's handshake and TLS cost nothing "
               "there. Here the clients run in a network namespace of the bench's own (%s) and nginx in another "
               "(%s, named %s by a hosts file of the client namespace; the same settings as tests/servers/serve.py's, "
               "TLS 1.2/1.3 with a certificate of the test CA for that name and address), joined by %s. Each way: %d ms ± %d ms (uniform, in order), at most %.0f Mbit/s "
               "(%d bytes/s) through a %.0f kB queue (%.0f ms at that rate; frames beyond it are dropped): a 100 "
               "Mbit/s broadband line to a server a country away, with a modest modem buffer. Made and removed by "
               "tools/bench_line.py.\n" % (
                   line["client"], line["server"], line.get("server_name", line["server"]), line["how"], line["delay_ms_each_way"], line["jitter_ms_each_way"],
                   line["rate_bytes_per_s"] * 8 / 1e6, line["rate_bytes_per_s"], line["queue_bytes"] / 1e3,
                   1000 * line["queue_bytes"] / line["rate_bytes_per_s"]))
    loads = [load[0] for load in n.get("load_per_round", [])]
    if loads:
        out.append("Load average (1 min) at the start of each round: %s%s.\n" % (
            ", ".join("%.1f" % x for x in loads),
            " — **the machine was busy**: these figures are noisy, a quiet run is the one to judge by"
            if max(loads) > BUSY_LOAD else ""))
    out.append("The round trip as measured (ping every 200 ms across the line; jitter is the mean change from one "
               "reply to the next). Under load the clients fill the queue, and a busy machine stretches "
               "the delays:\n")
    out.append("| Ping | Replies | Median ms | Min ms | 90th pct ms | Max ms | Jitter ms | Loss |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for key, label in PING_ROWS:
        p = n["ping_idle"] if key == "idle" else n.get("ping_loaded", {}).get(key)
        if p and p.get("received"):
            out.append("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f %% |" % (
                label, p["received"], p["median_ms"], p["min_ms"], p["p90_ms"], p["max_ms"], p["jitter_ms"],
                p["loss_percent"]))
    out.append("")
    for proto in ("http", "https"):
        for name, title in LINE_PACKAGES:
            figures = n["protocols"].get(proto, {}).get(name)
            package = n["packages"][name]
            if figures is None:
                continue
            out.append("### %s, %s\n" % (title, proto.upper()))
            # With TCP timestamps a 1500-byte packet carries 1448 bytes of data in a 1514-byte frame.
            out.append("%d bytes, %d entries; the line's floor for the bytes alone: %.2f s, %.2f s with the "
                       "frames' TCP/IP and Ethernet headers.\n" % (
                           package["bytes"], package["entries"], package["line_floor_s"],
                           package["line_floor_s"] * 1514 / 1448))
            out.append("| Client | Median s | MiB/s | Runs s |")
            out.append("|---|---:|---:|---|")
            for key, label in LINE_CLIENTS:
                e = figures.get(key)
                speed = "%.1f" % (package["bytes"] / MIB / e["median"]) if ok(e) and key in (
                    "launcher", "aria2c", "curl") else ""
                if ok(e):
                    out.append("| %s | %.3f | %s | %s |" % (label, e["median"], speed, runs_text(e, 3)))
                elif key == "launcher":
                    failures = figures.get("launcher_failed") or [why(e)]
                    reason = failures[0] if len(failures[0]) < 160 else failures[0][:157] + "…"
                    out.append("| %s | — | | %d run(s) failed: %s |" % (label, len(failures), reason))
            launcher = figures.get("launcher")
            if ok(launcher) and launcher.get("parallel_parts"):
                out.append("\nThe launcher's transfers: parallel_parts=%s, attempts=%s." % (
                    launcher["parallel_parts"], launcher.get("attempts")))
            out.append("")
            for label, a, b in (("download, launcher / aria2c", "launcher", "aria2c"),
                                ("download, launcher / curl", "launcher", "curl"),
                                ("time to playable, launcher / (aria2c + bsdtar)", "launcher_playable",
                                 "aria2c_bsdtar")):
                value = ratio(figures.get(a), figures.get(b))
                if value is not None:
                    out.append("- %s: %.3f×" % (label, value))
            out.append("")


def startup_runs_note(r):
    s = r.get("startup")
    runs = s.get("runs") if isinstance(s, dict) else None
    return " (start-up: %d rounds)" % runs if runs and runs != r["runs"] else ""


def markdown(r):
    m = r["machine"]
    busy = max(r["load_before"][:2]) > BUSY_LOAD
    out = ["# Benchmarks\n",
           "Performance side by side with common tools, measured by `tools/bench` (not a test: nothing "
           "fails on a figure). Every timing is the median of %d runs%s, the tools interleaved within each "
           "round. Regenerate with `tools/bench`; `tools/bench --report-only` redraws this page from "
           "build/bench/results.json.\n" % (r["runs"], startup_runs_note(r)),
           "![Benchmarks](benchmarks.png)\n",
           "## Run\n",
           "- command: `%s`" % r["command"],
           "- from %s to %s" % (r["started"], r["finished"]),
           "- load average (1, 5, 15 min) before: %s, after: %s" % (
               ", ".join("%.2f" % x for x in r["load_before"]), ", ".join("%.2f" % x for x in r["load_after"]))]
    if busy:
        out.append("- **the machine was busy** during this run (other builds and tests beside it): the figures "
                   "are noisy, and a run on a quiet machine is the one to judge by")
    out += ["", "## Machine\n", "| | |", "|---|---|",
            "| CPU | %s |" % m["cpu"], "| cores | %d |" % m["cores"], "| RAM | %.1f GiB |" % m["ram_gib"],
            "| kernel | %s |" % m["kernel"], "| Wine | %s |" % m["wine"], "| disk (build/) | %s |" % m["disk_fs"],
            "| nginx | %s |" % m["nginx"], "| aria2c | %s |" % m["aria2c"], "| curl | %s |" % m["curl"].split(" (")[0],
            "| bsdtar | %s |" % m["bsdtar"].split(" - ")[0], "| unzip | %s |" % m["unzip"].split(" of ")[0], ""]
    bench_goals.section(r, out)
    for section in (section_download, section_extraction, section_playable, section_memory, section_startup,
                    section_line):
        section(r, out)
    bench_scale_report.section(r, out, separately)
    bench_signed.section(sys.modules[__name__], r.get("signed"), out)
    bench_flush.section(sys.modules[__name__], r.get("flush"), out)
    bench_repair.section(sys.modules[__name__], r.get("repair"), out)
    return "\n".join(out).rstrip() + "\n"


# --- the chart ------------------------------------------------------------------------------------

def bars(ax, title, rows, unit="s", reference=None):
    """rows: (label, entry); entries without a median are drawn as skipped."""
    ax.set_title(title, fontsize=10)
    present = [(label, e) for label, e in rows if ok(e)]
    if not present:
        ax.text(0.5, 0.5, "skipped", ha="center", va="center", transform=ax.transAxes, color="gray")
        ax.set_xticks([])
        ax.set_yticks([])
        return
    labels = [label for label, _ in present]
    y = range(len(present))
    ax.barh(y, [e["median"] for _, e in present], color="#4c78a8")
    for i, (_, e) in enumerate(present):
        ax.plot(e["runs"], [i] * len(e["runs"]), "k.", markersize=4)
        ax.text(e["median"], i, " %.2f" % e["median"], va="center", fontsize=8)
    if reference:
        ax.axvline(reference[1], color="#e45756", linestyle="--", linewidth=1)
        ax.text(reference[1], len(present) - 0.5, " " + reference[0], color="#e45756", fontsize=8, va="bottom")
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel(unit, fontsize=8)
    ax.margins(x=0.2)


def stacked(ax, title, rows):
    """rows: (label, [(stretch, ms)]): one bar a row, its stretches side by side in order."""
    ax.set_title(title, fontsize=10)
    rows = [(label, parts) for label, parts in rows if parts and all(ms is not None for _, ms in parts)]
    if not rows:
        ax.text(0.5, 0.5, "skipped", ha="center", va="center", transform=ax.transAxes, color="gray")
        ax.set_xticks([])
        ax.set_yticks([])
        return
    colours = ["#bab0ac", "#4c78a8", "#72b7b2", "#54a24b", "#f58518", "#e45756", "#eeca3b", "#9d755d"]
    named = {}  # stretch: its first bar; one colour a stretch
    for y, (label, parts) in enumerate(rows):
        left = 0.0
        for stretch, ms in parts:
            colour = colours[(list(named).index(stretch) if stretch in named else len(named)) % len(colours)]
            bar = ax.barh(y, ms, left=left, color=colour, edgecolor="white", linewidth=0.5)
            named.setdefault(stretch, bar)
            left += ms
        ax.text(left, y, " %.0f" % left, va="center", fontsize=8)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([label for label, _ in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("ms", fontsize=8)
    ax.margins(x=0.15)
    ax.legend(named.values(), [name if len(name) < 48 else name[:45] + "…" for name in named],
              fontsize=6, loc="lower right")


def startup_rows(s):
    if not isinstance(s.get("launcher_trace"), dict) or "at_ms" not in s["launcher_trace"]:
        return []
    short = ["Wine's process start", "system libraries", "lock, recovery, config", "GDI+, display, window",
             "first frame", "placed and shown", "outside the process"]
    rows = [("launcher", [(name, ms) for name, (_, ms) in zip(short, stages(s["launcher_trace"], LAUNCHER_STAGES,
                                                                           s["launcher"]))])]
    h = s.get("hello_trace")
    if isinstance(h, dict) and "at_ms" in h:
        floor = stages(h, HELLO_STAGES, s["hello_window"])
        rows.append(("hello window", [(short[0], floor[0][1]), ("plain window shown", floor[1][1]),
                                      (short[-1], floor[2][1])]))
    return rows


def line_rows(r, pairs):
    """Bars of the line part: each package and protocol, each (key, label) of pairs."""
    n = r.get("line") or {}
    rows = []
    for name, short in (("package_512mib", "512 MiB"), ("game_5000_files", "5,000 files")):
        for proto in ("http", "https"):
            figures = n.get("protocols", {}).get(proto, {}).get(name, {})
            rows += [("%s, %s %s" % (label, short, proto.upper()), figures.get(key)) for key, label in pairs]
    return rows


def chart(r):
    fig, axes = plt.subplots(4, 2, figsize=(11, 13.5))
    d = r.get("download") or {}
    for ax, server in zip(axes[0], ("unthrottled", "throttled")):
        figures = d.get("servers", {}).get(server, {})
        ref = ("4 × 25 MiB/s", d["limit_line_s"]) if server == "throttled" and d else None
        bars(ax, "Download 512 MiB, %s" % server, [(k, figures.get(k)) for k, _ in DOWNLOAD_TOOLS], reference=ref)
    e = r.get("extraction") or {}
    bars(axes[1][0], "Extraction, 5,000 files", [("extract_package", e.get("extract_package")),
                                                  ("unzip -q", e.get("unzip")), ("bsdtar -xf", e.get("bsdtar"))])
    p = r.get("playable") or {}
    bars(axes[1][1], "Time to playable (throttled)", [("launcher", p.get("launcher")),
                                                      ("aria2c + bsdtar", p.get("aria2c_then_bsdtar"))]
         + bench_update.chart_rows(p.get("game_5000")))
    s = r.get("startup") or {}
    if startup_rows(s):
        stacked(axes[2][0], "Start-up to window on screen (warm Wine), where the time goes", startup_rows(s))
    else:
        bars(axes[2][0], "Start-up to window (warm Wine)", [("launcher", s.get("launcher")),
                                                            ("hello window", s.get("hello_window"))])
    m = r.get("memory") or {}
    bars(axes[2][1], "Launcher private memory", [("idle", m.get("idle_mib")),
                                                 ("download peak", m.get("peak_download_mib")),
                                                 ("run peak", m.get("peak_run_mib"))], unit="MiB")
    bars(axes[3][0], "Over a player's line (40 ms, 100 Mbit/s): download",
         line_rows(r, (("launcher", "launcher"), ("aria2c", "aria2c -x4"))))
    bars(axes[3][1], "Over a player's line: time to playable",
         line_rows(r, (("launcher_playable", "launcher"), ("aria2c_bsdtar", "aria2c + bsdtar"))))
    fig.suptitle("Kavrel Launcher benchmarks, %s (medians of %d; dots are runs)" % (r["started"][:10], r["runs"]),
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(CHART, dpi=90)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else RESULTS
    with open(path, encoding="utf-8") as f:
        results = json.load(f)
    os.makedirs(os.path.dirname(MARKDOWN), exist_ok=True)
    with open(MARKDOWN, "w", encoding="utf-8") as f:
        f.write(markdown(results))
    chart(results)
    bench_scale_report.chart(results)
    print("bench: wrote %s and %s" % (os.path.relpath(MARKDOWN, ROOT), os.path.relpath(CHART, ROOT)), file=sys.stderr)


if __name__ == "__main__":
    main()
