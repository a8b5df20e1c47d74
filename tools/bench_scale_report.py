"""The scale part's section of docs/benchmarks.md and its chart, docs/benchmarks-scale.png (tools/bench_report.py
calls both with build/bench/results.json)."""
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CHART = os.path.join(ROOT, "docs", "benchmarks-scale.png")
MIB = 1 << 20
GIB = 1 << 30
BUSY_LOAD = 1.0  # as tools/bench_report.py: a load average above this before the run
TIMES = (("download_s", "download", "#4c78a8"), ("after_download_s", "extract, swap, start", "#f58518"),
         ("playable_s", "to playable", "#54a24b"))


def measured(p):
    return isinstance(p.get("playable_s"), dict) and p["playable_s"].get("median") is not None


def med(p, key):
    return p[key]["median"]


def size_text(n):
    return "%.0f MiB" % (n / MIB) if n < GIB else "%.2f GiB" % (n / GIB)


def slopes(points, unit_of, key):
    """The cost of each step of the series per unit of work: (t2 - t1) / (x2 - x1); a linear cost
    keeps it the same from step to step."""
    out = []
    for a, b in zip(points, points[1:]):
        dx = unit_of(b) - unit_of(a)
        out.append((med(b, key) - med(a, key)) / dx if dx else None)
    return out


def section(r, out, separately):
    s = r.get("scale")
    out.append("## 7. Scale: cost against bytes and entries\n")
    if not s or "skipped" in s:
        out.append(("skipped: " + s["skipped"] if isinstance(s, dict) and "skipped" in s
                    else "skipped: not measured in this run") + "\n")
        return
    separately(s, r, out)
    load = s.get("measured", r).get("load_before") or [0, 0]
    if max(load[:2]) > BUSY_LOAD:
        out.append("**The machine was busy** during this run (other builds and tests beside it): the figures are "
                   "noisy, and a run on a quiet machine is the one to judge by.\n")
    out.append("![Time and memory against bytes and entries](benchmarks-scale.png)\n")
    out.append("Packages installed by launcher.exe under Wine from %s, %d run(s) each, medians: the download (the "
               "attempt line's elapsed_ms), what follows it to the game's start (extraction, the swap into Game, "
               "the start) and from the process start to the game's start. Memory: %s. The packages "
               "(tools/bench_scale.py, cached in build/bench/scale/): 32 MiB files, one deflated text file to "
               "three stored random ones; and 4 KiB files, every other one deflated, in folders of 100.\n"
               % (s["server"], s["runs"], s["memory"]))
    table(out, "By size", s["sizes"], lambda p: size_text(p["package_bytes"]), lambda p: p["package_bytes"] / GIB, "s/GiB")
    table(out, "By entry count", s["entries"], lambda p: "{:,} entries".format(p["entries"]),
          lambda p: p["entries"] / 1000, "ms/1,000 entries", scale=1000)
    w = s.get("whole_answer")
    if w:
        out.append("### %s from a server without ranges\n" % size_text(w["package_bytes"]))
        out.append("nginx with `max_ranges 0`: the probe's Range is ignored and the 200 would carry the whole "
                   "package in one answer, which Wine's WinHTTP cuts off at 2,147,483,647 bytes "
                   "(src/downloader/answer_limit.h; on Windows the launcher reads it in one answer). Without a "
                   "Content-Length (chunked) Wine's client ends such an answer near 4 GiB as if it were complete, and "
                   "the launcher refuses the body as cut off (tests/e2e/test_huge_package.py).\n")
        if w["outcome"] == "box":
            out.append("- the launcher refused it from the probe's head, %.2f s after its start, peak private "
                       "memory %.1f MiB; its box: %s\n" % (w["seconds"], w["peak_private_mib"], w["box"]))
        else:
            out.append("- outcome: %s after %.1f s; the last lines on standard error: %s\n"
                       % (w["outcome"], w["seconds"], w["stderr"]))


def table(out, title, points, label, unit_of, unit_name, scale=1):
    out.append("### %s\n" % title)
    done = [p for p in points if measured(p)]
    out.append("| Package | Bytes | Entries | Unpacked | Download s | aria2c -x4 s | Extract… s | Playable s "
               "| Download MiB/s | Peak private MiB | VmHWM MiB |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for p in points:
        if not measured(p):
            out.append("| %s | %d | %d | | | | | | | | %s |" % (label(p), p["package_bytes"], p["entries"],
                                                               p.get("launcher", {}).get("skipped", "not measured")))
            continue
        aria2c = "%.2f" % med(p, "aria2c_s") if p.get("aria2c_s") else "—"
        out.append("| %s | %d | {:,} | %s | %.2f | %s | %.2f | %.2f | %.0f | %.1f | %.1f |".format(p["entries"]) % (
            label(p), p["package_bytes"], size_text(p["unpacked_bytes"]), med(p, "download_s"), aria2c,
            med(p, "after_download_s"), med(p, "playable_s"), p["package_bytes"] / MIB / med(p, "download_s"),
            max(p["peak_private_mib"]["runs"]), max(p["vm_hwm_mib"]["runs"])))
    if len(done) >= 2:
        out.append("")
        keys = TIMES + ((("aria2c_s", "aria2c -x4 download", None),) if all(p.get("aria2c_s") for p in done) else ())
        for key, name, _ in keys:
            steps = slopes(done, unit_of, key)
            out.append("- %s, %s from step to step: %s" % (name, unit_name, ", ".join(
                "%.2f" % (v * scale) if v is not None else "—" for v in steps)))
        peaks = [max(p["peak_private_mib"]["runs"]) for p in done]
        out.append("- peak private memory from the smallest to the largest: %.1f → %.1f MiB" % (peaks[0], peaks[-1]))
    out.append("")


def draw(axes, s):
    """Two panels: against the package size, against the entry count."""
    for ax, points, unit_of, xlabel, title in (
            (axes[0], s.get("sizes", []), lambda p: p["package_bytes"] / GIB, "package GiB", "Scale: by size"),
            (axes[1], s.get("entries", []), lambda p: p["entries"], "entries", "Scale: by entry count")):
        done = [p for p in points if measured(p)]
        ax.set_title(title + " (lines: proportional to the largest)", fontsize=10)
        if not done:
            ax.text(0.5, 0.5, "skipped", ha="center", va="center", transform=ax.transAxes, color="gray")
            continue
        xs = [unit_of(p) for p in done]
        for key, name, colour in TIMES:
            ys = [med(p, key) for p in done]
            ax.plot(xs, ys, "o", color=colour, label=name + " s")
            ax.plot([0, xs[-1]], [0, ys[-1]], "--", color=colour, linewidth=0.8)
        if all(p.get("aria2c_s") for p in done):
            ax.plot(xs, [med(p, "aria2c_s") for p in done], "x:", color="#9d755d", label="aria2c -x4 download s")
        ax.set_xlabel(xlabel, fontsize=8)
        ax.set_ylabel("s", fontsize=8)
        ax.set_xlim(left=0)
        ax.set_ylim(bottom=0)
        memory = ax.twinx()
        memory.plot(xs, [max(p["peak_private_mib"]["runs"]) for p in done], "s-", color="#e45756",
                    label="peak private MiB")
        memory.set_ylabel("MiB", fontsize=8, color="#e45756")
        memory.set_ylim(bottom=0, top=max(64, 1.5 * max(max(p["peak_private_mib"]["runs"]) for p in done)))
        lines = ax.get_legend_handles_labels()
        extra = memory.get_legend_handles_labels()
        ax.legend([h for h in lines[0] if h.get_linestyle() != "--"] + extra[0],
                  [l for h, l in zip(*lines) if h.get_linestyle() != "--"] + extra[1], fontsize=7, loc="upper left")


def chart(r):
    s = r.get("scale")
    if not isinstance(s, dict) or "skipped" in s:
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    draw(axes, s)
    fig.suptitle("Kavrel Launcher under Wine: time and peak private memory against the work, %s (medians of %d)"
                 % (s["measured"]["started"][:10] if "measured" in s else r["started"][:10], s["runs"]), fontsize=11)
    fig.tight_layout()
    fig.savefig(CHART, dpi=90)
    plt.close(fig)
