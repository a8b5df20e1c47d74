"""The publisher's zip: what it holds, that it is reproducible, that it refuses to be incomplete,
and that the launcher unpacked from it accepts its sample configuration."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import kavrel_e2e as e2e

PACKAGE_PY = os.path.join(e2e.SOURCE_DIR, "tools", "package.py")
TEST_GAME = e2e.helper("test_game")


def version():
    with open(os.path.join(e2e.SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(KavrelLauncher\b.*?VERSION ([0-9.]+)", f.read()).group(1)


def package(out, source_dir=e2e.SOURCE_DIR, build_dir=e2e.BUILD_DIR):
    """Runs the assembler; (exit status, stderr, zip path)."""
    proc = subprocess.run([sys.executable, PACKAGE_PY, "--source-dir", source_dir, "--build-dir", build_dir,
                           "--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stderr.decode("utf-8", "replace"), proc.stdout.decode().strip()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PackageTest(e2e.LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="kavrel-package-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        status, err, self.zip_path = package(os.path.join(self.tmp, "dist"))
        self.assertEqual(status, 0, err)
        self.top = "KavrelLauncher-%s/" % version()

    def test_holds_the_product_the_sample_and_both_guides(self):
        self.assertEqual(os.path.basename(self.zip_path), "KavrelLauncher-%s.zip" % version())
        expected = {
            "launcher.exe": os.path.join(e2e.BUILD_DIR, "launcher.exe"),
            "config/config.json": os.path.join(e2e.SOURCE_DIR, "dist", "config", "config.json"),
            "config/background.jpg": os.path.join(e2e.SOURCE_DIR, "src", "ui", "assets", "background.jpg"),
            "README-zh.md": os.path.join(e2e.SOURCE_DIR, "docs", "publisher-guide.zh.md"),
            "README-en.md": os.path.join(e2e.SOURCE_DIR, "docs", "publisher-guide.en.md"),
        }
        check = os.path.join(e2e.BUILD_DIR, "kavrel-check.exe")
        if os.path.exists(check):
            expected["kavrel-check.exe"] = check
        with zipfile.ZipFile(self.zip_path) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            self.assertEqual(sorted(i.filename for i in infos), sorted(self.top + n for n in expected))
            for info in infos:
                with self.subTest(entry=info.filename):
                    self.assertIn(info.compress_type, (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED))
                    self.assertEqual(info.flag_bits & 1, 0, "encrypted")
                    self.assertEqual(info.date_time, (2000, 1, 1, 0, 0, 0))
                    name = info.filename[len(self.top):]
                    self.assertEqual(z.read(info), read(expected[name]))
        # The two guides are one guide in two languages: the same sections in the same order.
        zh, en = (read(expected[n]).decode("utf-8") for n in ("README-zh.md", "README-en.md"))
        def outline(text):  # heading levels, with the section numbers of the "## N." headings
            return [line.split(" ", 2)[:2] if line.startswith("## ") else line.split(" ", 1)[:1]
                    for line in text.splitlines() if line.startswith("#")]
        self.assertEqual(outline(zh), outline(en))
        self.assertGreater(len(outline(en)), 5)

    def test_sample_nginx_configuration_is_accepted_by_nginx(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx:
            self.skipTest("nginx is not installed (tools/setup installs nginx-light)")
        blocks = []
        for lang in ("zh", "en"):
            text = read(os.path.join(e2e.SOURCE_DIR, "docs", "publisher-guide.%s.md" % lang)).decode("utf-8")
            blocks.append(re.search(r"```nginx\n(.*?)```", text, re.S).group(1))
        self.assertEqual(blocks[0], blocks[1], "both guides show the same configuration")
        # Its certificate paths point at a throwaway pair so that nginx can load them.
        d = os.path.join(self.tmp, "nginx")
        os.makedirs(os.path.join(d, "logs"))
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=downloads.example.com", "-keyout", key, "-out", cert],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        server = re.sub(r"ssl_certificate\s+\S+;", "ssl_certificate %s;" % cert, blocks[0])
        server = re.sub(r"ssl_certificate_key\s+\S+;", "ssl_certificate_key %s;" % key, server)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("pid %s/nginx.pid;\nerror_log %s/logs/error.log;\nevents {}\nhttp {\naccess_log off;\n%s}\n"
                    % (d, d, server))
        proc = subprocess.run([nginx, "-t", "-p", d, "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode("utf-8", "replace"))

    def test_same_inputs_give_the_same_bytes(self):
        # Fresh copies of the inputs with other modification times.
        build = os.path.join(self.tmp, "build")
        os.makedirs(build)
        for name in ("launcher.exe", "kavrel-check.exe"):
            if os.path.exists(os.path.join(e2e.BUILD_DIR, name)):
                shutil.copyfile(os.path.join(e2e.BUILD_DIR, name), os.path.join(build, name))
                later = time.time() + 86400
                os.utime(os.path.join(build, name), (later, later))
        status, err, again = package(os.path.join(self.tmp, "again"), build_dir=build)
        self.assertEqual(status, 0, err)
        self.assertEqual(read(again), read(self.zip_path))

    def test_refuses_to_leave_out_a_built_part(self):
        # A copy of what the assembler reads from the tree.
        source = os.path.join(self.tmp, "source")
        for rel in ("CMakeLists.txt", "dist/config/config.json", "src/ui/assets/background.jpg",
                    "docs/publisher-guide.zh.md", "docs/publisher-guide.en.md"):
            os.makedirs(os.path.dirname(os.path.join(source, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(e2e.SOURCE_DIR, rel), os.path.join(source, rel))
        only_launcher = os.path.join(self.tmp, "only-launcher")
        os.makedirs(only_launcher)
        shutil.copyfile(os.path.join(e2e.BUILD_DIR, "launcher.exe"), os.path.join(only_launcher, "launcher.exe"))
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)

        for build, missing in ((only_launcher, "kavrel-check.exe is missing"), (empty, "launcher.exe is missing")):
            with self.subTest(missing=missing):
                out = os.path.join(self.tmp, "out-" + os.path.basename(build))
                status, err, _ = package(out, source, build)
                self.assertEqual(status, 1)
                self.assertIn(missing, err)
                self.assertFalse(os.path.exists(out) and os.listdir(out), "nothing is written")

    def sample_config(self):
        with zipfile.ZipFile(self.zip_path) as z:
            return z.read(self.top + "config/config.json"), set(z.namelist())

    def test_sample_config_follows_the_configuration_rules(self):
        raw, names = self.sample_config()
        self.assertFalse(raw.startswith(b"\xef\xbb\xbf"), "a byte-order mark makes the file invalid JSON")
        config = json.loads(raw.decode("utf-8"))
        self.assertEqual(list(config), ["GameInfo"])
        info = config["GameInfo"]
        # No package_key: a key in the sample would make every package but the publisher's own refused.
        self.assertEqual(set(info), {"game_id", "game_url", "start_path", "background"})
        for field in ("game_id", "game_url", "start_path"):
            self.assertIsInstance(info[field], str)
            self.assertTrue(info[field].strip(), field)
        self.assertRegex(info["game_url"], r"^https?://")
        parts = re.split(r"[\\/]", info["start_path"])
        self.assertNotIn("..", parts)
        self.assertNotRegex(info["start_path"], r"^([\\/]|[A-Za-z]:)")
        # The background names the picture that comes with it.
        self.assertIn(self.top + info["background"].replace("\\", "/"), names)

    def test_launcher_from_the_zip_accepts_the_sample_config(self):
        raw, _ = self.sample_config()
        start_path = json.loads(raw)["GameInfo"]["start_path"]
        install = self.make_install()
        with zipfile.ZipFile(self.zip_path) as z:
            for info in z.infolist():
                target = os.path.join(install.path, *info.filename[len(self.top):].split("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(z.read(info))
        # The game is installed, so the launcher takes the start path and starts it.
        game = install.file("Game", *re.split(r"[\\/]", start_path))
        os.makedirs(os.path.dirname(game), exist_ok=True)
        shutil.copyfile(TEST_GAME, game)
        run = self.start(install, ["--from-package"])
        listing = os.path.join(os.path.dirname(game), "args.txt")
        deadline = time.monotonic() + 60
        while not os.path.exists(listing) and time.monotonic() < deadline and run.running():
            time.sleep(0.1)
        status = run.wait()
        self.assertTrue(os.path.exists(listing), "the game was not started; stderr: %s" % run.stderr)
        self.assertEqual(status, 0, run.stderr)
        # The sample background loaded: no line about an unusable picture.
        self.assertNotIn("下载器背景图片不可用", run.stderr)
        with open(listing, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), ["--from-package"])


if __name__ == "__main__":
    e2e.main()
