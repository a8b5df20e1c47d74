"""A package sent without a length (chunked, or ended by the close), with the real launcher under Wine
against the fault server. Wine's client reports a cut of such an answer as its clean end, so the
launcher judges the body by how it ends: a cut one (a clean close, a reset, a broken chunk-size
line; in the entries, the central directory or the end record) is retried, resumed under a
validator, and installed once a later answer is whole; a server that cuts every answer fails the
download with the cut's message and leaves the installed game whole. A whole answer installs, and
one that Wine's client hands over with bytes left out (past a malformed chunk-size line, the rest
unframed) is not taken for the package though its true end record comes last.

The launchers of a test run side by side, each with its own install folder and script.
"""
import concurrent.futures
import io
import re
import struct
import uuid
import zipfile

import game_trees as trees
import kavrel_e2e as e2e
import servers

PREFIX = None
CUT_MESSAGE = "下载响应没有声明长度，在游戏包结束前中断"
# Paced, so that the client has read what came before a reset (a reset drops what is unread).
RATE = 1000000
# How the answer is cut, and what an attempt it ends fails with: a reset that overtakes a read is the
# client's error rather than an end.
RESET_ERROR = re.escape("读取下载内容失败: Connection reset by peer. (os error 10054)")
KINDS = {
    "a clean close": (lambda at: {"close_after": {"body": at}}, re.escape(CUT_MESSAGE)),
    "a reset": (lambda at: {"reset_after": {"body": at}}, "(?:%s|%s)" % (re.escape(CUT_MESSAGE), RESET_ERROR)),
    # The answer stops at the malformed line.
    "a broken chunk-size line": (lambda at: {"bad_chunking": at, "close_after": {"body": at}}, re.escape(CUT_MESSAGE)),
}
VALIDATORS = {
    "no validator": [],
    "an ETag": [["ETag", '"cut-1"']],
    "a Last-Modified": [["Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"]],
}


def setUpModule():
    global PREFIX
    servers.require(e2e.unittest.TestCase())
    PREFIX = trees.private_prefix()


def places(package):
    """Where a cut lands: in the entries, in the central directory, in the end record."""
    end = package.rfind(b"PK\x05\x06")
    directory_size, directory = struct.unpack_from("<II", package, end + 12)
    assert directory + directory_size == end, "the central directory is not right before the end record"
    return {"in the entries": directory // 2, "in the central directory": directory + directory_size // 2,
            "in the end record": end + 10}


def with_last_entry_comment(comment):
    """The package of the new tree, its last directory entry carrying `comment`."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in sorted(trees.new_tree().items()):
            z.writestr(name, data)
        z.infolist()[-1].comment = comment
    return buffer.getvalue()


def attempt_lines(run):
    return [line for line in run.stderr.splitlines() if line.startswith("attempt=")]


class LengthlessCutTest(e2e.LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = trees.package(trees.new_tree())

    def serve(self, *steps, package=None):
        """The package (the class's unless given) from the fault server under a script of these steps
        (each with the package as its body); the URL and the script's name."""
        name = "cut-%s" % uuid.uuid4().hex[:8]
        servers.write_fault_file(name + ".zip", package or self.package)
        servers.write_script(name, *[dict(step, body_file=name + ".zip") for step in steps])
        return servers.fault_url(name, "/GameSetup.zip"), name

    def launch(self, url):
        install = self.make_install(e2e.game_config(game_url=url, start_path=trees.START_PATH))
        trees.write_tree(install.file("Game"), trees.old_tree())
        return install, self.start(install)

    def side_by_side(self, cases, finish):
        """Starts a launcher for every case's URL, then finish(install, run) for each on a thread of
        its own; (install, run, its result) in order. A finish that fails gives its failure as the
        result, so the other cases are still looked at."""
        def finished(install, run):
            try:
                return finish(install, run)
            except AssertionError as e:
                return e

        started = [self.launch(case["url"]) for case in cases]
        with concurrent.futures.ThreadPoolExecutor(len(started)) as pool:
            results = list(pool.map(lambda s: finished(*s), started))
        return [(install, run, result) for (install, run), result in zip(started, results)]

    def installed(self, install, run):
        """None once the game was installed and started, else what went wrong."""
        if not e2e.wait_for_file(install.file("Game", "bin", "args.txt"), timeout=120):
            box = run.wait_dialog(timeout_ms=5000)
            run.kill()
            return "not installed; box %r; stderr: %s" % (box, run.stderr)
        status = run.wait()
        if status != 0:
            return "exit status %d; stderr: %s" % (status, run.stderr)
        return None

    def assert_installed(self, install, problem):
        self.assertIsNone(problem)
        self.assertEqual(trees.read_tree(install.file("Game"), skip=trees.STARTED_FILES), trees.new_tree())
        self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_cut_is_retried_and_resumed_under_a_validator_until_an_answer_is_whole(self):
        cases = []
        for k, (kind, (cut, error)) in enumerate(KINDS.items()):
            for p, (place, at) in enumerate(places(self.package).items()):
                # Every kind and every place meets each of the validators.
                validator = list(VALIDATORS)[(k + p) % len(VALIDATORS)]
                headers = VALIDATORS[validator]
                first = dict({"chunked": True, "rate": RATE, "headers": headers}, **cut(at))
                # The second answer serves ranges: a resume gets the rest, a plain request the whole.
                url, name = self.serve(first, {"chunked": True, "ranges": True, "headers": headers})
                cases.append({"what": "%s %s, %s" % (kind, place, validator), "url": url, "name": name,
                              "at": at, "error": error, "resumes": bool(headers), "exact": kind != "a reset"})
        for case, (install, run, problem) in zip(cases, self.side_by_side(cases, self.installed)):
            with self.subTest(case["what"]):
                self.assert_installed(install, problem)
                lines = attempt_lines(run)
                self.assertEqual(len(lines), 2, run.stderr)
                got = re.match(r"attempt=1 status=Some\(200\) downloaded=(\d+) expected=None .* retryable=true "
                               r"error=%s$" % case["error"], lines[0])
                self.assertIsNotNone(got, lines[0])
                downloaded = int(got.group(1))
                if case["exact"]:
                    self.assertEqual(downloaded, case["at"])
                else:
                    self.assertLessEqual(downloaded, case["at"])
                self.assertRegex(lines[1], r" result=success$")
                # The first request is the probe, which the whole file answered; then the rest under
                # the validator, or the whole file again without one.
                requests = servers.fault_requests(case["name"])
                self.assertEqual(len(requests), 2)
                second = requests[1]["headers"]
                if case["resumes"] and downloaded > 0:
                    self.assertEqual(second.get("range"), "bytes=%d-" % downloaded)
                    self.assertIn("if-range", second)
                    self.assertIn("resume_offset=%d" % downloaded, run.stderr)
                else:
                    self.assertNotIn("range", second)

    def test_the_rest_unframed_after_a_broken_chunk_size_line_is_not_taken_for_the_package(self):
        # Wine's client reads on past a malformed size line: it takes the line's hexadecimal letters
        # for a size ("zz-not-a-size": 0xae bytes), then skips to the next line end and reads a size
        # there, out of the data. The last directory entry's comment is such a line end and size,
        # 0xae bytes after the malformed line: the bytes come in place up to it, the comment is left
        # out, and the true end record comes last, 8 bytes earlier than its directory says.
        package = with_last_entry_comment(b"\n10000\r\n")
        at = package.rfind(b"PK\x05\x06") - len(b"\n10000\r\n") - 0xAE
        url, _ = self.serve({"chunked": True, "bad_chunking": at}, {"chunked": True}, package=package)
        [(install, run, problem)] = self.side_by_side([{"url": url}], self.installed)
        self.assert_installed(install, problem)
        lines = attempt_lines(run)
        self.assertEqual(len(lines), 2, run.stderr)
        self.assertRegex(lines[0], r" downloaded=%d .* retryable=true error=%s$"
                         % (len(package) - 8, re.escape(CUT_MESSAGE)))

    def test_every_answer_cut_fails_with_the_cut_and_keeps_the_installed_game(self):
        cases = []
        at = places(self.package)
        for (kind, (cut, error)), place, validator in zip(KINDS.items(), at, VALIDATORS):
            # The same cut answer to every request: a resume is answered with the whole file again.
            url, name = self.serve(dict({"chunked": True, "rate": RATE, "headers": VALIDATORS[validator]},
                                        **cut(at[place])))
            cases.append({"what": "%s %s, %s" % (kind, place, validator), "url": url, "error": error})

        def failed(install, run):
            box = run.wait_dialog(timeout_ms=120000)
            return box, run.wait()

        for case, (install, run, result) in zip(cases, self.side_by_side(cases, failed)):
            with self.subTest(case["what"]):
                self.assertIsInstance(result, tuple, result)
                box, status = result
                self.assertIsNotNone(box, "no failure box; stderr: %s" % run.stderr)
                self.assertEqual(box["caption"], "Kavrel游戏下载器 - 下载失败")
                self.assertRegex(box["text"], r"^下载失败（已尝试 4 次）: %s（attempt=4 status=Some\(200\) "
                                 r"downloaded=\d+ expected=None elapsed_ms=\d+ origins=\[\"%s\"\]）$"
                                 % (case["error"], re.escape(servers.endpoints()["fault"])))
                self.assertEqual(status, 0, run.stderr)
                lines = attempt_lines(run)
                self.assertEqual(len(lines), 4, run.stderr)
                for line in lines:
                    self.assertRegex(line, " retryable=true error=%s$" % case["error"])
                self.assertEqual(trees.read_tree(install.file("Game")), trees.old_tree())
                self.assertEqual(trees.temp_dirs(install, PREFIX), [])

    def test_a_whole_answer_without_a_length_installs(self):
        cases = [
            {"what": "chunked, with an ETag", "step": {"chunked": True, "headers": VALIDATORS["an ETag"]}},
            {"what": "ended by the close", "step": {"content_length": None}},
        ]
        for case in cases:
            case["url"], _ = self.serve(case["step"])
        for case, (install, run, problem) in zip(cases, self.side_by_side(cases, self.installed)):
            with self.subTest(case["what"]):
                self.assert_installed(install, problem)
                lines = attempt_lines(run)
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertRegex(lines[0], r"^attempt=1 status=Some\(200\) downloaded=%d expected=None .* result=success$"
                                 % len(self.package))


if __name__ == "__main__":
    e2e.main()
