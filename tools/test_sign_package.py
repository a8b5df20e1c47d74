#!/usr/bin/python3
"""Shows that tools/sign-package signs packages in the launcher's two forms, signed pieces and the
whole package, and refuses every package that is not exactly what the key signed: through the real
command line, against the publisher's guide's Python scripts and openssl recipes as the guide
prints them, and against the openssl command line as the independent party.

Usage: tools/test_sign_package.py   (run by CTest as native.sign_package, with Debian's python3)
"""
import base64
import hashlib
import io
import os
import random
import re
import runpy
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import tokenize
import unittest
import zipfile
from unittest import mock

TOOLS = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(TOOLS, "sign-package")
sys.path.insert(0, TOOLS)
import kavrel_signing  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

GUIDES = os.path.join(TOOLS, "..", "docs")
SIG_PREFIX = b"kavrel-sig-v1:ecdsa-p256-sha256:"
PIECES_PREFIX = b"kavrel-sig-v2:ecdsa-p256-sha256-pieces:"
KEY_PREFIX = "kavrel-key-v1:ecdsa-p256:"
MIB = 1 << 20
# A package of four pieces of 1 MiB: entry data in the first three, the last one short and holding
# the rest of the entry, the central directory and the end record.
FOUR_PIECES = 3 * MIB + 123457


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


def zip_of_length(length):
    """A package without a comment whose message is `length` bytes: one stored entry of random
    bytes, so that no two pieces are alike."""
    def build(size):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            z.writestr("data/blob.bin", random.Random(length).randbytes(size))
        return out.getvalue()
    data = build(length - len(build(0)))
    assert len(data) == length
    return data


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


# Signed pieces, made here from the guide's definition apart from the tool.

def record_of(message, size, length=None):
    """R of a message in pieces of `size` bytes; `length` makes it claim another L."""
    digests = [hashlib.sha256(message[at:at + size]).digest() for at in range(0, len(message), size)]
    return (b"kavrel-pieces-v2" + struct.pack(">QI", len(message) if length is None else length, size)
            + b"".join(digests))


def raw_signature(private_key, data):
    r, s = utils.decode_dss_signature(private_key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def signature_matches(public_key, raw, data):
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
    except Exception:  # noqa: BLE001 - InvalidSignature, or a raw value out of range
        return False
    return True


def pieces_tag(record, raw):
    return PIECES_PREFIX + base64.b64encode(record) + b":" + base64.b64encode(raw)


def parts_of(comment):
    """(R, r||s) of a comment in the pieces form."""
    assert comment.startswith(PIECES_PREFIX), comment[:64]
    record, raw = comment[len(PIECES_PREFIX):].split(b":")
    return base64.b64decode(record), base64.b64decode(raw)


# The publisher's guide: its recipes are run as printed.

def guide_text(lang):
    with open(os.path.join(GUIDES, "publisher-guide.%s.md" % lang), encoding="utf-8") as f:
        return f.read()


def guide_block(lang, fence, needle):
    """The one block fenced as `fence` in a guide that holds `needle`."""
    blocks = [b for b in re.findall(r"```%s\n(.*?)```" % fence, guide_text(lang), re.S) if needle in b]
    assert len(blocks) == 1, (lang, fence, needle, len(blocks))
    return blocks[0]


# (fence, needle) of each recipe of the guides.
SIGN_SCRIPT = ("python", "sign_pieces.py")
CHECK_SCRIPT = ("python", "check_pieces.py")
KEY_RECIPE = ("sh", "openssl ecparam")
PIECES_RECIPE = ("sh", "-sign publisher-key.pem -out signature.der record.bin")
CHECK_RECIPE = ("sh", "openssl dgst -sha256 -verify")
WHOLE_RECIPE = ("sh", "-sign publisher-key.pem -out signature.der GameSetup.zip")


def recipe(which, lang="en"):
    return guide_block(lang, *which)


def code_of(which, lang):
    """A recipe without its comments, which each guide writes in its own language."""
    text = recipe(which, lang)
    if which[0] == "sh":
        return [line for line in text.splitlines() if not line.lstrip().startswith("#")]
    tokens = tokenize.generate_tokens(io.StringIO(text).readline)
    return [(t.type, t.string) for t in tokens if t.type not in (tokenize.COMMENT, tokenize.NL)]


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="kavrel-sign-keys-")
        cls.key_a, cls.text_a = cls.new_key("a.pem")
        cls.key_b, cls.text_b = cls.new_key("b.pem")
        with open(cls.key_a, "rb") as f:
            cls.private_a = serialization.load_pem_private_key(f.read(), password=None)
        cls.scripts = {}
        for which in (SIGN_SCRIPT, CHECK_SCRIPT):
            cls.scripts[which] = os.path.join(cls.keys, which[1])
            with open(cls.scripts[which], "w", encoding="utf-8") as f:
                f.write(recipe(which))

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

    def sign(self, key=None, form=None):
        form_args = ["--form", form] if form else []
        status, _, err = run_tool("sign", "--key", key or self.key_a, *form_args, self.package)
        self.assertEqual((status, "Traceback" in err), (0, False), err)
        return self.read()

    def assert_verifies(self, key_text=None, path=None):
        status, _, err = run_tool("--verify", "--key-text", key_text or self.text_a,
                                  path or self.package)
        self.assertEqual(status, 0, err)
        return err

    def run_script(self, which, *args):
        done = subprocess.run([sys.executable, self.scripts[which], *args], capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def assert_script_checks(self, path=None):
        status, out, err = self.run_script(CHECK_SCRIPT, self.text_a, path or self.package)
        self.assertEqual((status, out.startswith("the signature is good")), (0, True), out + err)

    def run_recipes(self, *which):
        """The guide's shell recipes, one after another as printed, in the test's folder."""
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(map(recipe, which))],
                              cwd=self.tmp, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def assert_refused(self, args, status, fragment):
        got, _, err = run_tool(*args)
        self.assertEqual(got, status, err)
        self.assertIn(fragment, err)
        self.assertNotIn("Traceback", err)


class Verify(Fixture):
    def test_signed_package_verifies_and_stays_a_zip(self):
        original = zip_bytes()
        for form, prefix in ((None, PIECES_PREFIX), ("v2", PIECES_PREFIX), ("v1", SIG_PREFIX)):
            with self.subTest(form=form):
                self.write(original)
                os.chmod(self.package, 0o644)
                signed = self.sign(form=form)
                self.assertEqual(signed[:end_record(original) + 20],
                                 original[:end_record(original) + 20])
                self.assertTrue(comment_of(signed).startswith(prefix))
                self.assertEqual(stat.S_IMODE(os.stat(self.package).st_mode), 0o644)
                with zipfile.ZipFile(self.package) as z:
                    self.assertIsNone(z.testzip())
                for args in (["verify", "--key-text", self.text_a], ["verify", "--key", self.key_a]):
                    self.assertEqual(run_tool(*args, self.package)[0], 0, args[:2])

    def test_changed_or_badly_tagged_packages_fail(self):
        self.write(zip_bytes())
        signed = self.sign(form="v1")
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
        once = self.sign(self.key_a, form="v1")
        twice = self.sign(self.key_b)
        self.assertEqual(twice[:end_record(once) + 20], once[:end_record(once) + 20])
        self.assertTrue(comment_of(twice).startswith(PIECES_PREFIX))
        self.assertEqual(comment_of(twice).count(b"kavrel-sig-"), 1)
        self.assert_verifies(self.text_b)
        self.assert_refused(["--verify", "--key-text", self.text_a, self.package], 1, "does not match")

    def test_an_earlier_comment_is_dropped(self):
        self.write(zip_bytes(comment="release 1.0 — 正式版".encode()))
        signed = self.sign()
        with zipfile.ZipFile(self.package) as z:
            self.assertTrue(z.comment.startswith(PIECES_PREFIX))
            self.assertNotIn(b"release", z.comment)
            self.assertIsNone(z.testzip())
        # R of one piece (28 + 32 bytes) and r||s (64 bytes) in base64, and nothing else.
        self.assertEqual(len(comment_of(signed)), len(PIECES_PREFIX) + 80 + 1 + 88)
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
        for form in ("v2", "v1"):
            with self.subTest(form=form):
                with mock.patch.object(kavrel_signing.os, "replace",
                                       side_effect=OSError(28, "No space")):
                    with self.assertRaises(kavrel_signing.SigningError) as caught:
                        kavrel_signing.sign_package(self.package, key, form)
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
        signed = self.sign(form="v1")
        raw = base64.b64decode(comment_of(signed)[len(SIG_PREFIX):])
        self.write(message_of(signed), message)
        self.write(utils.encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                              int.from_bytes(raw[32:], "big")), der)
        public = os.path.join(self.tmp, "public.pem")
        self.write(self.openssl("pkey", "-in", self.key_a, "-pubout"), public)
        self.assertIn(b"Verified OK", self.openssl("dgst", "-sha256", "-verify", public,
                                                   "-signature", der, message))

    def test_the_guides_openssl_recipe_signs_the_whole_package(self):
        self.write(zip_bytes())
        status, out, err = self.run_recipes(KEY_RECIPE, WHOLE_RECIPE)
        self.assertEqual(status, 0, err)
        signed = os.path.join(self.tmp, "GameSetup.signed.zip")
        self.assertTrue(comment_of(self.read(signed)).startswith(SIG_PREFIX))
        self.assert_verifies(out.strip(), signed)

    def test_the_guides_openssl_recipes_sign_and_check_pieces(self):
        data = zip_of_length(FOUR_PIECES)
        self.write(data)
        status, out, err = self.run_recipes(KEY_RECIPE, PIECES_RECIPE)
        self.assertEqual(status, 0, err)
        signed = os.path.join(self.tmp, "GameSetup.signed.zip")
        self.assertEqual(parts_of(comment_of(self.read(signed)))[0], record_of(data, MIB))
        self.assertIn("(signed pieces: 4 of 1 MiB)", self.assert_verifies(out.strip(), signed))
        # The check recipe on a package the tool signed, whole and with one byte changed.
        shutil.copy(self.key_a, os.path.join(self.tmp, "publisher-key.pem"))
        self.write(data)
        good = self.sign()
        cases = [
            # name, the package, its exit status, the lines it prints
            ("as signed", good, 0, ["Verified OK", "Length OK", "Pieces OK"]),
            ("a byte changed in piece 2", flipped(good, 2 * MIB + 7), 1,
             ["Verified OK", "Length OK", "3c3"]),
            ("signed with another key", self.sign(self.key_b), 1, []),
        ]
        for name, package, expected, lines in cases:
            with self.subTest(name):
                self.write(package, signed)
                status, out, err = self.run_recipes(CHECK_RECIPE)
                self.assertEqual(status, expected, out + err)
                self.assertEqual(status == 0, "Pieces OK" in out, out)
                for line in lines:
                    self.assertIn(line + "\n", out)

    def test_both_guides_print_the_same_recipes(self):
        for which in (SIGN_SCRIPT, CHECK_SCRIPT, KEY_RECIPE, PIECES_RECIPE, CHECK_RECIPE,
                      WHOLE_RECIPE):
            with self.subTest(which[1]):
                self.assertEqual(code_of(which, "zh"), code_of(which, "en"))


class Pieces(Fixture):
    def test_the_record_holds_the_pieces_of_the_message(self):
        # Around a piece's end: the two zero bytes at the end of a piece, split over two pieces, or
        # alone in the last one.
        for length in (700, MIB - 1, MIB, MIB + 1, MIB + 2, FOUR_PIECES):
            with self.subTest(length=length):
                data = zip_of_length(length)
                self.write(data)
                record, raw = parts_of(comment_of(self.sign()))
                self.assertEqual(record, record_of(data, MIB))
                self.assertTrue(signature_matches(self.private_a.public_key(), raw, record))
                self.assert_script_checks()
                # The guide's script signs the same record, in a package the tool accepts.
                by_script = os.path.join(self.tmp, "by-script.zip")
                self.write(data)
                status, _, err = self.run_script(SIGN_SCRIPT, self.key_a, self.package, by_script)
                self.assertEqual(status, 0, err)
                self.assertEqual(parts_of(comment_of(self.read(by_script)))[0], record)
                self.assert_verifies(path=by_script)

    def test_a_package_that_is_not_the_one_signed_is_refused(self):
        self.write(zip_of_length(FOUR_PIECES))
        whole = comment_of(self.sign(form="v1"))
        signed = self.sign()
        message = message_of(signed)
        record, raw = parts_of(comment_of(signed))
        central = struct.unpack_from("<I", signed, end_record(signed) + 16)[0]
        self.assertEqual(central // MIB, 3)

        def commented(comment):
            return with_comment(signed, comment)

        def carrying(changed_record, changed_raw=raw):
            return commented(pieces_tag(changed_record, changed_raw))

        def resigned(changed_record):
            return carrying(changed_record, raw_signature(self.private_a, changed_record))

        last = "bytes %d to %d" % (3 * MIB, FOUR_PIECES - 1)
        changed, malformed, mismatch = "changed after signing", "malformed signature", "does not match"
        b64 = base64.b64encode
        cases = [
            # name, the package, the key, what the tool says, what the guide's check says
            ("a byte of entry data in piece 1", flipped(signed, MIB + 1000), self.text_a,
             "piece 1 of 4 (bytes 1048576 to 2097151) differs", "piece 1, bytes 1048576 to 2097151"),
            ("a byte of the central directory", flipped(signed, central + 10), self.text_a,
             "piece 3 of 4 (%s)" % last, "piece 3, " + last),
            ("pieces 0 and 1 swapped", signed[MIB:2 * MIB] + signed[:MIB] + signed[2 * MIB:],
             self.text_a, "piece 0 of 4 (bytes 0 to 1048575)", "piece 0, bytes 0 to 1048575"),
            ("a byte inserted in piece 1", signed[:MIB] + b"x" + signed[MIB:], self.text_a,
             "cover %d bytes up to the ZIP comment, the package has %d"
             % (FOUR_PIECES, FOUR_PIECES + 1), changed),
            ("bytes appended", signed + b"\0" * 16, self.text_a, "disagrees with the file's length",
             "no end record"),
            ("another key", signed, self.text_b, mismatch, mismatch),
            ("a byte of a piece's hash in the record", carrying(flipped(record, 40)), self.text_a,
             mismatch, mismatch),
            ("the record claims another length", carrying(record[:16] + struct.pack(
                ">Q", FOUR_PIECES + 1) + record[24:]), self.text_a, mismatch, mismatch),
            # Records the key signed that do not fit the package, or are no records at all.
            ("another length, signed", resigned(record_of(message, MIB, FOUR_PIECES - 1)),
             self.text_a, "cover %d bytes" % (FOUR_PIECES - 1), changed),
            ("another piece size, signed", resigned(record[:24] + struct.pack(">I", 2 * MIB)
                                                   + record[28:]), self.text_a,
             "the piece record is 156 bytes; 2 pieces of 2097152 bytes", malformed),
            ("half a MiB, signed", resigned(record_of(message, MIB // 2)), self.text_a,
             "the piece size 524288 is not a whole number of MiB", malformed),
            ("1 MiB and 4 KiB, signed", resigned(record_of(message, MIB + 4096)), self.text_a,
             "the piece size 1052672 is not a whole number of MiB", malformed),
            ("a length shorter than an end record, signed",
             resigned(record_of(message[:21], MIB)), self.text_a,
             "the signed length 21 is shorter than a ZIP end record", malformed),
            ("a byte of the record's tag", carrying(flipped(record, 0)), self.text_a,
             'does not begin with "kavrel-pieces-v2"', malformed),
            ("the record cut short by a hash", carrying(record[:-32]), self.text_a,
             "the piece record is 124 bytes; 4 pieces", malformed),
            ("the record cut inside its header", carrying(record[:20]), self.text_a,
             "20 bytes, shorter than its 28-byte header", malformed),
            ("a signature of 63 bytes", carrying(record, raw[:63]), self.text_a,
             "63 bytes, expected 64", malformed),
            ("bad base64 in the record", commented(PIECES_PREFIX + b"!!!!:" + b64(raw)), self.text_a,
             "the piece record is not valid base64", malformed),
            ("stray bits before the signature's padding",
             commented(comment_of(signed)[:-3] + bytes([comment_of(signed)[-3] + 1]) + b"=="),
             self.text_a, "not valid base64 after the piece record", malformed),
            ("a line break after", commented(comment_of(signed) + b"\n"), self.text_a,
             "not valid base64 after the piece record", malformed),
            ("no signature after the record", commented(PIECES_PREFIX + b64(record)), self.text_a,
             'joined by one ":"', malformed),
            ("a third part", commented(comment_of(signed) + b":"), self.text_a, 'joined by one ":"',
             malformed),
            # Each form's parts under the other form's tag.
            ("R and r||s under the whole package's tag",
             commented(SIG_PREFIX + comment_of(signed)[len(PIECES_PREFIX):]), self.text_a,
             'not valid base64 after "kavrel-sig-v1', "not signed in pieces"),
            ("R's r||s as the whole package's signature", commented(SIG_PREFIX + b64(raw)),
             self.text_a, "the package was signed with another key", "not signed in pieces"),
            ("the whole package's r||s under the pieces' tag",
             commented(PIECES_PREFIX + whole[len(SIG_PREFIX):]), self.text_a, 'joined by one ":"',
             malformed),
            ("the whole package's r||s beside R", carrying(record, base64.b64decode(
                whole[len(SIG_PREFIX):])), self.text_a, "the piece record was signed with another",
             mismatch),
        ]
        for name, data, key_text, fragment, guide_fragment in cases:
            with self.subTest(name):
                self.write(data)
                self.assert_refused(["--verify", "--key-text", key_text, self.package], 1, fragment)
                status, out, err = self.run_script(CHECK_SCRIPT, key_text, self.package)
                self.assertEqual(status, 1, out + err)
                self.assertIn(guide_fragment, err)

    def test_any_whole_mib_piece_size_is_accepted(self):
        data = zip_of_length(FOUR_PIECES)
        for size, described in ((2 * MIB, "2 of 2 MiB"), (4 * MIB, "1 of 4 MiB")):
            with self.subTest(size=size):
                record = record_of(data, size)
                self.write(with_comment(data, pieces_tag(record, raw_signature(self.private_a,
                                                                               record))))
                self.assertIn("(signed pieces: %s)" % described, self.assert_verifies())
                self.assert_script_checks()

    def test_the_piece_size_rule(self):
        gib = 1024 * MIB
        guide_rule = runpy.run_path(self.scripts[SIGN_SCRIPT], run_name="guide")["piece_size"]
        recipe_rule = [line for line in recipe(PIECES_RECIPE).splitlines() if line.startswith("P=")]
        self.assertEqual(len(recipe_rule), 1)
        cases = [  # L, P
            (22, MIB), (MIB + 1, MIB), (512 * MIB, MIB), (gib, MIB), (gib + 1, 2 * MIB),
            (5 * gib, 5 * MIB), (5 * gib + 1, 6 * MIB), (100 * gib + 22, 101 * MIB),
        ]
        for length, size in cases:
            with self.subTest(length=length):
                self.assertEqual(kavrel_signing.piece_size(length), size)
                self.assertLessEqual(-(-length // size), 1024)
                self.assertEqual(guide_rule(length), size)
                shell = subprocess.run(["bash", "-c", 'L=%d; %s; echo "$P"' % (length, recipe_rule[0])],
                                       capture_output=True, text=True, timeout=10)
                self.assertEqual(shell.stdout, "%d\n" % size, shell.stderr)


if __name__ == "__main__":
    unittest.main()
