#!/usr/bin/env python3
"""Keeps the dependencies of src/ running one way.

app -> pipeline -> downloader / installer / launch / config -> package -> support / platform, and
check (the publisher's tool) beside the pipeline, over downloader, config and installer. package/ is what follows the
package as it arrives and what its signature is. What the window shows comes in a small vocabulary
of its own, progress/ (the download's progress and events, and the reporter interface the pipeline
reports through and the window implements): the window includes that and nothing else of the core;
nothing outside src/app/ includes the window. Every include is written from the one include root,
src/.

Every folder that holds sources is a unit with rules of its own, subfolders included: a subfolder
is not part of its parent, so the parent may use it only when its rules name it, and it may use its
parent only when its own rules name it. A folder without an entry is an offence.

Inside a folder, too, the includes run one way: its files make modules (a header and the source of
its name, x.h and x.cpp), and no module may include one that leads back to it. A loop is one
offence, naming its modules.

Usage: tools/check_layering.py [source root]   (exit status 1 and one line per offence)
"""
import os
import re
import sys

# What each unit (a folder under src/) may include besides itself: other units, or single headers.
ALLOWED = {
    "support": set(),
    "platform": {"support"},
    "package": {"support", "platform"},  # the arriving package and its signature: nothing above it
    "config": {"support", "platform", "package"},
    "instance": {"support", "platform"},
    "launch": {"support", "platform"},
    "progress": {"support"},  # what the window shows: nothing of the engine or the pipeline
    "downloader": {"support", "platform", "package", "downloader/network", "progress"},
    # The transport: nothing of the engine; the failure list quotes the signature's own texts.
    "downloader/network": {"support", "platform", "package"},
    "installer": {"support", "platform", "package", "launch"},
    "pipeline": {"support", "platform", "package", "config", "downloader", "installer", "launch", "progress"},
    "ui": {"support", "platform", "ui/svg", "ui/assets", "progress"},
    "ui/svg": {"support", "platform"},
    "ui/assets": set(),
    # The publisher's config read as the launcher reads it, and packages packed by the rules the
    # installer extracts them by.
    "check": {"support", "platform", "package", "config", "downloader", "downloader/network", "installer"},
    "app": None,  # the entry wires everything together
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".cpp", ".inc")


def unit_of(rel_dir):
    """The unit a folder (relative to src/, "/"-separated) is, or None when it has no entry."""
    return rel_dir if rel_dir in ALLOWED else None


def allowed(unit, target):
    target_unit = unit_of(os.path.dirname(target))
    if target_unit == unit:
        return True
    rules = ALLOWED[unit]
    if rules is None:
        return True
    return target in rules or (target_unit is not None and target_unit in rules)


def module_of(name):
    """The module a file of a folder belongs to: its name without the extension."""
    stem = name.rsplit(".", 1)[0]
    return stem


def loops(edges):
    """The groups of modules that reach each other through `edges` (module -> set of modules), each
    of more than one module: Tarjan's strongly connected components."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.add(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(group)

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def check(root):
    """The offences of the tree under root, one line each."""
    offences = []
    folder_edges = {}  # folder -> module -> modules of the same folder it includes
    for dirpath, dirnames, files in os.walk(root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = name if rel_dir == "." else f"{rel_dir}/{name}"
            unit = unit_of(rel_dir)
            if unit is None:
                if rel_dir != ".":
                    offences.append(f"{rel}: src/{rel_dir}/ is not a known unit (add it to ALLOWED)")
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, target)):
                    offences.append(f"{rel}: \"{target}\" is not written from the include root src/")
                elif not allowed(unit, target):
                    offences.append(f"{rel}: {unit} must not include \"{target}\"")
                elif os.path.dirname(target) == rel_dir:
                    source, included = module_of(name), module_of(os.path.basename(target))
                    if source != included:
                        folder_edges.setdefault(rel_dir, {}).setdefault(source, set()).add(included)
    for folder in sorted(folder_edges):
        for group in loops(folder_edges[folder]):
            offences.append(f"src/{folder}/: include loop among {', '.join(sorted(group))}")
    return offences


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    offences = check(os.path.abspath(root))
    for line in offences:
        print(line)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
