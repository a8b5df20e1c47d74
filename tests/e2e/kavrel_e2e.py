"""Running the real launcher.exe under Wine for the end-to-end tests.

Each test makes its own install folder (a temporary directory holding a copy of launcher.exe and,
when given, config/config.json); the driver finds windows and message boxes by that folder, so
tests running side by side never see each other's windows.
"""
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("KAVREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KAVREL_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "win32")
LAUNCHER = os.path.join(BUILD_DIR, "launcher.exe")
HELPERS = os.path.join(BUILD_DIR, "helpers")


def wine_env(extra=None):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.environ.get("KAVREL_WINEPREFIX") or os.path.join(SOURCE_DIR, "build", "wineprefix")
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env["WINEARCH"] = "win32"
    if extra:
        env.update(extra)
    return env


def win_path(posix_path):
    """The path under Wine's Z: drive, as the launcher sees it."""
    return "Z:" + os.path.abspath(posix_path).replace("/", "\\")


def helper(name):
    return os.path.join(HELPERS, name + ".exe")


def wait_for_file(path, timeout=60):
    """True once `path` exists, False when it has not appeared within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def run_helper(name, *args, timeout=60, env=None):
    """Runs a helper program to its end (`env` as for wine_env, e.g. another WINEPREFIX); returns
    (exit status, stdout text)."""
    proc = subprocess.run(["wine", helper(name), *args], env=wine_env(env), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def driver(*args, timeout=60, env=None):
    return run_helper("e2e_driver", *args, timeout=timeout, env=env)


class Install:
    """A launcher install folder in a fresh temporary directory."""

    def __init__(self, config=None, name="install"):
        self.root = tempfile.mkdtemp(prefix="kavrel-e2e-")
        self.path = os.path.join(self.root, name)
        os.makedirs(self.path)
        self.exe = os.path.join(self.path, "launcher.exe")
        shutil.copy2(LAUNCHER, self.exe)
        if config is not None:
            self.write_config(config)

    @property
    def win_path(self):
        return win_path(self.path)

    def write_config(self, config):
        """`config` is bytes, text, or an object written as JSON."""
        os.makedirs(os.path.join(self.path, "config"), exist_ok=True)
        if isinstance(config, (dict, list)):
            config = json.dumps(config, ensure_ascii=False)
        if isinstance(config, str):
            config = config.encode("utf-8")
        with open(os.path.join(self.path, "config", "config.json"), "wb") as f:
            f.write(config)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def game_config(**overrides):
    info = {"game_id": "demo", "game_url": "http://127.0.0.1:9/GameSetup.zip",
            "start_path": "game.exe"}
    info.update(overrides)
    return {"GameInfo": info}


class StderrLines:
    """A process's standard error read line by line as it comes, on a thread of its own; `paused`
    is set once the test build says it stopped at its pause point."""

    def __init__(self, stream):
        self.lines = []
        self.paused = threading.Event()
        self._stream = stream
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if line.startswith("kavrel-paused: "):
                self.paused.set()

    def join(self, timeout=10):
        self._reader.join(timeout)


class Run:
    """One run of the launcher of an install folder.

    Its output is read until the launcher has ended, not until its pipes close: under Wine the
    first program on a desktop that has gone idle starts the desktop's process (explorer.exe
    /desktop), which keeps that program's standard error open for as long as other programs,
    those of tests running beside it, keep the desktop in use."""

    def __init__(self, install, args=(), exe=None, env=None):
        self.install = install
        self.proc = subprocess.Popen(["wine", exe or install.exe, *args], env=wine_env(env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._stderr = None
        self._written = bytearray()

    def _read_until_ended(self, timeout):
        """Reads standard error as it comes; True once the launcher has ended and nothing it wrote
        is left unread, False when it still runs after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        stream = self.proc.stderr
        if not stream.closed:
            os.set_blocking(stream.fileno(), False)
        while not stream.closed:
            ended = self.proc.poll() is not None
            wait = 0 if ended else max(0.0, min(0.1, deadline - time.monotonic()))
            ready, _, _ = select.select([stream], [], [], wait)
            data = os.read(stream.fileno(), 65536) if ready else b""
            self._written += data
            if not data and (ready or ended):
                # The pipe's end, or all of it read: what a process wrote is there once it has ended.
                stream.close()
            elif not ended and time.monotonic() >= deadline:
                return False
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
        return True

    def wait(self, timeout=60):
        """The exit status; fails the test when the launcher does not end in time, saying what it
        still shows."""
        if not self._read_until_ended(timeout):
            showing = self.windows()
            self.proc.kill()
            self._stderr = self._rest_of_stderr()
            raise AssertionError("the launcher did not end within %s s; it still shows %r; stderr: %r"
                                 % (timeout, showing, self._stderr))
        self._stderr = self._written.decode("utf-8", "replace")
        return self.proc.returncode

    @property
    def stderr(self):
        return self._stderr

    def running(self):
        return self.proc.poll() is None

    def wait_dialog(self, timeout_ms=30000, press=True, icon=False):
        """The next message box of this install as a dict (caption, text and, with `icon`, the
        system icon it shows: "error", "warning", "information", "question", "none" or "unknown"),
        pressed OK unless press is False."""
        args = ["wait-dialog", self.install.win_path, str(timeout_ms)]
        if not press:
            args.append("--keep")
        if icon:
            args.append("--icon")
        status, out = driver(*args, timeout=timeout_ms / 1000 + 60)
        return json.loads(out.splitlines()[0]) if status == 0 and out.strip() else None

    def wait_window(self, timeout_ms=30000, marker=None):
        args = ["wait-window", self.install.win_path, str(timeout_ms)]
        if marker:
            args.append(marker)
        status, out = driver(*args, timeout=timeout_ms / 1000 + 60)
        return json.loads(out.splitlines()[0]) if status == 0 and out.strip() else None

    def windows(self, marker=None):
        args = ["list", self.install.win_path] + ([marker] if marker else [])
        _, out = driver(*args)
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def send(self, action):
        return driver("send", self.install.win_path, action)[0]

    def click(self, x, y):
        return driver("click", self.install.win_path, str(x), str(y))[0]

    def move(self, x, y):
        """Moves the window's top-left corner to screen coordinates x, y."""
        return driver("move", self.install.win_path, str(x), str(y))[0]

    def _rest_of_stderr(self):
        """After a kill: what it had written to standard error."""
        self._read_until_ended(10)
        return self._written.decode("utf-8", "replace")

    def kill(self):
        if self.running():
            self.proc.kill()
        if self._stderr is None:
            self._stderr = self._rest_of_stderr()


class LauncherTestCase(unittest.TestCase):
    """Makes install folders and ends every launcher it started, whatever the test's outcome."""

    def setUp(self):
        self._installs = []
        self._runs = []

    def tearDown(self):
        for run in self._runs:
            run.kill()
        for install in self._installs:
            install.cleanup()

    def make_install(self, config=None, name="install"):
        install = Install(config, name)
        self._installs.append(install)
        return install

    def start(self, install, args=(), **kwargs):
        run = Run(install, args, **kwargs)
        self._runs.append(run)
        return run


def main():
    unittest.main(verbosity=2)
