"""A scripted HTTP/1.1 server for injected faults, with byte-level control of every answer.

A request for "/<name>" or "/<name>/anything" reads "<scripts>/<name>.json" at that moment and
appends one JSON line per request to "<scripts>/<name>.log":
    {"n": index, "method": ..., "path": ..., "headers": {lower-case name: value}}
The index n is the number of lines the log already held, so deleting the log restarts the count.
Request n uses requests[min(n, len - 1)] of the script {"requests": [STEP, ...]}. A STEP:
    status, reason         default 200 and the usual reason phrase
    headers                [[name, value], ...] sent as given, in order
    body_text | body_file | body_pattern
                           UTF-8 text, a file in <scripts> (read as it is sent: it may be larger
                           than memory), or N bytes of pattern.py's pattern
    content_length         "auto" (default: the length of what is sent; omitted when chunked),
                           null (no header), or a string sent verbatim
    ranges                 honour "Range: bytes=a-b" / "bytes=a-" / "bytes=-n" like a static server:
                           206 with Content-Range, 416 when unsatisfiable; an If-Range that differs
                           from the step's ETag (or Last-Modified for a date) gives 200 and the whole
    chunked, bad_chunking  chunked framing; bad_chunking sends a malformed chunk-size line halfway
                           (true) or N bytes into the body (a number), then the rest of the body raw
                           (up to a cut counted in body bytes: with {"body": N} of the same N, the
                           answer stops at the malformed line)
    delay_ms               wait before the head
    stall_head             read the request, never answer (until the client goes or the server stops)
    close_head             read the request and close the connection cleanly without a byte
    raw_head               UTF-8 text sent verbatim in place of the head, then a clean close
    stall_after N          head and N bytes after it, then silence (connection kept open)
    close_after N          head and N bytes after it, then a clean close (FIN)
    reset_after N          head and N bytes after it, then a reset (RST)
                           (N counts bytes on the wire after the head, chunk framing included;
                           {"body": N} counts bytes of the body: a chunk ends after N of them and
                           the cut comes after its framing, before the final empty chunk)
    rate                   body bytes per second
    flip_at                N: the entity's byte at offset N (of the file, whatever range is asked)
                           is sent with its bits inverted, when the answer holds it; with "fault",
                           a piece of a download comes wrong the first "times" times it is asked
    hold                   {"from": OFFSET, "until_file": NAME, "then": {STEP keys}}: an answer whose
                           body starts at OFFSET (a range from there, or a whole body for 0) waits
                           before its head until <scripts>/NAME exists, then goes on with the keys
                           of "then" added (a cut, say): the test decides when that part comes
    fault                  {"from": OFFSET, "times": N, "then": {STEP keys}}: the first N answers
                           (default 1) that start at OFFSET (a Range from there that the step
                           honours, or, for 0, any other request), counted over the log, are played
                           with the keys of "then" added (a status, a cut, a stall): one piece of a
                           download fails, and the same bytes asked for again come as usual
    keep_alive             keep the connection for further requests; otherwise "Connection: close"
                           is added (unless the step sends a Connection header) and it is closed
Every connection has its own thread; a client that goes away only ends its thread.
Usage: fault_server.py SCRIPTS_DIR [--port-file FILE] [--refused-port-file FILE]
"""
import argparse
import json
import os
import re
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pattern import pattern_bytes  # noqa: E402

MAX_HEAD = 64 * 1024
KEEP_ALIVE_IDLE = 120.0
NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9._-]*$")
REASONS = {
    200: "OK", 204: "No Content", 206: "Partial Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 403: "Forbidden", 404: "Not Found", 408: "Request Timeout",
    412: "Precondition Failed", 416: "Range Not Satisfiable", 429: "Too Many Requests",
    500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
    504: "Gateway Timeout",
}

stopping = threading.Event()
log_locks = {}
log_locks_guard = threading.Lock()


class ClientGone(Exception):
    pass


def name_lock(name):
    with log_locks_guard:
        return log_locks.setdefault(name, threading.Lock())


class Body:
    """The entity of a step: bytes in memory, a file read as it is sent, or the lazily made pattern."""

    def __init__(self, data=None, pattern_length=None, path=None):
        self.data = data
        self.path = path
        if path is not None:
            self.length = os.path.getsize(path)
        else:
            self.length = len(data) if data is not None else pattern_length

    def read(self, offset, size):
        size = max(0, min(size, self.length - offset))
        if self.data is not None:
            return self.data[offset:offset + size]
        if self.path is not None:
            fd = os.open(self.path, os.O_RDONLY)
            try:
                return os.pread(fd, size, offset)
            finally:
                os.close(fd)
        return pattern_bytes(offset, size)


class FlippedBody:
    """A body whose byte at `at` comes with its bits inverted."""

    def __init__(self, body, at):
        self.body, self.at, self.length = body, at, body.length

    def read(self, offset, size):
        data = self.body.read(offset, size)
        if offset <= self.at < offset + len(data):
            k = self.at - offset
            data = data[:k] + bytes([data[k] ^ 0xFF]) + data[k + 1:]
        return data


def step_body(step, scripts):
    if "body_text" in step:
        return Body(str(step["body_text"]).encode("utf-8"))
    if "body_file" in step:
        name = str(step["body_file"])
        if "/" in name or name in ("", ".", ".."):
            raise ValueError("body_file must name a file in the scripts directory")
        return Body(path=os.path.join(scripts, name))
    if "body_pattern" in step:
        return Body(pattern_length=int(step["body_pattern"]))
    return Body(b"")


def parse_range(value, length):
    """(first, last) for one satisfiable range, "unsatisfiable", or None to ignore the header."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value or "")
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":  # suffix: the last n bytes
        n = int(m.group(2))
        if n == 0 or length == 0:
            return "unsatisfiable"
        return (max(0, length - n), length - 1)
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else None
    if last is not None and last < first:
        return None
    if first >= length:
        return "unsatisfiable"
    if last is None:
        last = length - 1
    return (first, min(last, length - 1))


def answer_start(step, request_headers, length):
    """Where the answer of `step` to a request with these headers starts: the first byte of a
    satisfiable Range when the step honours ranges, otherwise 0."""
    if step.get("ranges"):
        wanted = parse_range(request_headers.get("range"), length)
        if isinstance(wanted, tuple):
            return wanted[0]
    return 0


def header_value(pairs, name):
    for k, v in pairs:
        if k.lower() == name:
            return v
    return None


class Connection:
    def __init__(self, sock, scripts):
        self.sock = sock
        self.scripts = scripts
        self.buffer = b""

    # --- reading -------------------------------------------------------------------------------
    def recv_some(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        except OSError:
            raise ClientGone()
        if not data:
            raise ClientGone()
        return data

    def read_request(self):
        """(method, target, headers dict) or None when the client closed between requests."""
        deadline = time.monotonic() + KEEP_ALIVE_IDLE
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD:
                raise ClientGone()
            if stopping.is_set() or time.monotonic() > deadline:
                raise ClientGone()
            try:
                data = self.recv_some(1.0)
            except ClientGone:
                return None
            if data:
                self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise ClientGone()
        headers = {}
        for line in lines[1:]:
            if ":" not in line:
                continue
            k, v = line.split(":", 1)
            k, v = k.strip().lower(), v.strip()
            headers[k] = headers[k] + ", " + v if k in headers else v
        # A request body is read and dropped, so the connection stays in step.
        declared = headers.get("content-length", "0")
        remaining = int(declared) if declared.isdigit() else 0
        while remaining > 0:
            if self.buffer:
                take = min(remaining, len(self.buffer))
                self.buffer = self.buffer[take:]
                remaining -= take
                continue
            data = self.recv_some(30.0)
            if data is None:
                raise ClientGone()
            self.buffer += data
        return parts[0], parts[1], headers

    def wait_until_gone(self):
        """Silence: keep the socket open until the client closes it or the server stops."""
        while not stopping.is_set():
            try:
                self.recv_some(0.5)
            except ClientGone:
                return

    # --- writing -------------------------------------------------------------------------------
    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise ClientGone()

    def close_clean(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
            # Wait for the client's own close so that unread data never turns the FIN into a RST.
            deadline = time.monotonic() + 5.0
            while time.monotonic() < deadline:
                if self.recv_some(0.5) is None:
                    continue
        except ClientGone:
            pass
        except OSError:
            pass

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here: socketserver would shut the socket down first, which sends a FIN.
            self.sock.close()
        except OSError:
            pass

    # --- one connection ------------------------------------------------------------------------
    def serve(self):
        while True:
            request = self.read_request()
            if request is None:
                return
            if not self.answer(*request):
                return

    def simple(self, status, text):
        body = text.encode("utf-8")
        self.send(("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n"
                   % (status, REASONS.get(status, "Error"), len(body))).encode("latin-1") + body)
        self.close_clean()
        return False

    def answer(self, method, target, headers):
        path = target.split("?", 1)[0]
        if re.match(r"^https?://", path):  # absolute form
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        segments = path.split("/")
        if path == "/":
            return self.simple(200, "kavrel fault server\n")
        name = segments[1] if len(segments) > 1 else ""
        if not NAME.match(name):
            return self.simple(404, "no script name in the path\n")
        script_path = os.path.join(self.scripts, name + ".json")
        with name_lock(name):
            log_path = os.path.join(self.scripts, name + ".log")
            try:
                with open(log_path, "rb") as f:
                    earlier = f.read().split(b"\n")[:-1]
            except FileNotFoundError:
                earlier = []
            index = len(earlier)
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"n": index, "method": method, "path": target,
                                    "headers": headers}, ensure_ascii=False) + "\n")
        try:
            with open(script_path, "rb") as f:
                script = json.loads(f.read().decode("utf-8"))
            steps = script["requests"]
            step = steps[min(index, len(steps) - 1)]
            body = step_body(step, self.scripts)
            if step.get("fault") is not None:
                step, body = self.faulted(step, body, headers, earlier)
        except FileNotFoundError:
            return self.simple(404, "no script " + name + ".json\n")
        except (ValueError, KeyError, IndexError, TypeError, OSError) as e:
            print("fault_server: script %s: %s" % (name, e), file=sys.stderr, flush=True)
            return self.simple(500, "bad script %s: %s\n" % (name, e))
        return self.play(method, headers, step, body)

    def faulted(self, step, body, headers, earlier):
        """The step and body of this answer under the step's "fault": with the keys of its "then" while
        fewer than "times" earlier answers started at its offset."""
        fault = step["fault"]
        start = int(fault["from"])
        if answer_start(step, headers, body.length) != start:
            return step, body
        before = sum(1 for line in earlier
                     if answer_start(step, json.loads(line)["headers"], body.length) == start)
        if before >= int(fault.get("times", 1)):
            return step, body
        step = dict(step, **fault.get("then", {}))
        return step, step_body(step, self.scripts)

    def play(self, method, request_headers, step, body):
        status = int(step.get("status", 200))
        reason = step.get("reason")
        pairs = [(str(k), str(v)) for k, v in step.get("headers", [])]
        first, count = 0, body.length
        extra = []
        if step.get("ranges"):
            wanted = parse_range(request_headers.get("range"), body.length)
            if_range = request_headers.get("if-range")
            if wanted is not None and if_range is not None:
                validator = header_value(pairs, "etag") if if_range.startswith(('"', 'W/')) \
                    else header_value(pairs, "last-modified")
                if validator is None or validator != if_range or if_range.startswith("W/"):
                    wanted = None
            if wanted == "unsatisfiable":
                status, reason, count = 416, None, 0
                extra.append(("Content-Range", "bytes */%d" % body.length))
            elif wanted is not None:
                status, reason = 206, None
                first, count = wanted[0], wanted[1] - wanted[0] + 1
                extra.append(("Content-Range", "bytes %d-%d/%d" % (wanted[0], wanted[1], body.length)))
        chunked = bool(step.get("chunked") or step.get("bad_chunking"))
        keep_alive = bool(step.get("keep_alive"))
        length_rule = step.get("content_length", "auto")
        if length_rule == "auto":
            if not chunked:
                extra.append(("Content-Length", str(count)))
        elif length_rule is not None:
            extra.append(("Content-Length", str(length_rule)))
        if chunked:
            extra.append(("Transfer-Encoding", "chunked"))
        if not keep_alive and header_value(pairs, "connection") is None:
            extra.append(("Connection", "close"))

        hold = step.get("hold")
        if hold is not None and int(hold["from"]) == first and method != "HEAD":
            released = os.path.join(self.scripts, str(hold["until_file"]))
            while not stopping.is_set() and not os.path.exists(released):
                time.sleep(0.02)
            step = dict(step, **hold.get("then", {}))

        # The request was read in full; now the step's timing.
        if step.get("delay_ms"):
            deadline = time.monotonic() + float(step["delay_ms"]) / 1000.0
            while not stopping.is_set() and time.monotonic() < deadline:
                time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
        if step.get("stall_head"):
            self.wait_until_gone()
            return False
        if step.get("close_head"):
            self.close_clean()
            return False
        if step.get("raw_head") is not None:
            self.send(str(step["raw_head"]).encode("utf-8"))
            self.close_clean()
            return False

        head = "HTTP/1.1 %d %s\r\n" % (status, reason if reason is not None else REASONS.get(status, "Status"))
        for k, v in pairs + extra:
            head += "%s: %s\r\n" % (k, v)
        self.send((head + "\r\n").encode("utf-8"))

        cut = None
        for key in ("stall_after", "close_after", "reset_after"):
            if step.get(key) is not None:
                cut = (key, step[key])
                break
        body_cut = int(cut[1]["body"]) if cut and isinstance(cut[1], dict) else None
        budget = int(cut[1]) if cut and body_cut is None else None
        pacer = Pacer(step.get("rate"))

        def emit(data):
            nonlocal budget
            if budget is not None:
                data = data[:budget]
                budget -= len(data)
            if data:
                pacer.wait(len(data))
                self.send(data)
            return budget is None or budget > 0

        if step.get("flip_at") is not None:
            body = FlippedBody(body, int(step["flip_at"]))
        if method != "HEAD":
            bad = step.get("bad_chunking")
            bad_at = None if not bad else count // 2 if bad is True else int(bad)
            self.send_body(body, first, count, chunked, bad_at, body_cut, emit)

        if cut is not None:
            if cut[0] == "stall_after":
                self.wait_until_gone()
            elif cut[0] == "reset_after":
                self.reset()
            else:
                self.close_clean()
            return False
        if not keep_alive:
            self.close_clean()
            return False
        return True

    def send_body(self, body, first, count, chunked, bad_at, stop_at, emit):
        """The body's bytes [first, first + count), chunked or raw. `bad_at` (chunked only): the
        body offset of a malformed chunk-size line, after which the rest comes raw; `stop_at`: the
        body offset after which nothing more is sent (the final empty chunk only past the body's
        end). Both are counted from `first`; a chunk ends at each of them."""
        piece = 16384
        offset, end = first, first + count
        stop = end if stop_at is None else min(end, first + stop_at)
        edges = [first + e for e in (bad_at, stop_at) if e is not None]
        while True:
            if chunked and bad_at is not None and offset >= first + bad_at:
                # A chunk-size line that is not hexadecimal, then the rest of the body raw.
                if not emit(b"zz-not-a-size\r\n"):
                    return
                while offset < stop:
                    data = body.read(offset, min(piece, stop - offset))
                    offset += len(data)
                    if not emit(data):
                        return
                return
            if offset >= stop:
                if chunked and (stop_at is None or stop_at > count):
                    emit(b"0\r\n\r\n")
                return
            limit = min([stop - offset] + [e - offset for e in edges if e > offset])
            data = body.read(offset, min(piece, limit))
            offset += len(data)
            frame = (b"%x\r\n" % len(data)) + data + b"\r\n" if chunked else data
            if not emit(frame):
                return


class Pacer:
    """Holds the body to `rate` bytes per second, measured from the first byte."""

    def __init__(self, rate):
        self.rate = float(rate) if rate else None
        self.start = None
        self.sent = 0

    def wait(self, n):
        if not self.rate:
            return
        if self.start is None:
            self.start = time.monotonic()
        self.sent += n
        due = self.start + self.sent / self.rate
        while not stopping.is_set():
            left = due - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.1))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            Connection(self.request, self.server.scripts).serve()
        except ClientGone:
            pass
        except Exception as e:  # a broken case must never take the server down
            print("fault_server: %s: %r" % (type(e).__name__, e), file=sys.stderr, flush=True)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scripts")
    parser.add_argument("--port-file")
    parser.add_argument("--refused-port-file")
    args = parser.parse_args()
    os.makedirs(args.scripts, exist_ok=True)

    server = Server(("127.0.0.1", 0), Handler)
    server.scripts = os.path.abspath(args.scripts)
    # The refused port: bound but never listening, so connections to it are refused and no other
    # program can take it while the servers run.
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind(("127.0.0.1", 0))
    if args.refused_port_file:
        write_atomically(args.refused_port_file, str(refused.getsockname()[1]))
    if args.port_file:
        write_atomically(args.port_file, str(server.server_address[1]))

    def stop(signum, frame):
        stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    refused.close()


if __name__ == "__main__":
    main()
