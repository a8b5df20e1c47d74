"""A package with a Chinese file name behind nginx's redirect, the Location raw UTF-8 (what nginx
sends for `return 302 "/游戏 包/..."`) or percent-encoded: the launcher asks for the percent-encoded
UTF-8 path, installs the game and starts it."""
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

UTF8 = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
ENCODED = "/%E6%B8%B8%E6%88%8F%20%E5%8C%85/"


def setUpModule():
    servers.require(e2e.unittest.TestCase())


class ChineseLocationTest(e2e.LauncherTestCase):
    def test_raw_and_percent_encoded_locations_install_and_start_the_game(self):
        for form in ("raw", "encoded"):
            with self.subTest(location=form):
                name = "cn-%s-%s" % (form, uuid.uuid4().hex[:8])
                servers.write_nginx_file("游戏 包/%s/GameSetup.zip" % name, trees.package(trees.new_tree()))
                url = "%s/to-chinese-%s/%s" % (servers.endpoints()["nginx_http"], form, name)
                install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH),
                                            name="install-" + form)
                offset = servers.nginx_log_size()
                run = self.start(install, ["-cn"], env=UTF8)
                started = e2e.wait_for_file(install.file("Game", "bin", "args.txt"), timeout=60)
                self.assertTrue(started, "the game was not started; stderr: %s" % run.stderr)
                self.assertEqual(run.wait(), 0, run.stderr)
                self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), trees.new_tree())
                asked = [e["request"] for e in servers.nginx_log_since(offset, at_least=2)
                         if name in e["request"] and e["status"] in ("200", "206")]
                self.assertTrue(asked, "no package request for %s" % name)
                for request in asked:
                    self.assertIn(ENCODED + name + "/GameSetup.zip", request)


if __name__ == "__main__":
    e2e.main()
