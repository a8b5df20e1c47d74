"""kavrel-check.exe's signing commands under Wine: keygen writes a private key that Python's
cryptography reads and prints the public key text, and never overwrites a key; sign signs a
package in place, as the test-side verifier and tools/sign-package verify check it (the launcher's
own check of such a package is in test_signed_package), replacing any old comment;
the host check tells a signed package from an unsigned one from the package's end and, with the
key, whether the whole package verifies."""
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

    def serve(self, data):
        name = "check-signing-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return self.servers["nginx_http"] + "/" + name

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
        package = signing.with_comment(trees.package(trees.new_tree()), b"an old comment")
        for key_file, key in (("key.pem", private), ("foreign.pem", foreign)):
            with self.subTest(key_file):
                target = self.path("GameSetup-%s.zip" % key_file)
                with open(target, "wb") as f:
                    f.write(package)
                status, out, err = run_check("sign", "--key", e2e.win_path(self.path(key_file)), e2e.win_path(target))
                self.assertEqual(status, 0, out + err)
                with open(target, "rb") as f:
                    signed = f.read()
                self.assertTrue(signing.verify(signed, key))
                # The publisher's Linux tool agrees.
                verified = subprocess.run([SIGN_PACKAGE, "verify", "--key-text", signing.key_text(key), target],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(verified.returncode, 0, verified.stdout.decode())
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

    def test_the_host_check_reads_the_signature(self):
        key = signing.new_key()
        package = trees.package(trees.new_tree())
        signed = signing.sign(package, key)
        other = signing.key_text(signing.new_key())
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
        ]
        for what, data, key_text, expected_status, signature_line, check_line in cases:
            with self.subTest(what):
                url = self.serve(data)
                args = ("--key", key_text, url) if key_text else (url,)
                status, out, err = run_check(*args)
                self.assertEqual(status, expected_status, out + err)
                self.assertIn(signature_line + "\n", out)
                if check_line:
                    self.assertIn(check_line + "\n", out)
                    self.assertIn("reading the whole package: 100%", err)
                else:
                    self.assertNotIn("signature check", out)


if __name__ == "__main__":
    e2e.main()
