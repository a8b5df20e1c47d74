"""kavrel-check.exe's signing commands under Wine: keygen writes a private key that Python's
cryptography reads and prints the public key text, and never overwrites a key; sign signs a
package in place, in signed pieces unless told `--form v1`, as the test-side verifier and
tools/sign-package verify check it (the launcher's own check of such a package is in
test_signed_package), replacing any old comment; the host check tells a signed package from an
unsigned one, and which form it carries, from the package's end and, with the key, whether the
whole package verifies, also for packages tools/sign-package signed."""
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

from cryptography.hazmat.primitives import serialization

import game_trees as trees
import kavrel_e2e as e2e
import package_signing as signing
import servers
from test_host_check import run_check

SIGN_PACKAGE = os.path.join(e2e.SOURCE_DIR, "tools", "sign-package")


class CheckSigningTest(unittest.TestCase):
    def setUp(self):
        self.servers = servers.require(self)
        self.dir = tempfile.mkdtemp(prefix="kavrel-signing-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def keygen(self, name="key.pem"):
        status, out, err = run_check("keygen", "--out", e2e.win_path(self.path(name)))
        self.assertEqual(status, 0, out + err)
        return out.strip()

    def serve(self, data, server="nginx_http"):
        name = "check-signing-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return self.servers[server] + "/" + name

    def test_keygen_writes_a_key_others_read_and_never_overwrites_one(self):
        key_text = self.keygen()
        with open(self.path("key.pem"), "rb") as f:
            pem = f.read()
        self.assertTrue(pem.startswith(b"-----BEGIN EC PRIVATE KEY-----\n"), pem)
        private = serialization.load_pem_private_key(pem, password=None)
        self.assertEqual(signing.key_text(private), key_text)
        status, out, err = run_check("keygen", "--out", e2e.win_path(self.path("key.pem")))
        self.assertEqual(status, 2, out + err)
        self.assertIn("写入私钥文件失败", err)
        with open(self.path("key.pem"), "rb") as f:
            self.assertEqual(f.read(), pem)

    def test_sign_in_place_as_the_launcher_and_others_verify_it(self):
        key_text = self.keygen()
        with open(self.path("key.pem"), "rb") as f:
            private = serialization.load_pem_private_key(f.read(), password=None)
        # A key written by Python's cryptography (TraditionalOpenSSL) signs as well as our own.
        foreign = signing.new_key()
        with open(self.path("foreign.pem"), "wb") as f:
            f.write(foreign.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                          serialization.NoEncryption()))
        # Three pieces of 1 MiB, the last one short.
        package = signing.with_comment(trees.package(trees.new_tree(big=2 * signing.MIB + 300000)), b"an old comment")
        cases = [
            # the key file, its key, the options, the form written and what tools/sign-package says of it
            ("key.pem", private, (), b"kavrel-sig-v2", "(signed pieces: 3 of 1 MiB)"),
            ("foreign.pem", foreign, (), b"kavrel-sig-v2", "(signed pieces: 3 of 1 MiB)"),
            ("key.pem", private, ("--form", "v2"), b"kavrel-sig-v2", "(signed pieces: 3 of 1 MiB)"),
            ("key.pem", private, ("--form", "v1"), b"kavrel-sig-v1", "the signature is good\n"),
        ]
        for n, (key_file, key, options, tag, described) in enumerate(cases):
            with self.subTest(key_file=key_file, options=options):
                target = self.path("GameSetup-%d.zip" % n)
                with open(target, "wb") as f:
                    f.write(package)
                status, out, err = run_check("sign", "--key", e2e.win_path(self.path(key_file)), *options,
                                             e2e.win_path(target))
                self.assertEqual(status, 0, out + err)
                with open(target, "rb") as f:
                    signed = f.read()
                self.assertEqual(signing.comment_tag(signed), tag)
                self.assertTrue(signing.verify(signed, key))
                # The publisher's Linux tool agrees.
                verified = subprocess.run([SIGN_PACKAGE, "verify", "--key-text", signing.key_text(key), target],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(verified.returncode, 0, verified.stdout.decode())
                self.assertIn(described, verified.stdout.decode())
                self.assertEqual(signed[:signing.end_record(signed) + 20], package[:signing.end_record(package) + 20])
                self.assertIn(signing.key_text(key), out)
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".kavrel-signing")], [])
        # A key file that is not one: the package stays as it was.
        with open(self.path("not-a-key.pem"), "w") as f:
            f.write(key_text + "\n")
        target = self.path("GameSetup-kept.zip")
        with open(target, "wb") as f:
            f.write(package)
        status, out, err = run_check("sign", "--key", e2e.win_path(self.path("not-a-key.pem")), e2e.win_path(target))
        self.assertEqual(status, 2, out + err)
        self.assertIn("不是 EC PRIVATE KEY 格式的 PEM 文件", err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), package)
        # A form it does not know, or options out of place: the usage, and the package as it was.
        for args in (("--key", self.path("key.pem"), "--form", "v3", target),
                     ("--form", "v1", target), ("--key", self.path("key.pem"), target, "--form", "v1")):
            status, out, err = run_check("sign", *(e2e.win_path(a) if a.startswith("/") else a for a in args))
            self.assertEqual(status, 2, out + err)
            self.assertIn("sign --key FILE [--form v2|v1] GameSetup.zip", err)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), package)

    def test_the_host_check_reads_the_signature(self):
        key = signing.new_key()
        package = trees.package(trees.new_tree())
        signed = signing.sign(package, key)
        other = signing.key_text(signing.new_key())
        # Three pieces of 1 MiB, signed by the publisher's Linux tool.
        pieces, pieces_key = signing.signed_by_sign_package(trees.package(trees.new_tree(big=2 * signing.MIB + 300000)),
                                                            self.dir)
        middle = len(pieces) // 2
        changed = pieces[:middle] + bytes([pieces[middle] ^ 1]) + pieces[middle + 1:]
        length = len(signing.with_comment(pieces, b""))
        in_pieces = "签名 / signature: 有 / present (kavrel-sig-v2)"
        no_ranges = "签名 / signature: 服务器不支持范围请求，无法只读取包的末尾 / the server does not answer ranges, so " \
                    "the end of the package cannot be read alone"
        verified = "签名校验 / signature check: 通过 / verified with the publisher's key"
        index = middle // signing.MIB
        piece_changed = ("签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 第 %d 块（字节 %d–%d）与签名不符"
                         % (index, index * signing.MIB, min((index + 1) * signing.MIB, length) - 1))
        cases = [
            ("signed, no key", signed, None, 0, "签名 / signature: 有 / present (kavrel-sig-v1)", None),
            ("unsigned, no key", package, None, 0, "签名 / signature: 没有 / none", None),
            ("signed, its key", signed, signing.key_text(key), 0, "签名 / signature: 有 / present (kavrel-sig-v1)",
             "签名校验 / signature check: 通过 / verified with the publisher's key"),
            ("signed, another key", signed, other, 1, "签名 / signature: 有 / present (kavrel-sig-v1)",
             "签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 签名与发布者公钥不符"),
            ("unsigned, a key", package, other, 1, "签名 / signature: 没有 / none",
             "签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 游戏包没有签名"),
            ("bytes appended", signed + b"x", None, 0,
             "签名 / signature: 没有可读的签名 / none readable: 游戏包的结束记录与文件长度不符", None),
            ("signed pieces, no key", pieces, None, 0, in_pieces, None),
            ("signed pieces, their key", pieces, pieces_key, 0, in_pieces, verified),
            ("signed pieces, another key", pieces, other, 1, in_pieces,
             "签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 签名与发布者公钥不符"),
            ("signed pieces, a byte changed", changed, pieces_key, 1, in_pieces, piece_changed),
            # The end unread beforehand: the form is known only after the whole package, read again in pieces.
            ("signed pieces, their key, no ranges", pieces, pieces_key, 0, no_ranges, verified, "nginx_no_ranges"),
            ("signed pieces, a byte changed, no ranges", changed, pieces_key, 1, no_ranges, piece_changed,
             "nginx_no_ranges"),
        ]
        for what, data, key_text, expected_status, signature_line, check_line, *server in cases:
            with self.subTest(what):
                url = self.serve(data, *server)
                args = ("--key", key_text, url) if key_text else (url,)
                status, out, err = run_check(*args)
                self.assertEqual(status, expected_status, out + err)
                self.assertIn(signature_line + "\n", out)
                if check_line:
                    self.assertIn(check_line + "\n", out)
                    # Progress is told against the size the probe learnt, which a server without
                    # ranges does not give.
                    if not server:
                        self.assertIn("reading the whole package: 100%", err)
                else:
                    self.assertNotIn("signature check", out)


if __name__ == "__main__":
    e2e.main()
