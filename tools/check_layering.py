#!/usr/bin/env python3
"""Keeps the dependencies of src/ running one way.

app -> pipeline -> downloader / installer / launch / config -> support / platform. The pipeline
reports through an interface it owns (pipeline/pipeline_reporter.h), which the window implements:
the window includes that header and nothing else of the core; nothing outside src/app/ includes
the window. Every include is written from the one include root, src/.

Usage: tools/check_layering.py [source root]   (exit status 1 and one line per offence)
"""
import os
import re
import sys

# What each subsystem may include besides itself.
ALLOWED = {
    "support": set(),
    "platform": {"support"},
    "config": {"support", "platform"},
    "instance": {"support", "platform"},
    "launch": {"support", "platform"},
    "downloader": {"support", "platform"},
    "installer": {"support", "platform", "downloader", "launch"},
    "pipeline": {"support", "platform", "config", "downloader", "installer", "launch"},
    "ui": {"support", "platform", "pipeline/pipeline_reporter.h"},
    "app": None,  # the entry wires everything together
}
# Headers that the pipeline's reporter pulls in for the window.
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed(subsystem, target):
    if target.startswith(subsystem + "/"):
        return True
    rules = ALLOWED[subsystem]
    if rules is None:
        return True
    return any(target == r or target.startswith(r + "/") for r in rules)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    root = os.path.abspath(root)
    offences = []
    for dirpath, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            subsystem = rel.split("/", 1)[0]
            if subsystem not in ALLOWED:
                if "/" in rel:
                    offences.append(f"{rel}: src/{subsystem}/ is not a known subsystem")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, target)):
                    offences.append(f"{rel}: \"{target}\" is not written from the include root src/")
                elif not allowed(subsystem, target):
                    offences.append(f"{rel}: {subsystem} must not include \"{target}\"")
    for line in offences:
        print(line)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
