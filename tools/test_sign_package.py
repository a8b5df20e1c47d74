#!/usr/bin/python3
"""Shows that tools/sign-package signs packages in the launcher's format and refuses every package
that is not exactly what the key signed: through the real command line, and against the openssl
command line as the independent party.

Usage: tools/test_sign_package.py   (run by CTest as native.sign_package, with Debian's python3)
"""
import base64
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

TOOLS = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(TOOLS, "sign-package")
sys.path.insert(0, TOOLS)
import kavrel_signing  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import utils  # noqa: E402

GUIDES = os.path.join(TOOLS, "..", "docs")
SIG_PREFIX = b"kavrel-sig-v1:ecdsa-p256-sha256:"
KEY_PREFIX = "kavrel-key-v1:ecdsa-p256:"


def run_tool(*args):
    done = subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def zip_bytes(comment=b"", files=None):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (files or {"bin/Game.exe": b"MZ" + bytes(range(256)) * 40,
                                     "data/readme.txt": "说明".encode() * 100}).items():
            z.writestr(name, data)
        z.comment = comment
    return out.getvalue()


def end_record(data):
    """Where the end record of a test package lies (no comment here holds its magic)."""
    at = data.rfind(b"PK\x05\x06")
    assert at >= 0 and data[at + 20:at + 22] == struct.pack("<H", len(data) - at - 22)
    return at


def with_comment(data, comment):
    at = end_record(data)
    return data[:at + 20] + struct.pack("<H", len(comment)) + comment


def comment_of(data):
    return data[end_record(data) + 22:]


def message_of(data):
    """The signed message: the package as it would be with an empty comment."""
    return data[:end_record(data) + 20] + b"\0\0"


def tag(raw):
    return SIG_PREFIX + base64.b64encode(raw)


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="kavrel-sign-keys-")
        cls.key_a, cls.text_a = cls.new_key("a.pem")
        cls.key_b, cls.text_b = cls.new_key("b.pem")

    @classmethod
    def new_key(cls, name):
        path = os.path.join(cls.keys, name)
        status, out, err = run_tool("keygen", "--out", path)
        assert status == 0, err
        return path, out.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavrel-sign-")
        self.package = os.path.join(self.tmp, "GameSetup.zip")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, data, path=None):
        with open(path or self.package, "wb") as f:
            f.write(data)

    def read(self, path=None):
        with open(path or self.package, "rb") as f:
            return f.read()

    def sign(self, key=None):
        status, _, err = run_tool("sign", "--key", key or self.key_a, self.package)
        self.assertEqual((status, "Traceback" in err), (0, False), err)
        return self.read()

    def assert_verifies(self, key_text=None):
        status, _, err = run_tool("--verify", "--key-text", key_text or self.text_a, self.package)
        self.assertEqual(status, 0, err)

    def assert_refused(self, args, status, fragment):
        got, _, err = run_tool(*args)
        self.assertEqual(got, status, err)
        self.assertIn(fragment, err)
        self.assertNotIn("Traceback", err)


class Verify(Fixture):
    def test_signed_package_verifies_and_stays_a_zip(self):
        original = zip_bytes()
        self.write(original)
        os.chmod(self.package, 0o644)
        signed = self.sign()
        self.assertEqual(signed[:end_record(original) + 20], original[:end_record(original) + 20])
        self.assertEqual(stat.S_IMODE(os.stat(self.package).st_mode), 0o644)
        with zipfile.ZipFile(self.package) as z:
            self.assertIsNone(z.testzip())
        self.assert_verifies()
        for args in (["verify", "--key-text", self.text_a], ["verify", "--key", self.key_a]):
            with self.subTest(args=args[:2]):
                self.assertEqual(run_tool(*args, self.package)[0], 0)

    def test_changed_or_badly_tagged_packages_fail(self):
        self.write(zip_bytes())
        signed = self.sign()
        good = comment_of(signed)
        middle = len(signed) // 2
        cases = [
            # name, the package, the key text, the message's fragment
            ("another key", signed, self.text_b, "does not match"),
            ("one byte changed in the middle",
             signed[:middle] + bytes([signed[middle] ^ 1]) + signed[middle + 1:], self.text_a,
             "does not match"),
            ("bytes appended", signed + b"\0" * 16, self.text_a, "disagrees with the file's length"),
            ("last byte cut off", signed[:-1], self.text_a, "disagrees with the file's length"),
            ("unsigned", with_comment(signed, b""), self.text_a, "not signed"),
            ("a comment of another kind", with_comment(signed, b"built by CI #42"), self.text_a,
             "not signed"),
            ("unknown version", with_comment(signed, good.replace(b"-v1:", b"-v2:", 1)), self.text_a,
             "unsupported signature"),
            ("unknown algorithm", with_comment(signed, good.replace(b"p256-sha256", b"p384-sha384")),
             self.text_a, "unsupported signature"),
            ("bad base64", with_comment(signed, SIG_PREFIX + b"!" * 88), self.text_a,
             "not valid base64"),
            ("padding missing", with_comment(signed, good.rstrip(b"=")), self.text_a,
             "not valid base64"),
            ("stray bits before the padding",  # decodes to the same bytes, spelt otherwise
             with_comment(signed, good[:-3] + bytes([good[-3] + 1]) + b"=="), self.text_a,
             "not valid base64"),
            ("wrong length", with_comment(signed, tag(bytes(63))), self.text_a, "63 bytes"),
            ("text after", with_comment(signed, good + b" "), self.text_a, "not valid base64"),
            ("line break after", with_comment(signed, good + b"\n"), self.text_a, "not valid base64"),
            ("text before", with_comment(signed, b" " + good), self.text_a, "not signed"),
            ("all-zero signature", with_comment(signed, tag(bytes(64))), self.text_a,
             "does not match"),
            ("not a ZIP", b"plain text, no end record", self.text_a, "no end-of-central-directory"),
        ]
        for name, data, key_text, fragment in cases:
            with self.subTest(name):
                self.write(data)
                self.assert_refused(["--verify", "--key-text", key_text, self.package], 1, fragment)

    def test_malformed_key_texts_are_refused(self):
        self.write(zip_bytes())
        self.sign()
        body = self.text_a[len(KEY_PREFIX):]
        der = base64.b64decode(body)
        off_curve = base64.b64encode(der[:-1] + bytes([der[-1] ^ 1])).decode()
        cases = [
            ("another version", "kavrel-key-v2:ecdsa-p256:" + body, "unsupported key text"),
            ("no prefix", body, "must begin with"),
            ("bad base64", KEY_PREFIX + body[:-4] + "!!!!", "not valid base64"),
            ("blank after", self.text_a + " ", "not valid base64"),
            ("too short", KEY_PREFIX + base64.b64encode(der[:-3]).decode(), "88 bytes"),
            ("point off the curve", KEY_PREFIX + off_curve, "not on the P-256 curve"),
            ("a changed key header", KEY_PREFIX + base64.b64encode(der[:-66] + b"\x03"
                                                                   + der[-65:]).decode(),
             "uncompressed P-256"),
        ]
        for name, text, fragment in cases:
            with self.subTest(name):
                self.assert_refused(["--verify", "--key-text", text, self.package], 2, fragment)


class Sign(Fixture):
    def test_signing_again_replaces_the_signature(self):
        self.write(zip_bytes())
        once = self.sign(self.key_a)
        twice = self.sign(self.key_b)
        self.assertEqual(len(twice), len(once))
        self.assertEqual(twice[:end_record(once) + 20], once[:end_record(once) + 20])
        self.assertEqual(comment_of(twice).count(SIG_PREFIX), 1)
        self.assert_verifies(self.text_b)
        self.assert_refused(["--verify", "--key-text", self.text_a, self.package], 1, "does not match")

    def test_an_earlier_comment_is_dropped(self):
        self.write(zip_bytes(comment="release 1.0 — 正式版".encode()))
        signed = self.sign()
        with zipfile.ZipFile(self.package) as z:
            self.assertTrue(z.comment.startswith(SIG_PREFIX))
            self.assertNotIn(b"release", z.comment)
            self.assertIsNone(z.testzip())
        self.assertEqual(len(comment_of(signed)), len(SIG_PREFIX) + 88)
        self.assert_verifies()

    def test_zip64_package(self):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            with z.open("bin/Game.exe", "w", force_zip64=True) as f:
                f.write(b"MZ" + bytes(1000))
            for i in range(65535):  # one more than the classic end record can count
                z.writestr("d/%d" % i, b"")
        data = out.getvalue()
        self.assertIn(b"PK\x06\x06", data)  # the ZIP64 end record and its locator
        self.assertIn(b"PK\x06\x07", data)
        self.write(data)
        self.sign()
        with zipfile.ZipFile(self.package) as z:
            self.assertEqual(len(z.infolist()), 65536)
        self.assert_verifies()

    def test_refused_input_leaves_the_package_as_it_was(self):
        not_a_key = os.path.join(self.tmp, "notes.pem")
        self.write(b"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", not_a_key)
        cases = [
            ("not a ZIP", b"MZ not a zip", self.key_a, 3, "not a ZIP archive"),
            ("key file not a key", zip_bytes(), not_a_key, 2, "is not a PEM private key"),
            ("key file missing", zip_bytes(), os.path.join(self.tmp, "none.pem"), 2,
             "cannot read the key file"),
            ("bytes after the end record", zip_bytes() + b"tail", self.key_a, 3, "disagrees"),
        ]
        for name, data, key, status, fragment in cases:
            with self.subTest(name):
                self.write(data)
                before = sorted(os.listdir(self.tmp))
                self.assert_refused(["sign", "--key", key, self.package], status, fragment)
                self.assertEqual(self.read(), data)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_a_failed_rename_leaves_the_package_whole(self):
        data = zip_bytes()
        self.write(data)
        key = kavrel_signing.load_private_key(self.key_a)
        with mock.patch.object(kavrel_signing.os, "replace", side_effect=OSError(28, "No space")):
            with self.assertRaises(kavrel_signing.SigningError) as caught:
                kavrel_signing.sign_package(self.package, key)
        self.assertEqual(caught.exception.status, 3)
        self.assertIn("the package is unchanged", str(caught.exception))
        self.assertEqual(self.read(), data)
        self.assertEqual(os.listdir(self.tmp), ["GameSetup.zip"])


class Keys(Fixture):
    def test_keygen_writes_a_private_key_once(self):
        path = os.path.join(self.tmp, "publisher.pem")
        status, text, _ = run_tool("keygen", "--out", path)
        self.assertEqual(status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        pem = self.read(path)
        self.assertTrue(pem.startswith(b"-----BEGIN EC PRIVATE KEY-----\n"))
        self.assertEqual(run_tool("pubkey", "--key", path)[1], text)
        self.assert_refused(["keygen", "--out", path], 2, "already exists")
        self.assertEqual(self.read(path), pem)


class AgainstOpenssl(Fixture):
    def openssl(self, *args):
        done = subprocess.run(["openssl", *args], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_key_text_is_the_body_of_openssl_public_key(self):
        pem = self.openssl("pkey", "-in", self.key_a, "-pubout").decode().splitlines()
        self.assertEqual(pem[0], "-----BEGIN PUBLIC KEY-----")
        self.assertEqual(self.text_a, KEY_PREFIX + "".join(pem[1:-1]))
        self.assertIn(b"prime256v1", self.openssl("ec", "-in", self.key_a, "-noout", "-text"))

    def test_signatures_pass_between_openssl_and_the_tool(self):
        message = os.path.join(self.tmp, "message")
        der = os.path.join(self.tmp, "signature.der")
        # openssl signs, the tool checks.
        unsigned = zip_bytes()
        self.write(message_of(unsigned), message)
        self.openssl("dgst", "-sha256", "-sign", self.key_a, "-out", der, message)
        r, s = utils.decode_dss_signature(self.read(der))
        self.write(with_comment(unsigned, tag(r.to_bytes(32, "big") + s.to_bytes(32, "big"))))
        self.assert_verifies()
        # The tool signs a package that had a comment, openssl checks.
        self.write(zip_bytes(comment=b"old comment"))
        signed = self.sign()
        raw = base64.b64decode(comment_of(signed)[len(SIG_PREFIX):])
        self.write(message_of(signed), message)
        self.write(utils.encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                              int.from_bytes(raw[32:], "big")), der)
        public = os.path.join(self.tmp, "public.pem")
        self.write(self.openssl("pkey", "-in", self.key_a, "-pubout"), public)
        self.assertIn(b"Verified OK", self.openssl("dgst", "-sha256", "-verify", public,
                                                   "-signature", der, message))

    def test_the_guides_openssl_recipe_signs_a_package_the_tool_accepts(self):
        def recipe(lang):
            with open(os.path.join(GUIDES, "publisher-guide.%s.md" % lang), encoding="utf-8") as f:
                blocks = [b for b in re.findall(r"```sh\n(.*?)```", f.read(), re.S)
                          if "openssl dgst" in b]
            self.assertEqual(len(blocks), 1, lang)
            return blocks[0]

        def commands(text):
            return [line for line in text.splitlines() if not line.startswith("#")]

        self.assertEqual(commands(recipe("zh")), commands(recipe("en")))
        self.write(zip_bytes())
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe("en")], cwd=self.tmp,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        status, _, err = run_tool("--verify", "--key-text", done.stdout.strip(),
                                  os.path.join(self.tmp, "GameSetup.signed.zip"))
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
