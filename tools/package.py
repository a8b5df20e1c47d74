#!/usr/bin/env python3
"""Assembles the distributable zip for publishers from the built Windows files.

tools/package builds first and then runs this. The zip, build/dist/KavrelLauncher-<version>.zip,
holds one folder KavrelLauncher-<version>/ with launcher.exe, kavrel-check.exe, a sample
config/config.json with its background picture, and the publisher's guide in Chinese and English.
The version is the project VERSION of CMakeLists.txt.

The same inputs give the same bytes: fixed entry order, fixed timestamps (SOURCE_DATE_EPOCH when
set, else 2000-01-01 00:00:00), fixed attributes, deflate at one level.

Usage: tools/package.py [--source-dir DIR] [--build-dir DIR] [--out DIR]
"""
import argparse
import os
import re
import sys
import time
import zipfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEFAULT_DATE = (2000, 1, 1, 0, 0, 0)
# MS-DOS attributes in the low byte of the external attributes: an ordinary (archive) file.
FILE_ATTRIBUTES = 0x20


class PackageError(Exception):
    pass


def project_version(source_dir):
    path = os.path.join(source_dir, "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"\bproject\s*\(\s*KavrelLauncher\b[^)]*\bVERSION\s+([0-9]+(?:\.[0-9]+){0,3})", text)
    if not m:
        raise PackageError("%s: no project VERSION found" % path)
    return m.group(1)


def entry_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return DEFAULT_DATE
    # ZIP dates start in 1980 and have a two-second resolution.
    t = time.gmtime(max(int(epoch), 315532800))
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)


def package_files(source_dir, build_dir):
    """(name inside the top folder, file on disk) in the order they are written."""
    launcher = os.path.join(build_dir, "launcher.exe")
    if not os.path.isfile(launcher):
        raise PackageError("%s is missing: build it first (tools/build win32)" % launcher)
    files = [("launcher.exe", launcher)]

    check = os.path.join(build_dir, "kavrel-check.exe")
    if not os.path.isfile(check):
        raise PackageError("%s is missing: build the kavrel-check target (tools/build win32)" % check)
    files.append(("kavrel-check.exe", check))

    files += [
        ("config/config.json", os.path.join(source_dir, "dist", "config", "config.json")),
        ("config/background.jpg", os.path.join(source_dir, "src", "ui", "assets", "background.jpg")),
        ("README-zh.md", os.path.join(source_dir, "docs", "publisher-guide.zh.md")),
        ("README-en.md", os.path.join(source_dir, "docs", "publisher-guide.en.md")),
    ]
    for name, path in files:
        if not os.path.isfile(path):
            raise PackageError("%s is missing (wanted as %s)" % (path, name))
    return files


def assemble(source_dir, build_dir, out_dir):
    """Writes the zip and returns its path."""
    version = project_version(source_dir)
    top = "KavrelLauncher-%s" % version
    files = package_files(source_dir, build_dir)
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, top + ".zip")
    partial = target + ".part"
    date = entry_date()
    with zipfile.ZipFile(partial, "w") as z:
        for name, path in files:
            info = zipfile.ZipInfo("%s/%s" % (top, name), date_time=date)
            info.create_system = 0  # MS-DOS attributes, as Windows' own zip tools write them
            info.external_attr = FILE_ATTRIBUTES
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                data = f.read()
            z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    os.replace(partial, target)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", default=SOURCE_DIR)
    parser.add_argument("--build-dir", default=None, help="default: <source>/build/win32")
    parser.add_argument("--out", default=None, help="default: <source>/build/dist")
    args = parser.parse_args()
    source_dir = os.path.abspath(args.source_dir)
    build_dir = args.build_dir or os.path.join(source_dir, "build", "win32")
    out_dir = args.out or os.path.join(source_dir, "build", "dist")
    try:
        print(assemble(source_dir, build_dir, out_dir))
    except (PackageError, OSError) as e:
        print("package: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
