"""The product itself: a 32-bit x86 GUI executable that imports at start only DLLs Windows always
takes from the system folder."""
import re
import subprocess
import unittest

import kavrel_e2e as e2e

# KnownDLLs of every Windows 7 to 11: Windows maps these from the system folder whatever lies
# beside the executable. Anything else must be delay-loaded or loaded from System32 by full path.
KNOWN_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "shlwapi.dll", "comdlg32.dll", "msvcrt.dll", "imm32.dll", "ws2_32.dll",
}


class ProductBinaryTest(unittest.TestCase):
    def test_is_a_32_bit_gui_executable(self):
        out = subprocess.run(["file", e2e.LAUNCHER], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("PE32 executable (GUI) Intel 80386", out)

    def test_imports_only_known_dlls(self):
        out = subprocess.run(["i686-w64-mingw32-objdump", "-p", e2e.LAUNCHER], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", out)}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - KNOWN_DLLS, set())

    def test_only_the_crash_test_build_honours_pause_points(self):
        with open(e2e.LAUNCHER, "rb") as f:
            product = f.read()
        with open(e2e.helper("launcher_pauses"), "rb") as f:
            pauses = f.read()
        self.assertIn(b"KAVREL_TEST_PAUSE_AT", pauses)
        self.assertNotIn(b"KAVREL_TEST_PAUSE_AT", product)


if __name__ == "__main__":
    e2e.main()
