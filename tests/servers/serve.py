#!/usr/bin/env python3
"""Starts and stops the servers of the network tests: nginx (HTTP, HTTPS, legacy TLS, throttled) and
the fault server, all on free ports of 127.0.0.1.

    serve.py start DIR    start everything, write DIR/endpoints.json, return once all answer
    serve.py stop DIR     stop exactly the processes `start` recorded in DIR/pids.json

DIR/endpoints.json (tests find it through KAVREL_TEST_SERVERS):
    nginx_http, nginx_https, nginx_https_legacy (null when TLS 1.0/1.1 cannot be offered),
    nginx_https_untrusted (a self-signed certificate that no trusted authority signed),
    nginx_https_client_cert (asks for a client certificate, optionally: ssl_verify_client optional),
    nginx_throttled (limit_rate $KAVREL_TEST_LIMIT_RATE, default 1m), nginx_no_ranges (max_ranges 0:
    every answer a 200 with the whole file), nginx_root, nginx_log,
    fault, fault_scripts, refused, tls_trusted, dns_isolated
tls_trusted is true when KAVREL_TLS_TRUSTED=1 and the system bundle really verifies the server
certificate; dns_isolated when KAVREL_DNS_ISOLATED=1 and resolv.conf names only 127.0.0.1
(tools/with-test-network arranges both).
"""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# One JSON object per request, every value a string; an absent header is written as "".
LOG_FORMAT = ('{"request":"$request","range":"$http_range","if_range":"$http_if_range",'
              '"accept_encoding":"$http_accept_encoding","status":"$status","bytes_sent":"$bytes_sent",'
              '"body_bytes_sent":"$body_bytes_sent","port":"$server_port","connection":"$connection",'
              '"connection_requests":"$connection_requests","ssl_protocol":"$ssl_protocol"}')


def fail(message):
    print("serve.py: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def free_ports(count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def q(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def nginx_conf(d, ports, ca, limit_rate):
    user = ""
    if os.geteuid() == 0:
        # As root the workers would become "nobody"; keep them the current user.
        user = "user root root;\n"
    temp = os.path.join(d["nginx"], "temp")
    tls = "ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
        q(os.path.join(ca, "server.crt")), q(os.path.join(ca, "server.key")))
    untrusted = "ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
        q(os.path.join(ca, "untrusted.crt")), q(os.path.join(ca, "untrusted.key")))
    return """# Written by tests/servers/serve.py.
%(user)sworker_processes 1;
pid %(pid)s;
error_log %(error)s warn;
events { worker_connections 1024; }
http {
  types { application/zip zip; application/octet-stream bin; text/plain txt; application/json json; }
  default_type application/octet-stream;
  client_body_temp_path %(temp)s/body;
  proxy_temp_path %(temp)s/proxy;
  fastcgi_temp_path %(temp)s/fastcgi;
  uwsgi_temp_path %(temp)s/uwsgi;
  scgi_temp_path %(temp)s/scgi;
  log_format kavrel escape=json '%(format)s';
  access_log %(log)s kavrel;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  server_tokens off;
  root %(root)s;
  server {
    listen 127.0.0.1:%(http)d;
    # A Chinese file name behind a redirect: nginx sends the literal's UTF-8 bytes raw in the
    # Location, as servers do for such names; and the same path percent-encoded.
    location ~ "^/to-chinese-raw/([A-Za-z0-9_-]+)$" { return 302 "/游戏 包/$1/GameSetup.zip"; }
    location ~ "^/to-chinese-encoded/([A-Za-z0-9_-]+)$" {
      return 302 "/%%E6%%B8%%B8%%E6%%88%%8F%%20%%E5%%8C%%85/$1/GameSetup.zip";
    }
  }
  server {
    listen 127.0.0.1:%(https)d ssl;
    %(tls)s    ssl_protocols TLSv1.2 TLSv1.3;
  }
  server {
    listen 127.0.0.1:%(legacy)d ssl;
    %(tls)s    ssl_protocols TLSv1 TLSv1.1;
    # OpenSSL 3 refuses TLS 1.0/1.1 signatures above security level 0.
    ssl_ciphers DEFAULT:@SECLEVEL=0;
  }
  server { listen 127.0.0.1:%(throttled)d; limit_rate %(rate)s; }
  server { listen 127.0.0.1:%(no_ranges)d; max_ranges 0; }
  server {
    listen 127.0.0.1:%(untrusted_port)d ssl;
    %(untrusted)s    ssl_protocols TLSv1.2 TLSv1.3;
  }
  server {
    listen 127.0.0.1:%(client_cert_port)d ssl;
    %(tls)s    ssl_protocols TLSv1.2 TLSv1.3;
    # Asks every client for a certificate of the test CA and serves those that send none.
    ssl_verify_client optional;
    ssl_client_certificate %(client_ca)s;
  }
}
""" % {"user": user, "pid": q(d["nginx_pid"]), "error": q(d["nginx_error"]), "temp": temp,
       "format": LOG_FORMAT, "log": q(d["nginx_log"]), "root": q(d["www"]), "tls": tls, "untrusted": untrusted,
       "http": ports[0], "https": ports[1], "legacy": ports[2], "throttled": ports[3],
       "untrusted_port": ports[4], "client_cert_port": ports[5], "client_ca": q(os.path.join(ca, "ca.crt")),
       "no_ranges": ports[6], "rate": limit_rate}


def layout(base):
    return {
        "base": base,
        "endpoints": os.path.join(base, "endpoints.json"),
        "pids": os.path.join(base, "pids.json"),
        "www": os.path.join(base, "www"),
        "scripts": os.path.join(base, "fault-scripts"),
        "nginx": os.path.join(base, "nginx"),
        "nginx_conf": os.path.join(base, "nginx", "nginx.conf"),
        "nginx_pid": os.path.join(base, "nginx", "nginx.pid"),
        "nginx_error": os.path.join(base, "nginx-error.log"),
        "nginx_log": os.path.join(base, "nginx-access.log"),
        "fault_err": os.path.join(base, "fault-server.err"),
        "fault_port": os.path.join(base, "fault-server.port"),
        "refused_port": os.path.join(base, "refused.port"),
    }


def ours(pid, marker):
    """True when `pid` is alive and its command line names our directory (never someone else's)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return marker.encode() in f.read()
    except OSError:
        return False


def stop(d):
    try:
        with open(d["pids"]) as f:
            pids = json.load(f)
    except (OSError, ValueError):
        pids = {}
    for name, pid in pids.items():
        pid = int(pid)
        if not ours(pid, d["base"]):
            continue
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            continue
        deadline = time.monotonic() + 5
        while ours(pid, d["base"]) and time.monotonic() < deadline:
            try:  # reap it when it is our child (not after a separate `start`)
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.05)
        if ours(pid, d["base"]):
            os.kill(pid, signal.SIGKILL)
    for path in (d["pids"], d["endpoints"]):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def read_port(path, deadline, proc):
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return int(f.read())
        except (OSError, ValueError):
            pass
        if proc.poll() is not None:
            return None
        time.sleep(0.02)
    return None


def answers(url, context=None, timeout=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout, context=context) as r:
            r.read()
        return True
    except urllib.error.HTTPError:
        return True  # it answered
    except Exception:
        return False


def unverified():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def legacy_tls_works(port):
    ctx = unverified()
    warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0/1.1 are what we ask about
    try:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                return t.version() in ("TLSv1", "TLSv1.1")
    except (OSError, ssl.SSLError, ValueError):
        return False


def system_trusts(port):
    try:
        ctx = ssl.create_default_context(cafile=SYSTEM_BUNDLE)
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            with ctx.wrap_socket(s, server_hostname="localhost"):
                return True
    except (OSError, ssl.SSLError):
        return False


def resolver_isolated():
    try:
        with open("/etc/resolv.conf") as f:
            servers = [line.split()[1] for line in f
                       if line.strip().startswith("nameserver") and len(line.split()) > 1]
    except OSError:
        return False
    return bool(servers) and all(s == "127.0.0.1" for s in servers)


def start_nginx(d, ca, limit_rate):
    for _ in range(5):
        ports = free_ports(7)
        with open(d["nginx_conf"], "w", encoding="utf-8") as f:
            f.write(nginx_conf(d, ports, ca, limit_rate))
        try:
            os.remove(d["nginx_pid"])
        except FileNotFoundError:
            pass
        with open(d["nginx_error"], "ab") as err:
            status = subprocess.call(
                ["nginx", "-p", d["nginx"] + "/", "-e", d["nginx_error"], "-c", d["nginx_conf"]],
                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        if status == 0:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    with open(d["nginx_pid"]) as f:
                        return ports, int(f.read())
                except (OSError, ValueError):
                    time.sleep(0.02)
        # Most likely a port was taken between choosing and binding: choose again.
    with open(d["nginx_error"], errors="replace") as f:
        fail("nginx did not start:\n" + f.read()[-2000:])


def start(d):
    stop(d)
    for key in ("www", "scripts", "nginx"):
        shutil.rmtree(d[key], ignore_errors=True)
        os.makedirs(d[key])
    os.makedirs(os.path.join(d["nginx"], "temp"))
    for key in ("nginx_log", "nginx_error", "fault_err", "fault_port", "refused_port"):
        try:
            os.remove(d[key])
        except FileNotFoundError:
            pass
    ca = subprocess.run([os.path.join(ROOT, "tools", "test-ca")], check=True, text=True,
                        stdout=subprocess.PIPE).stdout.strip()
    limit_rate = os.environ.get("KAVREL_TEST_LIMIT_RATE") or "1m"
    pids = {}

    def give_up(message):
        with open(d["pids"], "w") as f:
            json.dump(pids, f)
        stop(d)
        fail(message)

    # The servers outlive this call: their own session, and no pipe of CTest's left open.
    with open(d["fault_err"], "ab") as err:
        fault = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fault_server.py"), d["scripts"],
             "--port-file", d["fault_port"], "--refused-port-file", d["refused_port"]],
            stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True, cwd=d["base"])
    pids["fault"] = fault.pid
    deadline = time.monotonic() + 20
    fault_port = read_port(d["fault_port"], deadline, fault)
    refused_port = read_port(d["refused_port"], deadline, fault)
    if fault_port is None or refused_port is None:
        give_up("the fault server did not start; see " + d["fault_err"])

    ports, nginx_pid = start_nginx(d, ca, limit_rate)
    pids["nginx"] = nginx_pid
    with open(d["pids"], "w") as f:
        json.dump(pids, f)

    http = "http://127.0.0.1:%d" % ports[0]
    https = "https://localhost:%d" % ports[1]
    https_untrusted = "https://localhost:%d" % ports[4]
    https_client_cert = "https://localhost:%d" % ports[5]
    throttled = "http://127.0.0.1:%d" % ports[3]
    no_ranges = "http://127.0.0.1:%d" % ports[6]
    fault_url = "http://127.0.0.1:%d" % fault_port
    for url, ctx in ((http, None), (throttled, None), (no_ranges, None), (https, unverified()),
                     (https_untrusted, unverified()), (https_client_cert, unverified()), (fault_url, None)):
        while not answers(url + "/", ctx):
            if time.monotonic() > deadline:
                give_up("no answer from " + url)
            time.sleep(0.05)

    legacy = "https://localhost:%d" % ports[2] if legacy_tls_works(ports[2]) else None
    trusted = os.environ.get("KAVREL_TLS_TRUSTED") == "1"
    if trusted and not system_trusts(ports[1]):
        print("serve.py: KAVREL_TLS_TRUSTED=1, but %s does not verify the test certificate"
              % SYSTEM_BUNDLE, file=sys.stderr)
        trusted = False
    isolated = os.environ.get("KAVREL_DNS_ISOLATED") == "1"
    if isolated and not resolver_isolated():
        print("serve.py: KAVREL_DNS_ISOLATED=1, but /etc/resolv.conf names other servers",
              file=sys.stderr)
        isolated = False

    endpoints = {
        "nginx_http": http,
        "nginx_https": https,
        "nginx_https_legacy": legacy,
        "nginx_https_untrusted": https_untrusted,
        "nginx_https_client_cert": https_client_cert,
        "nginx_root": d["www"],
        "nginx_throttled": throttled,
        "nginx_no_ranges": no_ranges,
        "nginx_log": d["nginx_log"],
        "fault": fault_url,
        "fault_scripts": d["scripts"],
        "refused": "http://127.0.0.1:%d" % refused_port,
        "tls_trusted": trusted,
        "dns_isolated": isolated,
    }
    tmp = d["endpoints"] + ".tmp"
    with open(tmp, "w") as f:
        json.dump(endpoints, f, indent=2)
        f.write("\n")
    os.replace(tmp, d["endpoints"])
    print(json.dumps(endpoints, indent=2))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        fail("usage: serve.py start|stop DIR")
    base = os.path.abspath(sys.argv[2])
    os.makedirs(base, exist_ok=True)
    d = layout(base)
    if sys.argv[1] == "start":
        start(d)
    else:
        stop(d)


if __name__ == "__main__":
    main()
