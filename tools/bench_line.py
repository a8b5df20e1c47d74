#!/usr/bin/python3
"""A player's line for tools/bench: the launcher, aria2c -x4 (+ bsdtar) and curl over a link with a
round trip, jitter and a bandwidth cap, where loopback has none of them.

The line (root only; everything it makes is named after this work tree and removed again by name):
  client namespace  CLIENT_IP on tap line0, owned by a vde_switch hub (its socket under build/bench/line)
  server namespace  SERVER_IP on tap line1, owned by a wirefilter plugged into that hub: it holds
                    every frame DELAY_MS ± JITTER_MS in each direction (FIFO, so nothing is reordered),
                    and passes at most RATE_BYTES_PER_S in each direction through a queue of
                    QUEUE_BYTES (longer queues drop frames, as a line's modem does)
  static ARP entries on both sides, no IPv6; nginx in the server namespace on ports 80 and 443 with a
  certificate of the test CA for SERVER_NAME and SERVER_IP (tools/test-ca host); the clients run in
  the client namespace under tools/with-test-network (test CA trusted, a wineserver of the bench's
  own prefix started there, so Wine's sockets are made in that namespace too), with SERVER_NAME
  in a hosts file bind-mounted over /etc/hosts in that private mount namespace.
The addresses are in 198.18.0.0/15, the range set aside for benchmarks: nothing outside the two
namespaces answers there, and nothing of them is routed anywhere else.

Why these figures: 100 Mbit/s is a common player's broadband line (cable, fibre or VDSL); 20 ms
each way puts the server a country away; ±2 ms each way is a line's ordinary jitter without
loss; 1 MB of queue is 80 ms at the line's rate, a modest modem buffer. The ping under load shows
how much of that queue the clients fill, and how far a busy machine stretches the delays.

Used by tools/bench.py's line part (tools/bench --parts line). Alone:
  tools/bench_line.py ping    set it up, ping across it 50 times, take it down
  tools/bench_line.py down    take down whatever an earlier run left (only what it recorded)
  tools/bench_line.py rounds PLAN OUT   (internal) the measurement rounds, run in the client namespace
"""
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WORK = os.path.join(ROOT, "build", "bench", "line")
STATE = os.path.join(WORK, "state.json")
PREFIX = os.path.join(WORK, "wineprefix")  # the bench's own: its wineserver runs in the client namespace

_TAG = "kavrel-line-" + hashlib.sha1(ROOT.encode()).hexdigest()[:6]
CLIENT_NS = _TAG + "-client"
SERVER_NS = _TAG + "-server"
CLIENT_TAP, SERVER_TAP = "line0", "line1"
CLIENT_MAC, SERVER_MAC = "02:6b:76:00:00:01", "02:6b:76:00:00:02"
CLIENT_IP, SERVER_IP = "198.18.0.1", "198.18.0.2"
# The server's name in the client namespace's own hosts file (.test is reserved for tests): the
# launcher under Wine fails TLS to an IP literal (secure channel error 12157), to a name it does not.
SERVER_NAME = "kavrel-line.test"

DELAY_MS = 20  # each way
JITTER_MS = 2  # each way, uniform
RATE_BYTES_PER_S = 12_500_000  # 100 Mbit/s, each way
QUEUE_BYTES = 1_000_000

PING_LINE = re.compile(r"\bicmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms")
PING_SENT = re.compile(r"^(\d+) packets transmitted, (\d+) received", re.M)


def log(text):
    print("bench line: " + text, file=sys.stderr, flush=True)


# --- ping -----------------------------------------------------------------------------------------

def parse_ping(text):
    """(sent, [round trip ms of each reply, in order]) from iputils ping's output; sent is the
    summary's count, or the highest sequence number seen when the summary is missing."""
    rtts, highest = [], 0
    for m in PING_LINE.finditer(text):
        highest = max(highest, int(m.group(1)))
        rtts.append(float(m.group(2)))
    m = PING_SENT.search(text)
    return (int(m.group(1)) if m else highest), rtts


def ping_stats(sent, rtts):
    """The round trip's figures: median, spread and jitter (the mean change from one reply to the
    next, as RTP measures it), in ms; loss in per cent."""
    out = {"sent": sent, "received": len(rtts),
           "loss_percent": round(100.0 * (sent - len(rtts)) / sent, 1) if sent else None}
    if not rtts:
        return out
    ordered = sorted(rtts)
    steps = [abs(b - a) for a, b in zip(rtts, rtts[1:])]
    out.update(min_ms=ordered[0], median_ms=statistics.median(ordered),
               p90_ms=ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))], max_ms=ordered[-1],
               jitter_ms=round(statistics.mean(steps), 2) if steps else 0.0)
    return out


class Pinger:
    """ping every 200 ms across the line while something else runs; stop() gives its replies."""

    def __init__(self, *prefix):
        self.proc = subprocess.Popen([*prefix, "ping", "-n", "-i", "0.2", "-W", "2", SERVER_IP],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=10)
        return parse_ping(out.decode("utf-8", "replace"))


def ping(count, *prefix):
    out = subprocess.run([*prefix, "ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2", SERVER_IP],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=count + 30).stdout
    return parse_ping(out)


# --- the line -------------------------------------------------------------------------------------

def alive(pid, marker):
    """True when pid runs and its command line names our work folder (never someone else's)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return marker.encode() in f.read()
    except OSError:
        return False


def end_process(pid, marker, sig=signal.SIGTERM):
    if not alive(pid, marker):
        return
    try:
        os.kill(pid, sig)
    except OSError:
        return
    deadline = time.monotonic() + 5
    while alive(pid, marker) and time.monotonic() < deadline:
        try:
            os.waitpid(pid, os.WNOHANG)  # reaps it when it is our child
        except ChildProcessError:
            pass
        time.sleep(0.05)
    if alive(pid, marker):
        os.kill(pid, signal.SIGKILL)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def sh(*command, check=True):
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL, capture_output=True, text=True)


def netns(ns, *command, check=True):
    return sh("ip", "netns", "exec", ns, *command, check=check)


def down():
    """Removes what the state file says an earlier up() made: its processes (checked to be ours by
    their command line) and its namespaces."""
    try:
        with open(STATE) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return
    if state.get("nginx_pid_file"):
        try:
            with open(state["nginx_pid_file"]) as f:
                end_process(int(f.read()), WORK)  # fast shutdown: workers too
        except (OSError, ValueError):
            pass
    for pid in state.get("pids", []):
        end_process(pid, WORK)
    listed = sh("ip", "netns", "list", check=False).stdout.split()
    for ns in state.get("namespaces", []):
        if ns in listed:
            sh("ip", "netns", "delete", ns, check=False)
    shutil.rmtree(os.path.join(WORK, "switch"), ignore_errors=True)
    os.remove(STATE)


class Line:
    """The two namespaces, the hub and the wirefilter; nginx on it with start_nginx()."""

    def __init__(self):
        self.state = {"namespaces": [], "pids": [], "nginx_pid_file": None}
        self.procs = []

    def _save(self):
        with open(STATE + ".tmp", "w") as f:
            json.dump(self.state, f)
        os.replace(STATE + ".tmp", STATE)

    def _spawn(self, ns, name, command):
        """A process of ours in `ns`, in its own session, its standard input a pipe that we hold
        open (the vde tools end at its end), its output in WORK/NAME.log."""
        with open(os.path.join(WORK, name + ".log"), "wb") as out:
            proc = subprocess.Popen(["ip", "netns", "exec", ns, *command], stdin=subprocess.PIPE,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        self.state["pids"].append(proc.pid)  # ip netns exec execs the command: the same pid
        self._save()
        return proc

    def _wait_tap(self, ns, tap, proc):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if sh("ip", "-n", ns, "link", "show", tap, check=False).returncode == 0:
                return
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s did not make tap %s in %s (see %s)" % (proc.args[3], tap, ns, WORK))

    def up(self):
        for tool in ("ip", "vde_switch", "wirefilter", "ping", "nginx"):
            if not shutil.which(tool):
                raise RuntimeError("%s is missing: run tools/setup" % tool)
        os.makedirs(WORK, exist_ok=True)
        down()
        for ns in (CLIENT_NS, SERVER_NS):
            sh("ip", "netns", "add", ns)
            self.state["namespaces"].append(ns)
            self._save()
            netns(ns, "ip", "link", "set", "lo", "up")
        switch = os.path.join(WORK, "switch")
        hub = self._spawn(CLIENT_NS, "vde_switch", ["vde_switch", "--hub", "--tap", CLIENT_TAP, "--sock", switch])
        self._wait_tap(CLIENT_NS, CLIENT_TAP, hub)
        wire = self._spawn(SERVER_NS, "wirefilter", [
            "wirefilter", "-v", "%s:tap://%s" % (switch, SERVER_TAP), "-d", "%d+%dU" % (DELAY_MS, JITTER_MS),
            "-b", str(RATE_BYTES_PER_S), "-c", str(QUEUE_BYTES)])
        self._wait_tap(SERVER_NS, SERVER_TAP, wire)
        for ns, tap, mac, ip, peer_ip, peer_mac in (
                (CLIENT_NS, CLIENT_TAP, CLIENT_MAC, CLIENT_IP, SERVER_IP, SERVER_MAC),
                (SERVER_NS, SERVER_TAP, SERVER_MAC, SERVER_IP, CLIENT_IP, CLIENT_MAC)):
            netns(ns, "sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % tap)
            netns(ns, "ip", "link", "set", tap, "address", mac)
            netns(ns, "ip", "address", "add", ip + "/24", "dev", tap)
            netns(ns, "ip", "link", "set", tap, "up")
            netns(ns, "ip", "neigh", "replace", peer_ip, "lladdr", peer_mac, "dev", tap, "nud", "permanent")
        sent, rtts = ping(5, "ip", "netns", "exec", CLIENT_NS)
        if not rtts:
            raise RuntimeError("no ping reply across the line (see %s/*.log)" % WORK)

    def start_nginx(self, root):
        """nginx in the server namespace serving `root`: http://SERVER_IP/ and https://SERVER_IP/."""
        ca = sh(os.path.join(ROOT, "tools", "test-ca"), "host", SERVER_NAME, SERVER_IP).stdout.strip()
        d = os.path.join(WORK, "nginx")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(os.path.join(d, "temp"))
        pid_file = os.path.join(d, "nginx.pid")
        conf = os.path.join(d, "nginx.conf")
        temps = "".join("  %s_temp_path %s/temp/%s;\n" % (k, d, k) for k in ("proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("""# Written by tools/bench_line.py: tests/servers/serve.py's settings, on the line's address.
%(user)sworker_processes 1;
pid %(pid)s;
error_log %(d)s/error.log warn;
events { worker_connections 1024; }
http {
  types { application/zip zip; }
  default_type application/octet-stream;
  client_body_temp_path %(d)s/temp/body;
%(temps)s  access_log %(d)s/access.log;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  server_tokens off;
  root %(root)s;
  server { listen %(ip)s:80; }
  server {
    listen %(ip)s:443 ssl;
    ssl_certificate %(ca)s/server-%(name)s.crt;
    ssl_certificate_key %(ca)s/server-%(name)s.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
""" % {"user": "user root root;\n" if os.geteuid() == 0 else "", "pid": pid_file, "d": d, "temps": temps,
                "root": root, "ip": SERVER_IP, "name": SERVER_NAME, "ca": ca})
        self.state["nginx_pid_file"] = pid_file
        self._save()
        netns(SERVER_NS, "nginx", "-p", d + "/", "-e", os.path.join(d, "error.log"), "-c", conf)
        return {"http": "http://%s" % SERVER_NAME, "https": "https://%s" % SERVER_NAME}

    def down(self):
        for proc in self.procs:
            if proc.stdin:
                proc.stdin.close()
        self.procs = []
        down()

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()


def client(*command):
    """A command in the client namespace with the test CA trusted and a wineserver of the bench's
    own prefix started there (tools/with-test-network)."""
    return ["ip", "netns", "exec", CLIENT_NS, "env", "KAVREL_WINEPREFIX=" + PREFIX,
            os.path.join(ROOT, "tools", "with-test-network"), *command]


# --- the packages ---------------------------------------------------------------------------------

def game_package(source, game, target):
    """The 5,000-file package of tools/bench_extract.py with the test game added as bin/test_game.exe
    (its own start file only passes the start file's check), rebuilt when either changes."""
    stamp = {"source": [os.path.getsize(source), os.path.getmtime(source)], "game": os.path.getmtime(game)}
    try:
        with open(target + ".stamp") as f:
            if json.load(f) == stamp and os.path.exists(target):
                return target
    except (OSError, ValueError):
        pass
    log("building %s" % os.path.relpath(target, ROOT))
    shutil.copy(source, target + ".part")
    with zipfile.ZipFile(target + ".part", "a", zipfile.ZIP_DEFLATED) as z:
        z.write(game, "bin/test_game.exe")
    os.replace(target + ".part", target)
    with open(target + ".stamp", "w") as f:
        json.dump(stamp, f)
    return target


# --- the rounds (in the client namespace) ---------------------------------------------------------

def client_rounds(plan_path, out_path, work):
    """A part's rounds in the client namespace: the server named, the plan read, Wine warmed, and
    what work(bench_common, plan) returns written to `out_path`."""
    import bench_common as bench
    name_the_server()
    with open(plan_path) as f:
        plan = json.load(f)
    bench.warm_wine()
    with open(out_path, "w") as f:
        json.dump(work(bench, plan), f, indent=2)


def name_the_server():
    """SERVER_NAME in /etc/hosts, for this private mount namespace only (tools/with-test-network's)."""
    if os.environ.get("KAVREL_TEST_NETWORK_READY") != "1":
        raise RuntimeError("the rounds run inside tools/with-test-network's mount namespace only")
    hosts = os.path.realpath("/etc/hosts")
    with open(hosts) as f:
        text = f.read()
    mine = os.path.join(WORK, "hosts")
    with open(mine, "w") as f:
        f.write(text.rstrip("\n") + "\n%s %s\n" % (SERVER_IP, SERVER_NAME))
    subprocess.run(["mount", "--bind", mine, hosts], check=True)


def rounds(plan_path, out_path):
    import bench_common as common  # the launcher runs, aria2c's command line and the settling as the other parts have them
    with open(plan_path) as f:
        plan = json.load(f)
    name_the_server()
    common.warm_wine()
    sent, rtts = ping(50)
    out = {"ping_idle": ping_stats(sent, rtts), "protocols": {}}
    loaded = {"launcher": ([], [0]), "aria2c": ([], [0]), "curl": ([], [0])}
    dl = os.path.join(WORK, "dl")
    figures = {proto: {p["name"]: {k: [] for k in ("launcher", "launcher_playable", "aria2c", "bsdtar",
                                                   "aria2c_bsdtar", "curl")}
                       for p in plan["packages"]} for proto in plan["urls"]}
    notes = {proto: {p["name"]: {"parallel_parts": [], "attempts": [], "failed": []} for p in plan["packages"]}
             for proto in plan["urls"]}

    def under_load(name, action):
        pinger = Pinger()
        try:
            return action()
        finally:
            s, r = pinger.stop()
            loaded[name][0].extend(r)
            loaded[name][1][0] += s

    out["load_per_round"] = []
    for i in range(plan["runs"]):
        out["load_per_round"].append(common.load_average())
        for proto, base in plan["urls"].items():
            for p in plan["packages"]:
                url = "%s/%s" % (base, p["file"])
                f, n = figures[proto][p["name"]], notes[proto][p["name"]]
                log("%s %s, round %d of %d" % (proto, p["name"], i + 1, plan["runs"]))
                result = under_load("launcher", lambda: common.launcher_download(
                    url, "line-%s-%s-%d" % (proto, p["name"], i), start_path=p["start_path"], timeout=600))
                if "failed" in result:
                    log("launcher: " + result["failed"])
                    for line in result["stderr"]:
                        log("  launcher: " + line)
                    n["failed"].append(result["failed"])
                else:
                    f["launcher"].append(result["elapsed_s"])
                    f["launcher_playable"].append(result["playable_s"])
                    n["parallel_parts"].append(result["parallel_parts"])
                    n["attempts"].append(result["attempts"])
                common.fresh(dl)
                f["aria2c"].append(under_load("aria2c", lambda: common.timed(common.aria2c(url, dl))))
                game = common.fresh(os.path.join(dl, "Game"))
                f["bsdtar"].append(common.timed(["bsdtar", "-xf", os.path.join(dl, "GameSetup.zip"), "-C", game]))
                f["aria2c_bsdtar"].append(f["aria2c"][-1] + f["bsdtar"][-1])
                common.fresh(dl)
                f["curl"].append(under_load("curl", lambda: common.timed(
                    ["curl", "-sS", "-o", os.path.join(dl, "GameSetup.zip"), url])))
    shutil.rmtree(dl, ignore_errors=True)
    for proto in figures:
        out["protocols"][proto] = {}
        for name, f in figures[proto].items():
            entry = {k: common.series(v) for k, v in f.items() if v}
            n = notes[proto][name]
            if "launcher" in entry:
                entry["launcher"].update(parallel_parts=n["parallel_parts"], attempts=n["attempts"])
            if n["failed"]:
                entry["launcher_failed"] = n["failed"]
            out["protocols"][proto][name] = entry
    out["ping_loaded"] = {name: ping_stats(s[0], r) for name, (r, s) in loaded.items()}
    with open(out_path, "w") as f:
        json.dump(out, f, indent=2)


# --- the part -------------------------------------------------------------------------------------

def unavailable():
    """Why the line cannot be made here, or None."""
    if os.geteuid() != 0:
        return "the line needs root (network namespaces, tap devices)"
    missing = [t for t in ("vde_switch", "wirefilter", "ping", "ip") if not shutil.which(t)]
    if missing:
        return "%s missing: run tools/setup" % ", ".join(missing)
    return None


def run_rounds(script, work, files, make_plan):
    """`script rounds PLAN OUT` run in the client namespace while nginx serves `files` ({name below
    its root: path}, hard links in work/www) across the line; make_plan(urls) gives the plan, urls
    being the line's {"http": base, "https": base}. The rounds' JSON, or a {"skipped": reason}."""
    www = os.path.join(work, "www")
    shutil.rmtree(www, ignore_errors=True)
    os.makedirs(www)
    for name, path in files.items():
        os.link(path, os.path.join(www, name))
    plan_path, out_path = os.path.join(work, "plan.json"), os.path.join(work, "rounds.json")
    if os.path.exists(out_path):
        os.remove(out_path)
    try:
        with Line() as line:
            urls = line.start_nginx(www)
            with open(plan_path, "w") as f:
                json.dump(make_plan(urls), f)
            status = subprocess.run(client(sys.executable, os.path.abspath(script), "rounds", plan_path, out_path),
                                    stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(www, ignore_errors=True)
    if status != 0 or not os.path.exists(out_path):
        return {"skipped": "the rounds in the client namespace failed (status %d)" % status}
    with open(out_path) as f:
        return json.load(f)


def part_line(runs, big_package, game_source, game_exe):
    """Everything the line part measures; a {"skipped": reason} when the line cannot be made here."""
    reason = unavailable()
    if reason:
        return {"skipped": reason}
    os.makedirs(WORK, exist_ok=True)
    game = game_package(game_source, game_exe, os.path.join(WORK, "Game5000.zip"))
    packages = [{"name": "package_512mib", "path": big_package, "start_path": "test_game.exe"},
                {"name": "game_5000_files", "path": game, "start_path": "bin/test_game.exe"}]
    for p in packages:
        p["file"] = p["name"] + ".zip"
        p["bytes"] = os.path.getsize(p["path"])
        with zipfile.ZipFile(p["path"]) as z:
            p["entries"] = len(z.infolist())
    out = run_rounds(__file__, WORK, {p["file"]: p["path"] for p in packages},
                     lambda urls: {"runs": runs, "urls": urls, "packages": packages})
    if "skipped" in out:
        return out
    out["line"] = {"client": CLIENT_IP, "server": SERVER_IP, "server_name": SERVER_NAME, "delay_ms_each_way": DELAY_MS,
                   "jitter_ms_each_way": JITTER_MS, "rate_bytes_per_s": RATE_BYTES_PER_S, "queue_bytes": QUEUE_BYTES,
                   "how": "vde_switch hub (tap in the client namespace) and wirefilter -d %d+%dU -b %d -c %d "
                          "(tap in the server namespace), static ARP" % (DELAY_MS, JITTER_MS, RATE_BYTES_PER_S,
                                                                        QUEUE_BYTES)}
    out["packages"] = {p["name"]: {"bytes": p["bytes"], "entries": p["entries"], "start_path": p["start_path"],
                                   "line_floor_s": p["bytes"] / RATE_BYTES_PER_S} for p in packages}
    return out


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "rounds" and len(sys.argv) == 4:
        rounds(sys.argv[2], sys.argv[3])
    elif command == "down":
        down()
    elif command == "ping":
        with Line():
            print(json.dumps(ping_stats(*ping(50, "ip", "netns", "exec", CLIENT_NS)), indent=2))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
