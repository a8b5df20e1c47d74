#!/usr/bin/env python3
"""Shows that tools/check_layering.py catches what it is there to catch.

A copy of the real src/ passes; the same copy with one include planted against the direction of
the dependencies fails, naming that include. Small trees show the subfolder rules on their own.

Usage: tools/test_check_layering.py [source root]   (run by CTest as native.layering_check)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(TOOLS, "check_layering.py")
SOURCE_ROOT = os.path.join(TOOLS, "..", "src")


def run_checker(root):
    done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


def write(root, rel, text=""):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def plant(root, rel, target):
    path = os.path.join(root, rel)
    if not os.path.isfile(path):
        raise AssertionError(f"{rel} is not in the tree to plant into")
    with open(path, "a", encoding="utf-8") as f:
        f.write(f'\n#include "{target}"\n')


class RealTree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavrel-layering-")
        self.src = os.path.join(self.tmp, "src")
        shutil.copytree(SOURCE_ROOT, self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def assert_offence(self, rel, target, unit):
        plant(self.src, rel, target)
        status, lines = run_checker(self.src)
        self.assertEqual(status, 1)
        self.assertEqual(lines, [f'{rel}: {unit} must not include "{target}"'])

    def test_clean_copy_passes(self):
        self.assertEqual(run_checker(self.src), (0, []))

    def test_transport_including_the_engine_fails(self):
        self.assert_offence("downloader/network/url.h", "downloader/attempts.h", "downloader/network")

    def test_transport_including_the_engine_records_fails(self):
        self.assert_offence("downloader/network/request.h", "progress/download_event.h",
                            "downloader/network")

    def test_window_including_the_pipeline_fails(self):
        self.assert_offence("ui/ui_bridge.h", "pipeline/pipeline.h", "ui")

    def test_window_including_the_engine_fails(self):
        self.assert_offence("ui/ui_bridge.h", "downloader/progress_meter.h", "ui")

    def test_progress_including_the_engine_fails(self):
        self.assert_offence("progress/download_event.h", "downloader/network/transport_records.h", "progress")

    def test_installer_including_the_transport_fails(self):
        self.assert_offence("installer/zip_reader.h", "downloader/network/url.h", "installer")

    def test_installer_including_the_engine_fails(self):
        self.assert_offence("installer/zip_reader.h", "downloader/cache_file.h", "installer")

    def test_svg_including_the_window_fails(self):
        self.assert_offence("ui/svg/svg_document.h", "ui/main_window.h", "ui/svg")

    def test_package_including_the_engine_fails(self):
        self.assert_offence("package/arriving_file.h", "downloader/cache_file.h", "package")

    def test_platform_including_the_package_fails(self):
        self.assert_offence("platform/cng.h", "package/package_signature.h", "platform")

    def test_support_including_the_package_fails(self):
        self.assert_offence("support/error.h", "package/prefix_ranges.h", "support")

    def test_support_including_platform_fails(self):
        self.assert_offence("support/error.h", "platform/handle.h", "support")

    def test_loop_inside_a_folder_fails(self):
        # package_download.cpp includes attempts.h: the header leading back closes a loop.
        plant(self.src, "downloader/attempts.h", "downloader/package_download.h")
        self.assertEqual(run_checker(self.src), (1, ["src/downloader/: include loop among attempts, package_download"]))

    def test_loop_through_several_modules_is_one_offence(self):
        # package_download.cpp includes segmented_transfer.h (and probe_decision.h, which includes
        # it too), which includes download_state.h: its source including package_download.h closes it.
        plant(self.src, "downloader/download_state.cpp", "downloader/package_download.h")
        self.assertEqual(run_checker(self.src),
                         (1, ["src/downloader/: include loop among download_state, package_download, "
                              "probe_decision, segmented_transfer"]))


class SmallTree(unittest.TestCase):
    def setUp(self):
        self.src = tempfile.mkdtemp(prefix="kavrel-layering-")
        write(self.src, "support/a.h", "#pragma once\n")
        write(self.src, "platform/b.h", '#pragma once\n#include "support/a.h"\n')
        write(self.src, "downloader/engine.h", '#pragma once\n#include "downloader/network/wire.h"\n')
        write(self.src, "downloader/network/wire.h",
              '#pragma once\n#include "support/a.h"\n#include "platform/b.h"\n'
              '#include "downloader/network/other.h"\n')
        write(self.src, "downloader/network/other.h", "#pragma once\n")

    def tearDown(self):
        shutil.rmtree(self.src)

    def test_clean_tree_passes(self):
        self.assertEqual(run_checker(self.src), (0, []))

    def test_subfolder_including_its_parent_fails(self):
        plant(self.src, "downloader/network/other.h", "downloader/engine.h")
        self.assertEqual(run_checker(self.src),
                         (1, ['downloader/network/other.h: downloader/network must not include '
                              '"downloader/engine.h"']))

    def test_folder_without_rules_fails(self):
        write(self.src, "downloader/network/extra/x.h", '#include "support/a.h"\n')
        status, lines = run_checker(self.src)
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["downloader/network/extra/x.h: src/downloader/network/extra/ is not "
                                 "a known unit (add it to ALLOWED)"])

    def test_header_and_its_source_are_one_module(self):
        # wire.h -> other.h, and other.cpp -> wire.h: no file includes itself, yet the modules loop.
        write(self.src, "downloader/network/other.cpp", '#include "downloader/network/other.h"\n')
        self.assertEqual(run_checker(self.src), (0, []))
        plant(self.src, "downloader/network/other.cpp", "downloader/network/wire.h")
        self.assertEqual(run_checker(self.src), (1, ["src/downloader/network/: include loop among other, wire"]))

    def test_include_not_from_the_root_fails(self):
        plant(self.src, "platform/b.h", "a.h")
        self.assertEqual(run_checker(self.src),
                         (1, ['platform/b.h: "a.h" is not written from the include root src/']))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SOURCE_ROOT = sys.argv.pop(1)
    unittest.main(verbosity=2)
