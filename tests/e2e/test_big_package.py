"""A package past 2 GiB from a server without ranges (nginx with max_ranges 0: every answer a 200
with the whole file), under Wine, whose WinHTTP carries at most 2,147,483,647 bytes in one answer:
the real launcher shows its failure box from the probe's answer, before any of the body is read,
naming the cause and the size, and tries no second time. The file is sparse: it costs nothing."""
import os
import re
import time
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
SIZE = 3 * 1024 ** 3 + 12345
# What may cross the socket before the launcher drops the answer: WinHTTP's and the kernel's buffers.
AT_MOST_SENT = 64 * 1024 * 1024


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


class BigPackageWithoutRangesTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.servers = servers.require(self)
        self.name = "e2e-big-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        self.path = servers.write_sparse_nginx_file(self.name, SIZE)
        self.addCleanup(os.remove, self.path)

    def logged(self, log_start, timeout=10):
        """This file's entries in nginx's access log; nginx logs a request once its connection lets go."""
        deadline = time.monotonic() + timeout
        while True:
            entries = [e for e in servers.nginx_log_since(log_start) if self.name in e["request"]]
            if entries or time.monotonic() > deadline:
                return entries
            time.sleep(0.1)

    def test_the_box_comes_from_the_probe_before_the_transfer(self):
        url = self.servers["nginx_no_ranges"] + "/" + self.name
        log_start = servers.nginx_log_size()
        install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH))
        launcher = self.start(install)
        box = launcher.wait_dialog(timeout_ms=60000)
        self.assertIsNotNone(box, "no failure box")
        self.assertEqual(box["caption"], "Kavrel游戏下载器 - 下载失败")
        self.assertRegex(box["text"], "^" + re.escape(
            "下载失败（已尝试 1 次）: 服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 3.0 GiB（%d 字节）的安装包："
            "Wine 下一个响应最多传输 2147483647 字节（attempt=1 status=Some(200) downloaded=0 expected=Some(%d) "
            % (SIZE, SIZE)) + r"elapsed_ms=\d+ " + re.escape('origins=["%s"]）' % self.servers["nginx_no_ranges"]) + "$")
        self.assertEqual(launcher.wait(), 0, launcher.stderr)
        # One request, the probe, answered with the whole file of which next to nothing was sent.
        entries = self.logged(log_start)
        self.assertEqual([(e["range"], e["status"]) for e in entries], [("bytes=0-0", "200")])
        self.assertLess(int(entries[0]["body_bytes_sent"]), AT_MOST_SENT)
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])
        self.assertFalse(os.path.exists(install.file("Game")))


if __name__ == "__main__":
    e2e.main()
