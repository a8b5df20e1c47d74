"""The product itself: a 32-bit x86 GUI executable that needs only Windows' own DLLs."""
import re
import subprocess
import unittest

import kavrel_e2e as e2e

# DLLs every Windows 7 to 11 installation has.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "gdiplus.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "oleacc.dll", "advapi32.dll", "winhttp.dll", "crypt32.dll", "msvcrt.dll",
    "shlwapi.dll", "msimg32.dll", "uxtheme.dll", "comctl32.dll", "shcore.dll", "dwmapi.dll",
    "bcrypt.dll", "ws2_32.dll", "imm32.dll", "version.dll",
}


class ProductBinaryTest(unittest.TestCase):
    def test_is_a_32_bit_gui_executable(self):
        out = subprocess.run(["file", e2e.LAUNCHER], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("PE32 executable (GUI) Intel 80386", out)

    def test_imports_only_system_dlls(self):
        out = subprocess.run(["i686-w64-mingw32-objdump", "-p", e2e.LAUNCHER], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", out)}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - SYSTEM_DLLS, set())

    def test_only_the_crash_test_build_honours_pause_points(self):
        with open(e2e.LAUNCHER, "rb") as f:
            product = f.read()
        with open(e2e.helper("launcher_pauses"), "rb") as f:
            pauses = f.read()
        self.assertIn(b"KAVREL_TEST_PAUSE_AT", pauses)
        self.assertNotIn(b"KAVREL_TEST_PAUSE_AT", product)


if __name__ == "__main__":
    e2e.main()
