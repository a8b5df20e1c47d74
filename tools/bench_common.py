"""What tools/bench.py and the parts it runs elsewhere (tools/bench_line.py's rounds in the client
namespace; tools/bench_update.py, bench_scale.py and bench_signed.py, which are handed this module as
`bench`) share: the bench's places, the series of figures, a warm Wine, one run of launcher.exe in a
fresh install folder with its standard error and memory, and the other clients' runs.
"""
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "win32")
# Wine's environment, paths and helpers exactly as the end-to-end tests have them.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from kavrel_e2e import helper, win_path, wine_env  # noqa: E402
BENCH = os.path.join(ROOT, "build", "bench")
INPUTS = os.path.join(BENCH, "inputs")
RUNS_DIR = os.path.join(BENCH, "run")

LIMIT_BYTES_PER_S = 25 << 20  # the throttled server's rate a connection (tools/bench.py's LIMIT_RATE)
CONNECTIONS = 4
WINDOW_TITLE = "Kavrel游戏下载器"
# With tools/bench.py --signed: the key text every launcher run is configured with (the package
# served is signed).
PACKAGE_KEY = None

ATTEMPT_LINE = re.compile(r"^attempt=(\d+) status=(\S+) downloaded=(\d+) expected=(\S+) elapsed_ms=(\d+) "
                          r"origins=\[.*\](?: pieces_retried=\d+)?(?: pieces_refetched=\d+)? result=success$")
PARALLEL_LINE = re.compile(r"^parallel_parts=(\d+)$")
DOWNLOAD_LINE = re.compile(r"^(attempt=|parallel_parts=|retry_delay_ms=|resume)")
TRACE_LINE = re.compile(r"^startup: (\S+) (\d+(?:\.\d+)?)$")  # step, ms since the process's creation


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


def series(values, unit="s"):
    return {"runs": values, "median": median(values), "unit": unit}


def skipped(reason):
    log("skipped: " + reason)
    return {"skipped": reason}


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]



# --- Wine and the display -------------------------------------------------------------------------

# Wine closes its desktop a second after the last program with a window is gone.
DESKTOP_CLOSE_S = 2.0


def start_wine_server():
    """True when this started a wineserver that stays up 30 s after the last program; False when
    one was running already (wineserver then exits with 2 and changes nothing)."""
    return subprocess.run(["wineserver", "-p30"], env=wine_env(), check=False).returncode == 0


def warm_wine():
    """A wineserver that stays up between the runs (and ends by itself 30 s after the last one), and
    one program run through it, so no figure carries Wine's own cold start."""
    start_wine_server()
    subprocess.run(["wine", helper("e2e_driver"), "list", "Z:\\nowhere"], env=wine_env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, timeout=120)


def keep_wine_warm():
    """Before a timed run: Wine as warm_wine() left it. After 30 s without a Windows program (the
    other clients' runs and the inputs take longer) the server has ended, and the server a `wine`
    command starts instead ends a second after its last program: every run would then pay Wine's
    cold start, its server's own processes (0.6 to 0.9 s here), before the launcher's process even
    exists. A new warm-up leaves the desktop up; the wait lets it close, as it is for a run that
    follows other work."""
    if not start_wine_server():
        return
    log("Wine had ended: warmed up again")
    warm_wine()
    time.sleep(DESKTOP_CLOSE_S)


def visible_window(pattern):
    """The first visible X window whose name matches the regular expression, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                         capture_output=True, text=True)
    return out.stdout.split()[0] if out.stdout.split() else None


def driver(*args, timeout=60):
    proc = subprocess.run(["wine", helper("e2e_driver"), *args], env=wine_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def settle():
    """Writes back what the previous run left dirty, so it does not slow the next one."""
    subprocess.run(["sync"], check=False)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()



# --- the launcher ---------------------------------------------------------------------------------

def private_kib(pid):
    """Private_Clean + Private_Dirty of a process, in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            text = f.read()
    except OSError:
        return None
    total = 0
    for line in text.splitlines():
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            total += int(line.split()[1])
    return total


class LauncherRun:
    """One run of launcher.exe in a fresh install folder under build/bench/run/, with its standard
    error read line by line and its private memory sampled every `sample_every` seconds."""

    def __init__(self, name, url, env=None, start_path="test_game.exe", before_start=None, sample_every=0.05,
                 exe=None):
        """start_path: the test game's place in the package; before_start(install folder), when
        given, runs before the process starts and the clock with it; exe: another build of the
        launcher (build/win32/helpers/launcher_bench.exe), run as launcher.exe."""
        keep_wine_warm()
        self.install = os.path.join(RUNS_DIR, name)
        shutil.rmtree(self.install, ignore_errors=True)
        os.makedirs(os.path.join(self.install, "config"))
        shutil.copy(exe or os.path.join(BUILD, "launcher.exe"), os.path.join(self.install, "launcher.exe"))
        config = {"GameInfo": {"game_id": "kavrel-bench", "game_url": url, "start_path": start_path}}
        if PACKAGE_KEY:
            config["GameInfo"]["package_key"] = PACKAGE_KEY
        with open(os.path.join(self.install, "config", "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        # The test game writes args.txt beside itself.
        self.args_file = os.path.join(self.install, "Game", os.path.dirname(start_path), "args.txt")
        if before_start:
            before_start(self.install)
        self.lines = []  # (seconds since start, line)
        self.samples = []  # (seconds since start, private KiB)
        self.sample_every = sample_every
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["wine", os.path.join(self.install, "launcher.exe"), "bench-arg"],
                                     env=wine_env(env), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._reader.start()
        self._sampler.start()

    def since(self):
        return time.monotonic() - self.started

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append((self.since(), raw.decode("utf-8", "replace").rstrip("\r\n")))

    def _sample(self):
        # The Popen pid is the Windows process itself: Wine's loader replaces the wine command.
        # While Wine's loader execs itself, the file can be missing for a moment.
        while not self._stop.is_set() and self.proc.poll() is None:
            kib = private_kib(self.proc.pid)
            if kib is not None:
                self.samples.append((self.since(), kib))
            self._stop.wait(self.sample_every)

    def dialog(self):
        """The text of a message box of this launcher, pressing OK; None when it shows none."""
        if not visible_window("^%s - " % WINDOW_TITLE):
            return None
        status, out = driver("wait-dialog", win_path(self.install), "2000")
        if status == 0 and out.strip():
            box = json.loads(out.splitlines()[0])
            return "%s: %s" % (box.get("caption"), box.get("text"))
        return None

    def wait_playable(self, timeout):
        """Seconds from the process start until the game wrote args.txt; (None, reason) otherwise."""
        deadline = time.monotonic() + timeout
        next_dialog_check = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            if os.path.exists(self.args_file):
                return self.since(), None
            if self.proc.poll() is not None:
                time.sleep(0.2)  # the game may still be writing
                if os.path.exists(self.args_file):
                    return self.since(), None
                return None, "the launcher ended with status %d before the game started" % self.proc.returncode
            if time.monotonic() >= next_dialog_check:
                text = self.dialog()
                if text:
                    return None, "the launcher showed " + text
                next_dialog_check = time.monotonic() + 0.5
            time.sleep(0.01)
        return None, "no game start within %d s" % timeout

    def end(self, timeout=30):
        """Waits for the launcher to end (closing it when it still shows its window), stops the
        sampler and removes the install folder."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.dialog()
            driver("send", win_path(self.install), "close")
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stop.set()
        self._sampler.join(5)
        self._reader.join(5)
        shutil.rmtree(self.install, ignore_errors=True)

    def trace(self):
        """The start-up trace (KAVREL_TRACE_STARTUP) on this run's clock: (seconds from the wine
        command to the Windows process's creation, {step: seconds from the wine command}); (None, {})
        without one. Its ms count from the creation, which under a cold Wine comes most of a second
        after the command; each line comes a little after its step, never before, so the earliest
        line less its ms places the creation."""
        steps = [(m.group(1), float(m.group(2)) / 1000, at) for at, line in self.lines
                 for m in [TRACE_LINE.match(line)] if m]
        if not steps:
            return None, {}
        created = min(at - s for _, s, at in steps)
        return created, {step: created + s for step, s, _ in reversed(steps)}

    def attempt(self):
        """(elapsed_ms, downloaded, parallel_parts, seconds since start when the line came) of the
        successful attempt, or None."""
        parts = None
        for at, line in self.lines:
            m = PARALLEL_LINE.match(line)
            if m:
                parts = int(m.group(1))
            m = ATTEMPT_LINE.match(line)
            if m:
                return int(m.group(5)), int(m.group(3)), parts, int(m.group(1)), at
        return None

    def peak_kib(self, until=None):
        values = [kib for at, kib in self.samples if until is None or at <= until]
        return max(values) if values else None


def launcher_download(url, name, start_path="test_game.exe", timeout=300, exe=None, env=None):
    """One full launcher run: download, extraction, start of the test game."""
    settle()
    run = LauncherRun(name, url, env=dict({"KAVREL_TRACE_STARTUP": "1"}, **(env or {})), start_path=start_path, exe=exe)
    playable, reason = run.wait_playable(timeout)
    run.end()
    attempt = run.attempt()
    result = {"playable_s": playable, "stderr": [line for _, line in run.lines if not TRACE_LINE.match(line)][-20:]}
    if playable is None or attempt is None:
        result["failed"] = reason or "no successful attempt line on standard error"
        return result
    elapsed_ms, downloaded, parts, attempts, line_at = attempt
    result.update(elapsed_s=elapsed_ms / 1000, download_done_s=line_at, downloaded=downloaded,
                  parallel_parts=parts, attempts=attempts,
                  peak_download_kib=run.peak_kib(line_at), peak_run_kib=run.peak_kib())
    created, steps = run.trace()
    if created is not None and "shown" in steps:
        result.update(created_s=created, shown_s=steps["shown"])
    return result


# --- the other clients ----------------------------------------------------------------------------

def timed(command, **kwargs):
    settle()
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - started


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def aria2c(url, out_dir):
    return ["aria2c", "-x4", "-s4", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--console-log-level=warn", "--summary-interval=0", "-q",
            "-d", out_dir, "-o", "GameSetup.zip", url]
