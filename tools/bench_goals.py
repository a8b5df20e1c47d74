"""The goals the launcher is measured against, each stated beside its figure from results.json:
met or not, and for one not met where the time goes and what would close it. bench_report.py puts
this section first, so the page opens with the verdicts and the sections after it hold the detail."""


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
        "before the first byte the launcher spends about half a second (Wine's start, the window's first "
        "frame, WinHTTP's loading and the probe, which waits for that frame); after the last byte the "
        "extraction is slower than bsdtar's (below). Starting the probe's connection during the first frame "
        "was tried: the frame came 8–28 ms later for a first byte 15–20 ms sooner, so it was taken out. What "
        "would close it: extracting while the package arrives — the entries of the contiguous prefix (which "
        "the signature's hash already follows) written as they complete, so that only the last entries are "
        "left after the last byte."),
    "update": (
        "after the last byte: extraction, then deleting the old tree (the order keeps the old game until the "
        "new one is in place), on four threads; each file costs an open, a link check, a disposition and a "
        "close, each a round trip to the wineserver, where rm -rf makes one unlink call. More threads are no "
        "faster (the wineserver serialises them). What would close it: fewer calls per file — opening with "
        "delete-on-close, which the link check can still cancel — and the extraction overlapped with the "
        "transfer, as above."),
    "startup": (
        "the start-up trace: the DLL search step preloads the system's windowscodecs and propsys by full "
        "path (about 45 ms), GDI+ start-up to the window class about 37 ms, the first frame 25–40 ms. What "
        "would close it: starting GDI+ and the codecs on a thread while the window class and window are "
        "made, and a first frame without GDI+ — never a library from the launcher's folder."),
    "extraction": (
        "neither inflate threads (2 to 12 give the same time) nor read-ahead change it: the cost is per file, "
        "the create, write and close calls, each a round trip to the wineserver. What would close it: fewer "
        "calls per file (one write of a small file's whole body, no separate end-of-file or time calls)."),
    "scale": (
        "where the time per byte grows with size, the disk's page cache is filling (aria2c bends the same "
        "way on the same disk); the cost per entry at 50,000 entries has not been traced further — the "
        "in-order step of the extraction and the wineserver's growing handle and name tables are the first "
        "suspects, and a timeline of that install (as tools/bench_update.py takes one) would tell."),
    "signed": (
        "the hash follows the contiguous prefix, fetched in ordered pieces when a key is set; what is left "
        "after the last byte is the last pieces' hash and the check (about 0.1–0.15 s), and the download "
        "itself runs a little slower beside the hashing thread. What would close it: smaller pieces for "
        "the last stretch only, so less is left to hash at the end."),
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
    s = dig(r, "signed", "servers", "throttled")
    rows.append(("Time to playable with a signed package and its key, throttled loopback",
                 ratio(dig(s, "signed", "playable_s"), dig(s, "unsigned", "playable_s")), 1.03,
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
