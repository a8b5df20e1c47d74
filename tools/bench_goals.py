"""The goals the launcher is measured against, each stated beside its figure from results.json:
met or not, and for one not met where the time goes and what would close it. bench_report.py puts
this section first, so the page opens with the verdicts and the sections after it hold the detail."""
import bench_repair


def median(entry):
    return entry.get("median") if isinstance(entry, dict) else None


def dig(r, *keys):
    for key in keys:
        if not isinstance(r, dict) or key not in r:
            return None
        r = r[key]
    return r


def ratio(a, b):
    a, b = median(a), median(b)
    return a / b if a is not None and b else None


# Where the time goes, and what would close the gap, for a goal not met. Measured with the
# start-up trace, the install folder's timeline (tools/bench_update.py) and in-process timings.
WHY = {
    "playable": (
        "the extraction follows the download (the package fetched in ordered pieces, its directory first), "
        "so after the last byte only the last pieces' entries, the start file check, the exchange and the "
        "start are left (0.2–0.35 s); before the first request the launcher spends about half a second, "
        "almost all of it its start-up to the window on screen (section 5). On the throttled loopback the "
        "pieces also get nginx's per-request bursts (section 1), which aria2c's four long requests do not, "
        "so that line flatters the launcher. On the realistic line, a cap on the link itself, the download "
        "takes what the line gives everyone, over HTTP and HTTPS alike (at or below aria2c's, within 0.1 % "
        "of curl's one connection: the first handshake's 0.3 s in crypt32 is now done beside the start-up), "
        "and what is left against aria2c + bsdtar is the fixed part: the launcher's start-up and the "
        "stretch after the last byte, about 0.9 s together, against bsdtar's 0.5 s for the 512 MiB "
        "package. The two 512 MiB rows, 1.001× and 1.008×, are inside their runs' spread (section 6). What "
        "would close it: the download started before the window is on screen (on a capped line each 0.1 s "
        "earlier ends 0.1 s earlier; on the loopback it gave nothing and it delays the first frame), a "
        "shorter start-up."),
    "update": (
        "after the last byte the extraction is done; what is left is deleting the old tree (the order keeps "
        "the old game until the new one is in place), on four threads, where each file costs an open, the "
        "link check's final-path query, a disposition and a close, each a server round trip, against one "
        "unlink of rm -rf. Tried and not kept: deleting while the walk goes on (2–18 % on some trees, worse "
        "on others), opening each file relative to its folder's handle (a third fewer path lookups in the "
        "server, no change in time), delete-on-close cancelled by the link check (not cancellable on "
        "Windows 7's API, and Wine deletes the target of a link opened so)."),
    "startup": (
        "the start-up trace: the DLL search step preloads the system's windowscodecs and propsys by full "
        "path (about 45 ms), GDI+ start-up to the window class about 37 ms, the first frame 25–40 ms. What "
        "would close it: starting GDI+ and the codecs on a thread while the window class and window are "
        "made, and a first frame without GDI+ — never a library from the launcher's folder."),
    "extraction": (
        "each file costs three wineserver requests (create, the descriptor on the first write, "
        "close), and Wine 8's close and descriptor lookup each hold ntdll's process-wide fd cache "
        "lock for their whole round trip, so the 5,000 files' 10,000 locked round trips run one after "
        "another (3 to 12 threads give the same time). Measured here, a round trip is almost all "
        "wake-up latency of this virtual machine: 64–72 µs from one thread with the client and the "
        "wineserver on different CPUs, 11 µs on the same CPU (a plain Linux pipe ping-pong: 60 µs and "
        "5.5 µs), and 88 µs each with 8 threads queued on the lock, whose every hand-over wakes a "
        "sleeping thread; the server itself is busy for under half of the extraction (0.5–0.6 s of "
        "CPU, mostly waking clients and waiting in epoll, a few per cent in the file system). That "
        "makes a floor of 10,000 × 64–88 µs, about 0.65–0.9 s, before the data: summed over 8 "
        "threads, the first writes take 3.1–5.0 s and the closes 2.5–4.1 s of waiting, against "
        "1.0–1.4 s of inflating, CRC and reading and 0.7–1.3 s of creates, which do run in parallel. "
        "5,000 bare creates with a 4 KiB write and a close take 0.7–1.1 s at their best (2 threads), "
        "more with more threads. Also left: the package's four largest entries come last, and the "
        "largest (17 MiB) alone runs for the last 70 ms. Tried and not kept: a mapping of the archive "
        "(no faster), closing on a separate thread and opening relative to the folder's handle "
        "(within noise), inflating each entry's first block before its file is made, so that create, "
        "first write and close follow one another (1.64 s against 1.60 s, medians of 6 interleaved "
        "pairs), at most 1, 2 or 3 threads at a time in those calls (2.94, 1.66, 1.58 s against 1.51 "
        "s), threads on folders of their own (within noise). What would close it: fewer than two "
        "locked round trips per file, which plain file handles under Wine 8 do not allow, or cheaper "
        "wake-ups (the whole process kept to 4 CPUs by taskset ran 1.24–1.46 s against 1.47–1.55 s "
        "unpinned); on Windows the same calls cost no server round trip at all."),
    "scale": (
        "nothing grows faster than the work. Time per byte stays within the bound. Per entry the cost "
        "falls as the count grows: after the download, 1.20 s for 5,000 entries (0.24 ms an entry) and "
        "9.31 s for 50,000 (0.19 ms), so it is the fixed part (the exchange and the start, a few tenths "
        "of a second) that puts the average per entry outside a quarter; from step to step the time per "
        "1,000 entries is 205 and 180 ms. The memory: under Wine every thread holds about 1 MiB of "
        "private memory of its own whatever its stack (an idle thread measured 0.95 MiB), so the threads "
        "are most of what the download and the extraction beside it add: the extraction runs four threads "
        "while the package arrives and up to eight after, started as its jobs need them, each with a "
        "256 KiB copy buffer made with its first job. The central directory the reader holds is some 80 "
        "bytes an entry (its names in one block, the directory read in blocks as it is parsed), about "
        "4 MiB at 50,000. The samples are taken every 10 ms, so the smallest package's peak is seen. What "
        "would close the entries' row: a smaller fixed part after the download, which weighs more at "
        "5,000 entries than at 50,000; the memory has room left in fewer threads in the download (two a "
        "connection: the segment's and the one that reads its body into the pipe)."),
    "signed": (
        "every signed goal is met (section 8): over ranges the tail's pieces and the piece it starts in "
        "are checked before the body is asked for, so the central directory passes within one round trip "
        "and the extraction beside the download takes each entry as its pieces match; after the last byte "
        "the 5,000-file game signed in pieces has what the unsigned one has (0.08 s), against 2.76 s for "
        "the whole-package form, which waits for its check by design. On the throttled loopback the check "
        "of the tail before the body costs the signed runs the first burst of nginx's per-request rate "
        "(0.6 s), which the line does not show."),
    "repair": (
        "section 10. Folders are made from their names (their records are not fetched) and ranges are "
        "joined across gaps under 64 KiB: every bytes bound is met, the 5,000-file game's repair asking for "
        "the probe, the tail and one range. Its time, 4.5 s against a full installation's 27.0 s (0.17×), is "
        "the installed game's files, not the network: 2.0 s from the start to the last byte, most of it the "
        "comparison (the CRC-32 of 4,999 old files, some 290 MB, read under Wine before the range is known), "
        "and 2.3 s after it, the 4,999 hard links made and checked (a handle opened on each to see it is the "
        "planned file), the exchange and the old tree's 5,000 names deleted before the game starts. The "
        "512 MiB package's 64 files cost little of either (0.95 s, 0.02×). What would close it: the old "
        "tree's names deleted after the game has started, the check of each link by the facts the link call "
        "already had, and the comparison begun beside the tail's fetch (the entries whose size differs asked "
        "for at once); with 5,000 files, hard links under Wine cost some 0.3 ms each."),
}


# Rows shown beside the goals without a bound of their own, and why they have none.
NO_BOUND = {
    "signed": "the whole-package form cannot extract before its check at the last byte (section 8)",
}


def line_rows(r):
    rows = []
    for proto in ("http", "https"):
        for key, label in (("package_512mib", "512 MiB package"), ("game_5000_files", "5,000-file game")):
            e = dig(r, "line", "protocols", proto, key)
            if e:
                rows.append(("Time to playable on the realistic line, %s, %s" % (label, proto.upper()),
                             ratio(e.get("launcher_playable"), e.get("aria2c_bsdtar")), 1.00,
                             "× aria2c -x4 + bsdtar", "playable"))
    return rows


def scale_rows(r):
    sizes = dig(r, "scale", "sizes") or []
    entries = dig(r, "scale", "entries") or []
    rows = []
    per_gib = [median(s.get("playable_s")) / (s["package_bytes"] / 2 ** 30) for s in sizes
               if median(s.get("playable_s")) and s["package_bytes"] >= 2 ** 29]
    if len(per_gib) >= 2:
        rows.append(("Time linear in bytes (playable s per GiB from 512 MiB up: largest / smallest)",
                     max(per_gib) / min(per_gib), 1.25, "×", "scale"))
    per_entry = [median(e.get("after_download_s")) / e["entries"] for e in entries
                 if median(e.get("after_download_s")) and e["entries"] >= 1000]
    if len(per_entry) >= 2:
        rows.append(("Time linear in entries (after-download s per entry from 5,000 up: largest / smallest)",
                     max(per_entry) / min(per_entry), 1.25, "×", "scale"))
    peaks = [median(s.get("peak_private_mib")) for s in sizes + entries if median(s.get("peak_private_mib"))]
    if len(peaks) >= 2:
        rows.append(("Private memory flat over every size and entry count (peak, largest − smallest)",
                     max(peaks) - min(peaks), 16.0, " MiB", "scale"))
    return rows


def goal_rows(r):
    g = dig(r, "playable", "game_5000")
    rows = [
        ("Time to playable, 512 MiB package, throttled loopback",
         ratio(dig(r, "playable", "launcher"), dig(r, "playable", "aria2c_then_bsdtar")), 1.00,
         "× aria2c -x4 + bsdtar", "playable"),
        ("Time to playable, 5,000-file game, throttled loopback",
         ratio(dig(g, "fresh", "launcher"), dig(g, "fresh", "reference")), 1.00, "× aria2c -x4 + bsdtar", "playable"),
        ("Time to playable, update of the 5,000-file game, throttled loopback",
         ratio(dig(g, "update", "launcher"), dig(g, "update", "reference")), 1.00,
         "× aria2c -x4 + bsdtar + rm -rf of the old tree", "update"),
    ]
    rows += line_rows(r)
    rows += [
        ("Start-up, wine command to the window on screen",
         ratio(dig(r, "startup", "launcher"), dig(r, "startup", "hello_window")), 1.25, "× a plain Wine window", "startup"),
        ("Extraction of the 5,000-file package",
         ratio(dig(r, "extraction", "extract_package"), dig(r, "extraction", "bsdtar")), 0.80, "× bsdtar", "extraction"),
    ]
    rows += scale_rows(r)
    rows += signed_rows(r)
    rows += bench_repair.goal_rows(r.get("repair"))
    return rows


def signed_rows(r):
    """The signed pieces (v2) on the realistic line are the goal; the whole-package form (v1) is shown
    beside them without a bound: its extraction waits for the check at the last byte by design."""
    rows = []
    for form, bound in (("v2", 1.02), ("v1", None)):
        for key, label in (("package_512mib", "512 MiB package"), ("game_5000_files", "5,000-file game")):
            e = dig(r, "signed", "line", key)
            rows.append(("Time to playable, %s signed %s with its key, realistic line"
                         % (label, "in pieces (v2)" if form == "v2" else "whole (v1)"),
                         ratio(dig(e, form, "playable_s"), dig(e, "unsigned", "playable_s")), bound,
                         "× the unsigned package without a key", "signed"))
    return rows


def section(r, out):
    out += ["## Goals\n",
            "Each goal beside its figure from the sections below (medians; a ratio is the launcher's time over "
            "the reference's). For the scale rows the bound is this page's reading of \"linear\" and \"flat\": "
            "the time per GiB or per entry varying by at most a quarter, the peak by at most 16 MiB.\n",
            "| Goal | Figure | Bound | Verdict |", "|---|---:|---:|---|"]
    missed = []
    for name, value, bound, unit, why in goal_rows(r):
        if bound is None:
            out.append("| %s | %s | none | shown only: %s |" % (
                name, "%s%s" % (fmt(value, unit), unit) if value is not None else "not measured", NO_BOUND[why]))
            continue
        if value is None:
            out.append("| %s | not measured | ≤ %s | — |" % (name, fmt(bound, unit)))
            continue
        met = value <= bound
        out.append("| %s | %s%s | ≤ %s | %s |" % (name, fmt(value, unit), unit, fmt(bound, unit),
                                                   "met" if met else "**not met**"))
        if not met and why not in missed:
            missed.append(why)
    out.append("")
    if missed:
        out.append("Where the time goes for the goals not met, and what would close them:\n")
        for why in missed:
            out.append("- **%s:** %s" % (why, WHY[why]))
        out.append("")


def fmt(value, unit):
    return "%.1f" % value if unit.strip() == "MiB" else "%.2f" % value
