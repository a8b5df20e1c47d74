"""The publisher's host check, kavrel-check.exe, under Wine against the real test servers: what it
prints and its exit status for a fit host, a host without ranges, redirects, a refused port and a
server that asks for a long delay, proxy variables in its environment; the URL and the key taken
from the publisher's config.json (--config); and that it is a console program importing only
KnownDLLs."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import package_signing as signing
import servers

CHECK = os.path.join(e2e.BUILD_DIR, "kavrel-check.exe")
# Libraries Windows always maps from the system folder: a planted copy beside the exe never loads.
KNOWN_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
              "ole32.dll", "oleaut32.dll", "shlwapi.dll", "ws2_32.dll", "imm32.dll"}
PROXY_VARIABLES = ("ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "https_proxy", "http_proxy")


def run_check(*args, timeout=120, env=None):
    proc = subprocess.run(["wine", CHECK, *args], env=e2e.wine_env(env), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8", "replace")


class HostCheckBinaryTest(unittest.TestCase):
    def test_is_a_32_bit_console_program_importing_only_known_dlls(self):
        out = subprocess.run(["file", CHECK], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("PE32 executable (console) Intel 80386", out)
        dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", CHECK], stdout=subprocess.PIPE,
                              check=True).stdout.decode()
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - KNOWN_DLLS, set())  # WinHTTP and crypt32 come from System32 at run time

    def test_a_wrong_command_line_is_status_2(self):
        for args in ((), ("a", "b"), ("--help",)):
            status, out, err = run_check(*args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, "")
            self.assertIn("kavrel-check.exe URL", err)


class HostCheckTest(unittest.TestCase):
    def setUp(self):
        self.servers = servers.require(self)

    def check(self, url, expected_status, env=None):
        status, out, err = run_check(url, env=env)
        self.assertEqual(status, expected_status, out + err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "检查地址 / URL: " + url)
        return out

    def test_nginx_with_ranges_and_a_strong_etag_is_fit_with_four_connections(self):
        size = 5 * 1024 * 1024 + 3
        servers.write_nginx_file("host-check-fit.zip", servers.pattern_bytes(0, size))
        url = self.servers["nginx_http"] + "/host-check-fit.zip"
        log_start = servers.nginx_log_size()
        out = self.check(url, 0)
        self.assertIn("状态 / status: HTTP 206\n", out)
        self.assertIn("大小 / size: %d 字节 / bytes (5.0 MiB)\n" % size, out)
        etag = re.search(r'strong ETag ("[^"]*")', out).group(1)
        self.assertIn("4 个连接 / 4 connections", out)
        self.assertIn("断点续传 / resume after a break: 可以 / possible (Range + If-Range: ETag)", out)
        self.assertIn("none (Accept-Encoding: identity honoured)", out)
        self.assertNotIn("warning", out)
        self.assertTrue(out.endswith("结论 / verdict: 适合 / fit\n"), out)
        # On the wire: the probe, the last byte with If-Range, a plain GET, and the package's end
        # (where a signature would be) with If-Range; always identity.
        entries = servers.nginx_log_since(log_start, at_least=4)
        ours = [e for e in entries if "/host-check-fit.zip" in e["request"]]
        self.assertEqual([(e["range"], e["if_range"], e["status"]) for e in ours],
                         [("bytes=0-0", "", "206"), ("bytes=%d-%d" % (size - 1, size - 1), etag, "206"),
                          ("", "", "200"), ("bytes=%d-%d" % (size - 65557, size - 1), etag, "206")])
        self.assertEqual({e["accept_encoding"] for e in ours}, {"identity"})

    def test_a_server_without_ranges_is_fit_over_one_connection_without_resume(self):
        servers.write_script("host-check-plain", {"status": 200, "body_pattern": 3000000})
        out = self.check(servers.fault_url("host-check-plain", "/GameSetup.zip"), 0)
        self.assertIn("并行下载 / parallel download: 否，单连接 / no, one connection", out)
        self.assertIn("not possible, the server ignores Range", out)
        self.assertIn("注意 / warning: 服务器不支持范围请求", out)
        self.assertTrue(out.endswith("结论 / verdict: 适合 / fit\n"), out)
        # The probe's 200 is the download itself: nothing more is asked.
        requests = servers.fault_requests("host-check-plain")
        self.assertEqual([r["headers"].get("range") for r in requests], ["bytes=0-0"])

    def test_a_package_past_2_gib_without_ranges_is_unfit_under_wine(self):
        size = 3 * 1024 ** 3 + 12345
        name = "host-check-big/GameSetup.zip"
        self.addCleanup(os.remove, servers.write_sparse_nginx_file(name, size))  # a hole: no room on disk
        url = self.servers["nginx_no_ranges"] + "/" + name
        out = self.check(url, 1)
        self.assertIn("大小 / size: %d 字节 / bytes" % size, out)
        self.assertIn("问题 / problem: 服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 3.0 GiB（%d 字节）的安装包："
                      "Wine 下一个响应最多传输 2147483647 字节 / the server ignores Range: under Wine the launcher "
                      "cannot download the %d byte package" % (size, size), out)
        self.assertTrue(out.endswith("结论 / verdict: 不适合 / unfit\n"), out)

    def test_a_redirect_chain_is_followed_to_the_final_origin(self):
        servers.write_nginx_file("host-check-redirected.zip", servers.pattern_bytes(0, 3 * 1024 * 1024))
        final = self.servers["nginx_http"] + "/host-check-redirected.zip"
        servers.write_script("host-check-hop1", {"status": 302, "headers": [["Location", "/host-check-hop2/x"]]})
        servers.write_script("host-check-hop2", {"status": 301, "headers": [["Location", final]]})
        out = self.check(servers.fault_url("host-check-hop1", "/GameSetup.zip"), 0)
        fault = self.servers["fault"]
        self.assertIn("跳转 / redirects: 2 次 / 2: %s → %s → %s" % (fault, fault, self.servers["nginx_http"]), out)
        self.assertIn("最终地址 / final URL: " + final + "\n", out)
        self.assertIn("3 个连接 / 3 connections", out)  # 3 MiB: one part per MiB

    def test_proxy_variables_in_the_environment_are_not_used(self):
        # In the environment from the process's start, where Wine's WinHTTP reads them for a client
        # built with the system's default proxy (it never sees variables set later inside the
        # process); the proxy they name refuses every connection.
        proxy = {name: self.servers["refused"] for name in PROXY_VARIABLES}
        servers.write_script("host-check-proxy", {"status": 200, "body_pattern": 3000000})
        out = self.check(servers.fault_url("host-check-proxy", "/GameSetup.zip"), 0, env=proxy)
        self.assertTrue(out.endswith("结论 / verdict: 适合 / fit\n"), out)
        # Straight to the server, in origin form: a request through a proxy names the whole URL.
        requests = servers.fault_requests("host-check-proxy")
        self.assertEqual([r["path"] for r in requests], ["/host-check-proxy/GameSetup.zip"])

    def test_a_refused_port_is_unfit(self):
        out = self.check(self.servers["refused"] + "/GameSetup.zip", 1)
        self.assertIn("问题 / problem: 端口拒绝连接", out)
        self.assertIn("kind=ConnectionRefused", out)
        self.assertTrue(out.endswith("结论 / verdict: 不适合 / unfit\n"), out)

    def test_a_retry_after_beyond_a_minute_makes_the_launcher_give_up(self):
        servers.write_script("host-check-busy", {"status": 503, "headers": [["Retry-After", "120"]]})
        out = self.check(servers.fault_url("host-check-busy", "/GameSetup.zip"), 1)
        self.assertIn("服务端要求 120 秒后重试: 请求下载地址失败：HTTP 503", out)
        self.assertIn("more than 60 s: the launcher gives up at once", out)

    def test_a_redirect_to_another_scheme_is_unfit(self):
        servers.write_script("host-check-ftp", {"status": 302, "headers": [["Location", "ftp://127.0.0.1/x.zip"]]})
        out = self.check(servers.fault_url("host-check-ftp", "/GameSetup.zip"), 1)
        self.assertIn("启动器的消息 / the launcher's message: 下载地址跳转无效", out)

    def test_an_unresolvable_host_is_unfit(self):
        servers.require(self, dns_isolated=True)
        out = self.check("http://host-check.invalid/GameSetup.zip", 1)
        self.assertIn("问题 / problem: 主机名无法解析", out)
        self.assertIn("请求下载地址失败：Dns", out)

    def test_https_certificate_accepted_by_the_system(self):
        servers.require(self, tls_trusted=True)
        servers.write_nginx_file("host-check-tls.zip", servers.pattern_bytes(0, 100000))
        out = self.check(self.servers["nginx_https"] + "/host-check-tls.zip", 0)
        self.assertIn("TLS: HTTPS，系统接受了服务器证书", out)

    def test_https_with_a_certificate_the_system_does_not_trust_is_unfit(self):
        if self.servers["tls_trusted"]:
            self.skipTest("the test CA is trusted here")
        out = self.check(self.servers["nginx_https"] + "/host-check-fit.zip", 1)
        self.assertIn("TLS 失败", out)


class HostCheckConfigTest(unittest.TestCase):
    """--config FILE: the check of the file's GameInfo.game_url with its GameInfo.package_key."""

    def setUp(self):
        self.servers = servers.require(self)
        self.dir = tempfile.mkdtemp(prefix="kavrel-check-config-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key = signing.new_key()
        package = trees.package(trees.new_tree())
        self.urls = {}
        for name, data in (("signed", signing.sign(package, self.key)), ("unsigned", package)):
            served = "check-config-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
            servers.write_nginx_file(served, data)
            self.urls[name] = self.servers["nginx_http"] + "/" + served

    def config(self, game_info):
        path = os.path.join(self.dir, "config-%s.json" % uuid.uuid4().hex[:8])
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"GameInfo": dict({"game_id": "check-config", "start_path": "game.exe"}, **game_info)}, f)
        return path

    def test_the_configured_url_is_checked_with_the_configured_key(self):
        key = signing.key_text(self.key)
        cases = [
            ("signed, its key", "signed", key, 0, "签名校验 / signature check: 通过 / verified with the publisher's key"),
            ("unsigned, a key", "unsigned", key, 1,
             "签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 游戏包没有签名"),
            ("signed, no key", "signed", None, 0, None),
        ]
        for what, package, key_text, expected_status, check_line in cases:
            with self.subTest(what):
                game_info = {"game_url": self.urls[package]}
                if key_text:
                    game_info["package_key"] = key_text
                status, out, err = run_check("--config", e2e.win_path(self.config(game_info)))
                self.assertEqual(status, expected_status, out + err)
                self.assertEqual(out.splitlines()[0], "检查地址 / URL: " + self.urls[package])
                self.assertIn("（含公钥 / with its key）" if key_text else "（无公钥 / no key）", err)
                if check_line:
                    self.assertIn(check_line + "\n", out)
                else:
                    self.assertNotIn("signature check", out)

    def test_a_configuration_the_launcher_refuses_is_not_checked(self):
        broken_key = self.config({"game_url": self.urls["signed"], "package_key": "kavrel-key-v1:ecdsa-p256:AAAA"})
        cases = [
            ("a key that does not parse", broken_key,
             ["解析下载器配置失败：" + e2e.win_path(broken_key), "GameInfo.package_key 不是有效的发布者公钥"]),
            ("no such file", os.path.join(self.dir, "missing.json"), ["读取下载器配置失败："]),
        ]
        for what, path, messages in cases:
            with self.subTest(what):
                status, out, err = run_check("--config", e2e.win_path(path))
                self.assertEqual(status, 2, out + err)
                self.assertEqual(out, "")
                for message in messages:
                    self.assertIn(message, err)


if __name__ == "__main__":
    e2e.main()
