"""The fault server's own check: ranges, framing, cut connections and the request log."""
import http.client
import json
import os
import shutil
import socket
import threading
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pattern import pattern_byte, pattern_bytes  # noqa: E402


def dechunk(wire):
    """(body, how the framing ended, what came after it) of a chunked body: "final" after the
    empty chunk, "bad" at a size line that is not hexadecimal, "cut" where the bytes ran out."""
    body = b""
    while True:
        line_end = wire.find(b"\r\n")
        if line_end < 0:
            return body, "cut", wire
        try:
            size = int(wire[:line_end], 16)
        except ValueError:
            return body, "bad", wire[line_end + 2:]
        wire = wire[line_end + 2:]
        if size == 0:
            return body, "final", wire
        if len(wire) < size + 2:
            return body + wire[:size], "cut", b""
        body += wire[:size]
        wire = wire[size + 2:]


class FaultServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kavrel-fault-")
        cls.scripts = os.path.join(cls.dir, "scripts")
        port_file = os.path.join(cls.dir, "port")
        refused_file = os.path.join(cls.dir, "refused")
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_server.py"), cls.scripts,
                                     "--port-file", port_file, "--refused-port-file", refused_file])
        deadline = time.monotonic() + 10
        while not (os.path.exists(port_file) and os.path.exists(refused_file)):
            if time.monotonic() > deadline:
                raise RuntimeError("fault server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            cls.port = int(f.read())
        with open(refused_file) as f:
            cls.refused = int(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        shutil.rmtree(cls.dir)

    def script(self, name, *steps):
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump({"requests": list(steps)}, f)
        try:
            os.remove(os.path.join(self.scripts, name + ".log"))
        except FileNotFoundError:
            pass

    def log(self, name):
        with open(os.path.join(self.scripts, name + ".log")) as f:
            return [json.loads(line) for line in f]

    def get(self, path, headers=None, conn=None):
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()

    def raw(self, path, timeout=5):
        """Everything the server sends for a GET until it closes; and how it closed."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        data = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    return data, "fin"
                data += piece
        except ConnectionResetError:
            return data, "reset"
        except socket.timeout:
            return data, "silent"
        finally:
            s.close()

    def test_pattern_formula(self):
        self.assertEqual([pattern_byte(i) for i in (0, 1, 255, 256, 65536, 1 << 24)],
                         [0, 251, 5, 1, 1, 1])
        # Blocks are made in bulk; they must agree with the formula across block edges.
        for offset in (0, 65530, 3 * 65536 - 7, (1 << 24) - 3):
            self.assertEqual(pattern_bytes(offset, 20), bytes(pattern_byte(offset + k) for k in range(20)))

    def test_ranges_like_a_static_server(self):
        length = 100000
        self.script("ranges", {"body_pattern": length, "ranges": True, "headers": [["ETag", '"v1"']]})
        cases = [  # Range, If-Range, status, first byte, last byte, Content-Range
            (None, None, 200, 0, length - 1, None),
            ("bytes=65530-65545", None, 206, 65530, 65545, "bytes 65530-65545/100000"),
            ("bytes=99990-", None, 206, 99990, length - 1, "bytes 99990-99999/100000"),
            ("bytes=-10", None, 206, 99990, length - 1, "bytes 99990-99999/100000"),
            ("bytes=90000-200000", '"v1"', 206, 90000, length - 1, "bytes 90000-99999/100000"),
            ("bytes=10-20", '"v0"', 200, 0, length - 1, None),
            ("bytes=100000-", None, 416, None, None, "bytes */100000"),
        ]
        for range_value, if_range, status, first, last, content_range in cases:
            with self.subTest(range=range_value, if_range=if_range):
                headers = {}
                if range_value:
                    headers["Range"] = range_value
                if if_range:
                    headers["If-Range"] = if_range
                got_status, got_headers, body = self.get("/ranges/GameSetup.zip", headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers.get("Content-Range"), content_range)
                expected = b"" if first is None else pattern_bytes(first, last - first + 1)
                self.assertEqual(body, expected)
                self.assertEqual(got_headers["Content-Length"], str(len(expected)))
        requests = self.log("ranges")
        self.assertEqual([r["n"] for r in requests], list(range(len(cases))))
        self.assertEqual(requests[1]["headers"]["range"], "bytes=65530-65545")
        self.assertEqual(requests[1]["path"], "/ranges/GameSetup.zip")

    def test_steps_follow_the_request_count_and_the_log_restarts_it(self):
        self.script("steps", {"status": 503, "headers": [["Retry-After", "30"]], "body_text": "busy"},
                    {"status": 200, "body_text": "ok"})
        self.assertEqual(self.get("/steps")[0], 503)
        self.assertEqual(self.get("/steps")[2], b"ok")
        self.assertEqual(self.get("/steps")[2], b"ok")  # the last step repeats
        os.remove(os.path.join(self.scripts, "steps.log"))
        status, headers, _ = self.get("/steps")
        self.assertEqual((status, headers["Retry-After"]), (503, "30"))

    def test_chunked_framing(self):
        self.script("chunked", {"body_pattern": 40000, "chunked": True})
        status, headers, body = self.get("/chunked")
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        self.assertNotIn("Content-Length", headers)
        self.assertEqual(body, pattern_bytes(0, 40000))

        # A malformed size line halfway or where the script says, then the rest raw.
        for bad, at in ((True, 20000), (16385, 16385)):
            with self.subTest(bad=bad):
                self.script("bad_chunking", {"body_pattern": 40000, "bad_chunking": bad})
                with self.assertRaises((http.client.HTTPException, ValueError)):
                    self.get("/bad_chunking")
                data, _ = self.raw("/bad_chunking")
                self.assertEqual(dechunk(data.split(b"\r\n\r\n", 1)[1]),
                                 (pattern_bytes(0, at), "bad", pattern_bytes(at, 40000 - at)))

    def test_content_length_as_scripted(self):
        for rule, expected in (("12x", b"Content-Length: 12x\r\n"), (None, None)):
            with self.subTest(rule=rule):
                self.script("length", {"body_text": "hello", "content_length": rule})
                data, how = self.raw("/length")
                head = data.split(b"\r\n\r\n")[0] + b"\r\n"
                if expected:
                    self.assertIn(expected, head)
                else:
                    self.assertNotIn(b"Content-Length", head)
                self.assertTrue(data.endswith(b"\r\n\r\nhello"))
                self.assertEqual(how, "fin")

    def test_cut_connections(self):
        cases = [  # step, how the connection ends
            ({"close_after": 1000}, "fin"),
            ({"reset_after": 1000}, "reset"),
            ({"stall_after": 1000}, "silent"),
        ]
        for cut, how in cases:
            with self.subTest(cut=cut):
                self.script("cut", dict({"body_pattern": 100000}, **cut))
                data, got = self.raw("/cut", timeout=1.0)
                head, body = data.split(b"\r\n\r\n", 1)
                self.assertIn(b"Content-Length: 100000", head)
                self.assertEqual(body, pattern_bytes(0, 1000))
                self.assertEqual(got, how)

    def test_cuts_counted_in_body_bytes(self):
        # The framing of the bytes before the cut is whole; the final empty chunk never comes. A cut
        # where the malformed size line comes leaves that line last.
        cases = [  # step, the body as framed, how the framing ends, how the connection ends
            ({"close_after": {"body": 20001}}, True, "cut", "fin"),
            ({"reset_after": {"body": 16384}}, True, "cut", "reset"),
            ({"content_length": None, "close_after": {"body": 20001}}, False, None, "fin"),
            ({"bad_chunking": 20001, "close_after": {"body": 20001}}, True, "bad", "fin"),
        ]
        for cut, chunked, framing, how in cases:
            with self.subTest(cut=cut):
                self.script("body_cut", dict({"body_pattern": 40000, "rate": 400000, "chunked": chunked}, **cut))
                data, got = self.raw("/body_cut", timeout=2.0)
                n = cut.get("close_after", cut.get("reset_after"))["body"]
                body = data.split(b"\r\n\r\n", 1)[1]
                if chunked:
                    self.assertEqual(dechunk(body), (pattern_bytes(0, n), framing, b""))
                    self.assertTrue(body.endswith(b"\r\n"), "the cut is not after a line's end")
                else:
                    self.assertEqual(body, pattern_bytes(0, n))
                self.assertEqual(got, how)

    def test_heads_closed_at_once_or_sent_verbatim(self):
        self.script("nohead", {"close_head": True})
        self.assertEqual(self.raw("/nohead"), (b"", "fin"))
        self.script("rawhead", {"raw_head": "HTTP/1.1 302 Found\r\nLocation: /游戏 包/x\r\n\r\n"})
        self.assertEqual(self.raw("/rawhead"),
                         ("HTTP/1.1 302 Found\r\nLocation: /游戏 包/x\r\n\r\n".encode("utf-8"), "fin"))

    def test_stalled_head_and_a_client_that_goes_away(self):
        self.script("stall", {"stall_head": True})
        _, how = self.raw("/stall", timeout=0.5)
        self.assertEqual(how, "silent")
        # A client that gives up mid-body does not disturb the server.
        self.script("big", {"body_pattern": 50 * 1024 * 1024})
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(1000)
        s.close()
        self.script("after", {"body_text": "still here"})
        self.assertEqual(self.get("/after")[2], b"still here")

    def test_a_held_part_comes_once_its_file_exists(self):
        self.script("held", {"body_text": "0123456789", "ranges": True, "headers": [["ETag", '"h"']],
                             "hold": {"from": 5, "until_file": "held.go"}})
        # Another part of the file is not held.
        self.assertEqual(self.get("/held", {"Range": "bytes=0-4"})[2], b"01234")
        got = []
        reader = threading.Thread(target=lambda: got.append(self.get("/held", {"Range": "bytes=5-9"})))
        reader.start()
        reader.join(0.5)
        self.assertTrue(reader.is_alive(), "the held part came before its file existed")
        open(os.path.join(self.scripts, "held.go"), "w").close()
        reader.join(10)
        self.assertEqual(got[0][0], 206)
        self.assertEqual(got[0][2], b"56789")
        # What comes after the wait can be cut.
        os.remove(os.path.join(self.scripts, "held.go"))
        self.script("held", {"body_text": "0123456789", "ranges": True,
                             "hold": {"from": 5, "until_file": "held.go", "then": {"close_after": 2}}})
        open(os.path.join(self.scripts, "held.go"), "w").close()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(b"GET /held HTTP/1.1\r\nHost: x\r\nRange: bytes=5-9\r\n\r\n")
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        s.close()
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], b"56")

    def test_a_fault_for_the_first_answers_from_an_offset(self):
        self.script("faulty", {"body_text": "0123456789", "ranges": True, "headers": [["ETag", '"f"']],
                               "fault": {"from": 5, "times": 2,
                                         "then": {"status": 503, "ranges": False, "headers": [],
                                                  "body_text": "busy"}}})
        # Answers from another offset neither fail nor count.
        asked = ["bytes=5-9", "bytes=0-4", "bytes=6-9", "bytes=5-", "bytes=5-9"]
        got = [self.get("/faulty", {"Range": r})[0::2] for r in asked]
        self.assertEqual(got, [(503, b"busy"), (206, b"01234"), (206, b"6789"), (503, b"busy"), (206, b"56789")])
        # A cut from 0 hits a request without Range, too.
        self.script("faulty", {"body_text": "0123456789", "fault": {"from": 0, "then": {"close_after": 3}}})
        self.assertEqual(self.raw("/faulty")[0].split(b"\r\n\r\n", 1)[1], b"012")
        self.assertEqual(self.get("/faulty")[2], b"0123456789")

    def test_a_flipped_byte_by_its_file_offset(self):
        # Offset 6 of the file, in whichever answer holds it; twice, then as it is.
        self.script("flipped", {"body_text": "0123456789", "ranges": True, "headers": [["ETag", '"f"']],
                                "fault": {"from": 4, "times": 2, "then": {"flip_at": 6}}})
        asked = ["bytes=0-3", "bytes=4-7", "bytes=4-", "bytes=4-7"]
        got = [self.get("/flipped", {"Range": r})[0::2] for r in asked]
        flipped = bytes([ord("6") ^ 0xFF])
        self.assertEqual(got, [(206, b"0123"), (206, b"45" + flipped + b"7"), (206, b"45" + flipped + b"789"),
                               (206, b"4567")])
        # Outside the answer's range, nothing changes; a whole body has it too.
        self.script("flipped", {"body_text": "0123456789", "ranges": True, "flip_at": 9})
        self.assertEqual(self.get("/flipped", {"Range": "bytes=0-8"})[2], b"012345678")
        self.assertEqual(self.get("/flipped")[2], b"012345678" + bytes([ord("9") ^ 0xFF]))
        self.assertEqual(self.get("/flipped", {"Range": "bytes=-2"})[2], b"8" + bytes([ord("9") ^ 0xFF]))

    def test_keep_alive_serves_requests_on_one_connection(self):
        self.script("alive", {"body_text": "one", "keep_alive": True}, {"body_text": "two"})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        _, headers, body = self.get("/alive", conn=conn)
        self.assertNotIn("Connection", headers)
        sock = conn.sock
        conn.request("GET", "/alive")
        self.assertIs(conn.sock, sock, "the second request opened a new connection")
        r = conn.getresponse()
        self.assertEqual((r.read(), r.getheader("Connection")), (b"two", "close"))

    def test_delay_and_rate(self):
        # Generous bounds: only that the waits happen at all.
        self.script("slow", {"delay_ms": 300, "body_pattern": 20000, "rate": 40000})
        start = time.monotonic()
        self.assertEqual(self.get("/slow")[2], pattern_bytes(0, 20000))
        self.assertGreater(time.monotonic() - start, 0.6)

    def test_unknown_script_and_refused_port(self):
        self.assertEqual(self.get("/no-such-case")[0], 404)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.refused), timeout=5)


if __name__ == "__main__":
    unittest.main()
