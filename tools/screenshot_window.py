#!/usr/bin/env python3
"""Starts launcher.exe from an install folder under Wine, waits for its window, saves a PNG of it
and ends it again. Usage: screenshot_window.py INSTALL_DIR OUTPUT.png (Wine's environment and
DISPLAY come from the caller)."""
import re
import subprocess
import sys
import time

TITLE = "Kavrel游戏下载器"


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw).stdout


def main():
    install, output = sys.argv[1], sys.argv[2]
    process = subprocess.Popen(["wine", "launcher.exe"], cwd=install, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 90
        while True:
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("screenshot: the window did not appear")
            found = None
            for window in run("xdotool", "search", "--pid", str(process.pid), "--name", ".").split():
                info = run("xwininfo", "-id", window)
                if f'"{TITLE}"' in info and "IsViewable" in info:
                    found = window, info
            if found:
                break
            time.sleep(0.3)
        window, info = found
        # Until a download can run, the worker reports that it cannot in a box over the window:
        # move the box aside so that the picture shows the window alone.
        time.sleep(1.0)
        for box in run("xdotool", "search", "--name", f"^{TITLE} - ").split():
            run("xdotool", "windowmove", "--sync", box, "0", "0")
        time.sleep(1.0)  # let the first frame settle
        geometry = [int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
                    for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        x, y, w, h = geometry
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True, timeout=60).stdout
        subprocess.run(["convert", "xwd:-", "-crop", f"{w}x{h}+{x}+{y}", "+repage", output],
                       input=xwd, check=True, timeout=60)
        print(f"{output}: {w}x{h} at {x},{y}")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()
