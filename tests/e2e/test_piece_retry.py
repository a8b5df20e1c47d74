"""One piece of a download in pieces that fails in a way that may pass, with the real launcher under
Wine against the fault server: its body reset, a 503, its body stalled until the launcher's read
timeout (60 s) ends the wait. The piece is asked for again from where it stopped, with If-Range,
while the other connections go on: the package is installed after the first attempt, and the
server's log shows that only the rest of that piece was asked for twice.

The launchers of the three cases run side by side, each with its own install folder."""
import os
import re
import uuid

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
MiB = 1024 * 1024
# Incompressible data in the packs: the package comes in pieces of 4 MiB, seven of them.
BIG = 24 * MiB
ETAG = '"piece-retry-1"'
CUT = MiB  # how far into the failing piece a cut answer goes
RANGE = re.compile(r"^bytes=(\d+)-(\d+)$")


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def piece_size(total, parts=4):
    """The launcher's piece: at least 4 MiB or 1/128 of the package to the nearest MiB, but no more
    than its share of one connection."""
    share = (total // 128 + MiB // 2) // MiB * MiB
    return max(min(max(4 * MiB, share), -(-total // parts)), 1)


def pieces(total, piece):
    """Every piece's (first, last) byte: the file's last piece, then the rest in file order."""
    rest = total - min(piece, total)
    return [(rest, total - 1)] + [(start, min(rest, start + piece) - 1) for start in range(0, rest, piece)]


class PieceRetryTest(e2e.LauncherTestCase):
    def test_a_failing_piece_is_asked_again_for_its_rest_in_the_same_attempt(self):
        tree = trees.new_tree(big=BIG)
        package = trees.package(tree)
        total = len(package)
        piece = piece_size(total)
        expected = pieces(total, piece)
        self.assertGreaterEqual(len(expected), 6, "the package is too small for the pieces this test needs")
        failing = expected[2]  # the second in file order: asked for while the others are under way
        cases = [
            # what, the failing answer's keys, where the second request for the piece may start
            ("reset mid-body", {"reset_after": CUT}, (failing[0], failing[0] + CUT)),
            ("503 with Retry-After", {"status": 503, "ranges": False, "headers": [["Retry-After", "1"]],
                                      "body_text": "busy"}, (failing[0], failing[0])),
            ("stalled mid-body", {"stall_after": CUT}, (failing[0] + CUT, failing[0] + CUT)),
        ]
        started = []
        for i, (_, fault, _) in enumerate(cases):
            name = "piece-retry-%s-%d" % (uuid.uuid4().hex[:8], i)
            servers.write_fault_file(name + ".zip", package)
            servers.write_script(name, {"body_file": name + ".zip", "ranges": True, "headers": [["ETag", ETAG]],
                                        "fault": {"from": failing[0], "then": fault}})
            install = self.make_install(e2e.game_config(game_url=servers.fault_url(name, "/GameSetup.zip"),
                                                        start_path=trees.START_PATH))
            started.append((name, install, self.start(install)))

        for (what, _, (low, high)), (name, install, run) in zip(cases, started):
            with self.subTest(what):
                args_file = install.file("Game", "bin", "args.txt")
                # The stall costs the read timeout, 60 s.
                self.assertTrue(e2e.wait_for_file(args_file, timeout=180), "the game was not started")
                self.assertEqual(run.wait(timeout=150), 0, run.stderr)
                self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), tree)

                attempts = [line for line in run.stderr.splitlines() if line.startswith("attempt=")]
                self.assertEqual(len(attempts), 1, run.stderr)
                self.assertTrue(attempts[0].startswith("attempt=1 status=Some(206) "), attempts[0])
                self.assertTrue(attempts[0].endswith(" pieces_retried=1 result=success"), attempts[0])

                requests = servers.fault_requests(name)
                self.assertEqual(requests[0]["headers"].get("range"), "bytes=0-0")
                asked = []
                for request in requests[1:]:
                    headers = request["headers"]
                    self.assertEqual(headers.get("if-range"), ETAG, request)
                    m = RANGE.match(headers.get("range", ""))
                    self.assertIsNotNone(m, request)
                    asked.append((int(m.group(1)), int(m.group(2))))
                # Every piece once, and the failing one's rest a second time: nothing else.
                for_failing = sorted(r for r in asked if r[1] == failing[1])
                self.assertEqual(len(for_failing), 2, asked)
                self.assertEqual(for_failing[0], failing)
                again = for_failing[1]
                self.assertTrue(low <= again[0] <= high, (again, low, high))
                self.assertEqual(sorted(asked), sorted(expected + [again]), asked)

        # The three share the prefix's download folder: what they leave there is seen once all have ended.
        for _, install, _ in started:
            self.assertEqual(trees.temp_dirs(install, PREFIX), [])


if __name__ == "__main__":
    e2e.main()
