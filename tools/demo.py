#!/usr/bin/env python3
"""The demo run behind tools/demo (which sets up, builds and provides a display first).

Makes the demo package (the demo game and some data files in a top-level GameSetup folder), serves
it from nginx on a free loopback port with a per-connection rate limit so the progress can be seen,
writes an install folder with launcher.exe and config/config.json, runs the launcher under Wine and
takes screenshots of the download, the installation stage and the started game.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "win32")
RUN = os.path.join(ROOT, "build", "demo-run")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from kavrel_e2e import wine_env  # noqa: E402
WINDOW_TITLE = "Kavrel游戏下载器"
GAME_TITLE = "Kavrel Demo Game"
RATE = "1500k"  # per connection: a package of about 40 MB takes a few seconds over 4 connections


def log(text):
    print(f"demo: {text}", flush=True)


def make_package():
    """The demo package, rebuilt only when the demo game is newer than it."""
    game_exe = os.path.join(BUILD, "demo", "demo_game.exe")
    www = os.path.join(RUN, "www")
    package = os.path.join(www, "GameSetup.zip")
    os.makedirs(www, exist_ok=True)
    if os.path.exists(package) and os.path.getmtime(package) > os.path.getmtime(game_exe):
        return package
    rng = random.Random(20261224)
    partial = package + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(game_exe, "GameSetup/DemoGame.exe")
        z.writestr("GameSetup/readme.txt", "Kavrel demo game: a window that says it runs.\n")
        # Level data that does not compress: this is what the download spends its time on.
        for i in range(1, 9):
            z.writestr(f"GameSetup/data/level{i}.dat", rng.randbytes(4 << 20))
        # Textures that compress well: small to download, but the extraction has work to show.
        block = bytes(range(256)) * 4096
        with z.open("GameSetup/data/textures.pak", "w") as out:
            for _ in range(96):
                out.write(block)
    os.replace(partial, package)
    return package


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(port):
    conf_dir = os.path.join(RUN, "nginx")
    os.makedirs(os.path.join(conf_dir, "logs"), exist_ok=True)
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = f"""{user}
worker_processes 2;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {conf_dir}/logs/access.log;
  client_body_temp_path {conf_dir}/tmp;
  proxy_temp_path {conf_dir}/tmp;
  fastcgi_temp_path {conf_dir}/tmp;
  uwsgi_temp_path {conf_dir}/tmp;
  scgi_temp_path {conf_dir}/tmp;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {RUN}/www;
    location / {{ limit_rate {RATE}; }}
  }}
}}
"""
    with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", conf_dir, "-c", "nginx.conf", "-e", f"{conf_dir}/logs/error.log",
                             "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, os.path.join(conf_dir, "logs", "access.log")
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    sys.exit("demo: nginx did not start; see " + os.path.join(conf_dir, "logs", "error.log"))


def make_install_folder(url):
    install = os.path.join(RUN, "install")
    # A fresh installation every time: the launcher downloads, extracts and swaps again.
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(os.path.join(install, "config"))
    shutil.copy(os.path.join(BUILD, "launcher.exe"), install)
    config = {"GameInfo": {"game_id": "kavrel-demo", "game_url": url, "start_path": "DemoGame.exe"}}
    with open(os.path.join(install, "config", "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)
    return install


def find_window(title):
    # xdotool's name pattern is a regular expression over bytes; match the exact title here instead.
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title.split()[0][:6]],
                         capture_output=True, text=True, timeout=10)
    for window in out.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True, timeout=10)
        if name.stdout.strip() == title:
            return window
    return None


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def screenshot(window_id, name):
    path = os.path.join(RUN, "screenshots", name)
    # import can wait forever on a window that goes away under it.
    subprocess.run(["import", "-window", window_id, path], check=True, capture_output=True, timeout=10)
    return path


def bar_is_full(path):
    # The installing stage shows the bar full: its right end is the progress orange.
    out = subprocess.run(["convert", path, "-format", "%[fx:int(255*p{690,438}.r)] %[fx:int(255*p{690,438}.g)]",
                          "info:"], capture_output=True, text=True)
    try:
        red, green = (int(v) for v in out.stdout.split())
    except ValueError:
        return False
    return red > 200 and 90 < green < 160


def screenshot_installing(window):
    """The first frame of the installing stage, while the window is still there."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            path = screenshot(window, "2-installing.png")
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            return None  # the window is gone: the game has started
        if bar_is_full(path):
            return path
        time.sleep(0.05)
    return None


def main():
    package = make_package()
    port = free_port()
    nginx, access_log = start_nginx(port)
    url = f"http://127.0.0.1:{port}/GameSetup.zip"
    install = make_install_folder(url)
    shutil.rmtree(os.path.join(RUN, "screenshots"), ignore_errors=True)
    os.makedirs(os.path.join(RUN, "screenshots"))
    env = wine_env()
    shots = []
    lines = []
    download_done = threading.Event()
    try:
        check = os.path.join(BUILD, "kavrel-check.exe")
        if os.path.exists(check):
            log(f"host check of {url}:")
            subprocess.run(["wine", check, url], env=env, timeout=60)
        log(f"serving {package} ({os.path.getsize(package) // (1 << 20)} MiB) at {url}, {RATE}/s a connection")
        launcher = subprocess.Popen(["wine", os.path.join(install, "launcher.exe"), "-demo", "C:\\My Games\\Kavrel"],
                                    env=env, stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")

        def read_stderr():
            for line in launcher.stderr:
                lines.append(line.rstrip("\n"))
                if "result=success" in line:
                    download_done.set()
        reader = threading.Thread(target=read_stderr, daemon=True)
        reader.start()

        window = wait_for(lambda: find_window(WINDOW_TITLE), 30, "the launcher window did not appear")
        log("the launcher window is up; downloading")
        time.sleep(1.5)  # the progress bar has grown by now
        shots.append(screenshot(window, "1-download.png"))
        if not download_done.wait(120):
            raise TimeoutError("the download did not finish")
        shot = screenshot_installing(window)
        if shot:
            shots.append(shot)
        else:
            log("the installation was over before its screenshot")
        log("downloaded; installing")
        game = wait_for(lambda: find_window(GAME_TITLE), 60, "the demo game did not start")
        log("the demo game has started")
        time.sleep(0.5)
        shots.append(screenshot(game, "3-game-started.png"))
        status = launcher.wait(30)
        reader.join(5)
    except (TimeoutError, subprocess.TimeoutExpired) as e:
        log(f"failed: {e}")
        for line in lines:
            print("  launcher: " + line)
        return 1
    finally:
        nginx.terminate()
        nginx.wait()

    for line in lines:
        print("  launcher: " + line)
    log(f"launcher exit status {status}")
    log(f"install folder: {install}")
    log(f"installed game: {os.path.join(install, 'Game')}")
    for shot in shots:
        log(f"screenshot: {shot}")
    log(f"server log: {access_log}")
    if os.environ.get("KAVREL_DEMO_PRIVATE_DISPLAY"):
        # The private display ends with this run: end the demo game too (our prefix's wineserver only).
        subprocess.run(["wineserver", "-k"], env=env)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
