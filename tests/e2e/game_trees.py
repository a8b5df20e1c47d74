"""Game trees for the installation tests: an old installation without its start file, a new one
with the test game as its start file, packages made of them, what is on disk, and a private Wine
prefix (its own temporary folder, so the download folders seen are this test's only).
"""
import atexit
import glob
import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import zipfile

import kavrel_e2e as e2e

START_PATH = "bin/game.exe"
# What the test game writes beside itself when it starts (args.txt last).
STARTED_FILES = {"bin/show.txt", "bin/args.txt"}
LOCK = ".kavrelgame.lock"
MARKER = ".kavrelgame.published"  # in a staging folder once the new tree is in Game


def _pseudo_random(seed, size):
    out = bytearray()
    block = seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def old_tree():
    """An installation whose start file is missing, so the launcher installs the package over it."""
    return {
        "data/common.txt": b"common file, old version\n",
        "data/old-only.txt": b"only in the old installation\n",
        "saves/slot1.sav": _pseudo_random("old save", 3000),
    }


def new_tree(big=0):
    """The package's tree: the test game as the start file, files that differ from the old ones and,
    with `big`, that many bytes of incompressible data in a few files (a longer download)."""
    with open(e2e.helper("test_game"), "rb") as f:
        game = f.read()
    tree = {
        START_PATH: game,
        "data/common.txt": b"common file, new version\n",
        "data/new-only.txt": b"only in the new installation\n",
        "data/levels/level1.dat": _pseudo_random("level1", 20000),
        "readme.txt": b"new readme\n" * 100,
    }
    for i in range(4 if big else 0):
        tree["data/packs/pack%d.bin" % i] = _pseudo_random("pack%d" % i, big // 4)
    return tree


def package(tree, top_folder=None, extra=()):
    """ZIP bytes of `tree`, below `top_folder` when given; `extra` is (name, bytes) entries added last."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in sorted(tree.items()):
            z.writestr((top_folder + "/" if top_folder else "") + name, data)
        for name, data in extra:
            z.writestr(zipfile.ZipInfo(name), data)
    return buffer.getvalue()


def cached_package(path, stamp, build):
    """`path`, made by build(partial path) unless it is there beside a "<path>.stamp" holding
    `stamp` (a JSON value naming what the package is made of): big packages are made once."""
    try:
        with open(path + ".stamp") as f:
            if json.load(f) == stamp and os.path.exists(path):
                return path
    except (OSError, ValueError):
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = path + ".part"
    build(partial)
    os.replace(partial, path)
    with open(path + ".stamp", "w") as f:
        json.dump(stamp, f)
    return path


def write_tree(root, tree):
    for name, data in tree.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def read_tree(root, skip=()):
    """{relative path: bytes} of every file under `root` (None when `root` is not a directory)."""
    if not os.path.isdir(root):
        return None
    tree = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel not in skip:
                with open(path, "rb") as f:
                    tree[rel] = f.read()
    return tree


def private_prefix(use=True):
    """A copy of the tests' Wine prefix, removed with its wineserver ended at exit. With `use`, every
    later Wine call of the tests in this process uses it (KAVREL_WINEPREFIX)."""
    source = e2e.wine_env()["WINEPREFIX"]
    root = tempfile.mkdtemp(prefix="kavrel-prefix-")
    prefix = os.path.join(root, "prefix")
    shutil.copytree(source, prefix, symlinks=True)
    if use:
        os.environ["KAVREL_WINEPREFIX"] = prefix

    def remove():
        subprocess.run(["wineserver", "-k"], env=e2e.wine_env({"WINEPREFIX": prefix}), check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)

    atexit.register(remove)
    return prefix


def cache_dir(prefix):
    """The launcher's download cache folder in a prefix: <temp>\\kavrelgame\\downloader."""
    found = [d for d in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp"))
             if os.sep + "Public" + os.sep not in d]
    assert len(found) == 1, found
    return os.path.join(found[0], "kavrelgame", "downloader")


def locked_dirs(install, prefix):
    """Temporary folders of the launcher that still hold a lock file: in the work folder, beside
    the launcher and in the cache folder."""
    places = [(install.file(".kavrelgame-work"), ".kavrelgame-install-"), (install.path, ".kavrelgame-install-"),
              (cache_dir(prefix), ".kavrelgame-download-")]
    found = []
    for folder, prefix_name in places:
        for path in glob.glob(os.path.join(folder, prefix_name + "*")):
            if os.path.exists(os.path.join(path, LOCK)):
                found.append(path)
    return found


def temp_dirs(install, prefix):
    """Every staging and download folder, locked or not."""
    return (glob.glob(install.file(".kavrelgame-work", ".kavrelgame-install-*"))
            + glob.glob(os.path.join(cache_dir(prefix), ".kavrelgame-download-*")))
