"""The servers of the network tests for end-to-end tests: the endpoints file named by
KAVREL_TEST_SERVERS (written by tests/servers/serve.py), fault scripts and logs, nginx files and log.

    servers = require(self)                      # skips the test when KAVREL_TEST_SERVERS is unset
    write_script("e2e-probe", {"status": 200, "body_pattern": 1000})
    url = servers["fault"] + "/e2e-probe/GameSetup.zip"
    ... fault_requests("e2e-probe") ...

Tests run side by side against the same servers: every test uses names of its own.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from pattern import pattern_byte, pattern_bytes  # noqa: E402,F401  (re-exported)

_cache = None


def endpoints():
    """The endpoints as a dict, or None when KAVREL_TEST_SERVERS is unset. A named file that cannot
    be read raises: the fixture was meant to run."""
    global _cache
    path = os.environ.get("KAVREL_TEST_SERVERS")
    if not path:
        return None
    if _cache is None:
        with open(path, encoding="utf-8") as f:
            _cache = json.load(f)
    return _cache


def require(test, tls_trusted=False, dns_isolated=False, legacy_tls=False):
    """The endpoints; skips `test` (a unittest.TestCase) when they or the asked-for isolation are
    missing."""
    servers = endpoints()
    if servers is None:
        raise unittest.SkipTest("KAVREL_TEST_SERVERS is not set (run through CTest's test_servers fixture)")
    if tls_trusted and not servers["tls_trusted"]:
        raise unittest.SkipTest("the test CA is not trusted here: run under tools/with-test-network as root")
    if dns_isolated and not servers["dns_isolated"]:
        raise unittest.SkipTest("name lookups are not isolated here: run under tools/with-test-network as root")
    if legacy_tls and not servers["nginx_https_legacy"]:
        raise unittest.SkipTest("nginx cannot offer TLS 1.0/1.1 with this OpenSSL")
    return servers


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".writing"
    with open(tmp, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.replace(tmp, path)


def fault_url(name, rest=""):
    return endpoints()["fault"] + "/" + name + rest


def write_script(name, *steps):
    """<name>.json with these steps (or one dict holding "requests"); the log is removed, so the
    request count starts at 0."""
    script = steps[0] if len(steps) == 1 and "requests" in steps[0] else {"requests": list(steps)}
    scripts = endpoints()["fault_scripts"]
    try:
        os.remove(os.path.join(scripts, name + ".log"))
    except FileNotFoundError:
        pass
    _write(os.path.join(scripts, name + ".json"), json.dumps(script))


def write_fault_file(name, data):
    _write(os.path.join(endpoints()["fault_scripts"], name), data)


def fault_requests(name):
    """The logged requests of a script name: dicts with n, method, path, headers (lower-case)."""
    try:
        with open(os.path.join(endpoints()["fault_scripts"], name + ".log"), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1]]


def write_nginx_file(name, data):
    """A file under nginx_root, served by every nginx listener as /<name>."""
    _write(os.path.join(endpoints()["nginx_root"], name), data)


def write_sparse_nginx_file(name, size):
    """A file of `size` zero bytes under nginx_root that takes no room on disk (a hole)."""
    path = os.path.join(endpoints()["nginx_root"], name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def nginx_log_size():
    try:
        return os.path.getsize(endpoints()["nginx_log"])
    except FileNotFoundError:
        return 0


def nginx_log_since(offset, at_least=0, timeout=5.0):
    """Access log entries after `offset` (dicts of strings: request, range, if_range,
    accept_encoding, status, bytes_sent, body_bytes_sent, port, connection, connection_requests,
    ssl_protocol). nginx logs a request after finishing it: waits up to `timeout` for `at_least`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(endpoints()["nginx_log"], "rb") as f:
                f.seek(offset)
                text = f.read().decode("utf-8")
        except FileNotFoundError:
            text = ""
        entries = [json.loads(line) for line in text.split("\n")[:-1]]
        if len(entries) >= at_least or time.monotonic() > deadline:
            return entries
        time.sleep(0.05)
