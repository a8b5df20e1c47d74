"""Packages signed by the publisher, end to end from nginx with the real launcher: with
GameInfo.package_key a package signed in either form, over the whole package or in pieces,
installs and starts, over one connection and over four ranges, and so does one signed by
kavrel-check.exe or tools/sign-package; every package that is not the publisher's as signed is
refused in the download failure box before anything of it is extracted, leaving the installed game
whole and no download folder; without a key a signed package installs as any other; a key that does
not parse stops startup."""
import base64
import os
import shutil
import tempfile
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import package_signing as signing
import servers
from test_host_check import run_check

PREFIX = None
FAILED = "游戏包签名校验失败: "
# Four range connections from 4 MiB on: the segmented transfer; with the key, in pieces of 4 MiB
# in file order, more of them than connections.
BIG = 18 * 1024 * 1024
# Under 2 MiB, one connection: signed pieces of 1 MiB, two of them.
TWO_PIECES = 1400 * 1024


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


class SignedPackageTest(e2e.LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = signing.new_key()
        cls.other_key = signing.new_key()
        cls.package = trees.package(trees.new_tree())
        cls.big_package = trees.package(trees.new_tree(big=BIG))
        cls.two_piece_package = trees.package(trees.new_tree(big=TWO_PIECES))

    def serve(self, data):
        name = "signed-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        servers.write_nginx_file(name, data)
        return servers.endpoints()["nginx_http"] + "/" + name

    def install_with(self, data, key_text=None, old=None):
        config = e2e.game_config(game_url=self.serve(data), start_path=trees.START_PATH)
        if key_text is not None:
            config["GameInfo"]["package_key"] = key_text
        install = self.make_install(config)
        if old is not None:
            trees.write_tree(install.file("Game"), old)
        return install

    def signed_by_check_tool(self, package):
        """`package` signed by kavrel-check.exe with a key of its own, and that key's text."""
        folder = tempfile.mkdtemp(prefix="kavrel-check-sign-")
        self.addCleanup(shutil.rmtree, folder, True)
        key_file, target = os.path.join(folder, "key.pem"), os.path.join(folder, "GameSetup.zip")
        status, key_text, err = run_check("keygen", "--out", e2e.win_path(key_file))
        self.assertEqual(status, 0, err)
        with open(target, "wb") as f:
            f.write(package)
        status, out, err = run_check("sign", "--key", e2e.win_path(key_file), e2e.win_path(target))
        self.assertEqual(status, 0, out + err)
        with open(target, "rb") as f:
            return f.read(), key_text.strip()

    def assert_started(self, install, run, tree):
        started = install.file("Game", "bin", "args.txt")
        self.assertTrue(e2e.wait_for_file(started, timeout=60), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(run.wait(), 0, run.stderr)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_signed_package_installs_with_the_key_and_without_one(self):
        key_text = signing.key_text(self.key)
        whole, pieces = signing.sign, signing.sign_pieces
        cases = [
            # name, the package, how it is signed, the key text, the tree it installs
            ("one connection, with the key", self.package, whole, key_text, trees.new_tree()),
            ("signed pieces over one connection", self.two_piece_package, pieces, key_text,
             trees.new_tree(big=TWO_PIECES)),
            ("signed by kavrel-check.exe", self.package, "check", None, trees.new_tree()),
            ("signed by tools/sign-package", self.package, "sign-package", None, trees.new_tree()),
            ("four ranges, with the key", self.big_package, whole, key_text, trees.new_tree(big=BIG)),
            ("signed pieces over four ranges", self.big_package, pieces, key_text, trees.new_tree(big=BIG)),
            ("no key in the configuration", self.package, whole, None, trees.new_tree()),
        ]
        for what, package, signer, key_text, tree in cases:
            with self.subTest(what):
                if signer == "check":
                    signed, key_text = self.signed_by_check_tool(package)
                elif signer == "sign-package":
                    folder = tempfile.mkdtemp(prefix="kavrel-sign-package-")
                    self.addCleanup(shutil.rmtree, folder, True)
                    signed, key_text = signing.signed_by_sign_package(package, folder)
                else:
                    signed = signer(package, self.key)
                if signer != whole:
                    self.assertEqual(signing.comment_tag(signed), b"kavrel-sig-v2")
                install = self.install_with(signed, key_text, old=trees.old_tree())
                run = self.start(install)
                self.assert_started(install, run, tree)
                if package is self.big_package:
                    self.assertIn("parallel_parts=4", run.stderr)
                    self.assertIn("ordered_pieces=5 piece_size=4194304", run.stderr)

    def test_a_package_that_is_not_the_publishers_is_refused_before_extraction(self):
        signed = signing.sign(self.package, self.key)
        middle = bytearray(signed)
        middle[len(middle) // 2] ^= 0x01
        big_signed = signing.sign(self.big_package, self.key)
        big_middle = bytearray(big_signed)
        big_middle[len(big_middle) // 2] ^= 0x01
        comment = signing.signature_comment(self.package, self.key)
        two_pieces = signing.sign_pieces(self.two_piece_package, self.key)
        big_pieces = signing.sign_pieces(self.big_package, self.key)
        two_length = len(signing.with_comment(self.two_piece_package, b""))

        def flipped(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        def piece_named(data, at):
            index, length = at // signing.MIB, len(signing.with_comment(data, b""))
            return "第 %d 块（字节 %d–%d）与签名不符" % (index, index * signing.MIB,
                                                 min((index + 1) * signing.MIB, length) - 1)

        in_second = signing.MIB + 1000
        in_big = len(big_pieces) // 2
        cases = [
            ("unsigned", self.package, "游戏包没有签名"),
            ("a plain comment", signing.with_comment(self.package, b"made by a zip tool"), "游戏包没有签名"),
            ("signed with another key", signing.sign(self.package, self.other_key), "签名与发布者公钥不符"),
            ("one byte changed in the middle", bytes(middle), "签名与发布者公钥不符"),
            ("one byte changed, over four ranges", bytes(big_middle), "签名与发布者公钥不符"),
            ("bytes appended after signing", signed + b"\0" * 10, "游戏包的结束记录与文件长度不符"),
            ("a tag of another version", signing.with_comment(self.package, comment.replace(b"-v1:", b"-v2:")),
             "游戏包签名格式错误: 未知的签名版本或算法"),
            ("a newline after the signature", signing.with_comment(self.package, comment + b"\n"),
             "游戏包签名格式错误: 签名的 base64 编码无效或签名后有多余内容"),
            ("two signatures", signing.with_comment(self.package, comment + comment),
             "游戏包签名格式错误: 注释中有多个签名"),
            ("a byte changed in a piece", flipped(two_pieces, in_second), piece_named(two_pieces, in_second)),
            ("a byte changed in a piece, over four ranges", flipped(big_pieces, in_big), piece_named(big_pieces, in_big)),
            ("a record of another key", signing.sign_pieces(self.two_piece_package, self.other_key),
             "签名与发布者公钥不符"),
            ("a record claiming another length", signing.with_comment(self.two_piece_package, signing.pieces_comment(
                signing.piece_record(self.two_piece_package, length=two_length + 1), self.key)),
             "分块签名覆盖 %d 字节，游戏包到注释为止有 %d 字节" % (two_length + 1, two_length)),
            ("a record cut short", signing.with_comment(self.two_piece_package, signing.pieces_comment(
                signing.piece_record(self.two_piece_package)[:-32], self.key)),
             "游戏包签名格式错误: 块记录长度为 60 字节；%d 字节按每块 1048576 字节分为 2 块，应为 92 字节" % two_length),
        ]
        for what, data, cause in cases:
            with self.subTest(what):
                install = self.install_with(data, signing.key_text(self.key), old=trees.old_tree())
                run = self.start(install)
                dialog = run.wait_dialog(timeout_ms=60000)
                self.assertIsNotNone(dialog, "no failure box; stderr: %s" % run.stderr)
                self.assertEqual(dialog, {"caption": "Kavrel游戏下载器 - 下载失败", "text": FAILED + cause})
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])
                # Refused once: a signature failure is not a reason to download again.
                self.assertEqual(run.stderr.count("attempt="), 1, run.stderr)

    def test_a_key_that_does_not_parse_stops_startup(self):
        text = signing.key_text(self.key)
        der = base64.b64decode(text[len(signing.KEY_TAG):])
        cases = [
            ("the PEM header kept", "-----BEGIN PUBLIC KEY-----" + text[len(signing.KEY_TAG):],
             "缺少 kavrel-key-v1:ecdsa-p256: 前缀"),
            ("cut short", text[:-8], "公钥长度为 87 字节，应为 91 字节"),
            ("a line break inside", text[:40] + "\n" + text[40:], "base64 编码无效"),
            # Wine's import takes such a key; Windows' refuses it: the launcher's own check says so on both.
            ("a point off the curve", signing.KEY_TAG + base64.b64encode(der[:-1] + bytes([der[-1] ^ 1])).decode(),
             "公钥的点不在 P-256 曲线上"),
        ]
        for what, key_text, cause in cases:
            with self.subTest(what):
                install = self.install_with(self.package, key_text)
                run = self.start(install)
                dialog = run.wait_dialog()
                self.assertIsNotNone(dialog, "no startup box; stderr: %s" % run.stderr)
                self.assertEqual(dialog, {
                    "caption": "Kavrel游戏下载器 - 下载器启动失败",
                    "text": "解析下载器配置失败：%s\\config/config.json: GameInfo.package_key 不是有效的发布者公钥: %s"
                            % (install.win_path, cause)})
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertFalse(os.path.exists(install.file("Game")))


if __name__ == "__main__":
    e2e.main()
