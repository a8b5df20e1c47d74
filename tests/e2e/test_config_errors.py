"""Every kind of fault in config/config.json, as the player sees it: the startup dialog of the real
launcher.exe, then a normal end."""
import concurrent.futures
import os

import kavrel_e2e as e2e

CAPTION = "Kavrel游戏下载器 - 下载器启动失败"
GOOD = '["a",null,"u","i"]'

# (name, file bytes, expected text after the path: read failures start with ": ", parse
# failures with "，" and the reader's description; None: a check message without the path)
CASES = [
    ("not utf-8", b'{"GameInfo": "\xff"}', ": stream did not contain valid UTF-8"),
    ("utf-16 with bom", '{"GameInfo": {}}'.encode("utf-16"), ": stream did not contain valid UTF-8"),
    ("utf-8 bom", b"\xef\xbb\xbf" + ('{"GameInfo":%s}' % GOOD).encode(), "，expected value at line 1 column 1"),
    ("empty file", b"", "，EOF while parsing a value at line 1 column 0"),
    ("cut short", b'{"GameInfo":{"start_path":"a', "，EOF while parsing a string at line 1 column 28"),
    ("no GameInfo", b"{}", "，missing field `GameInfo` at line 1 column 2"),
    ("no start_path", b'{"GameInfo":{"game_url":"u","game_id":"i"}}',
     "，missing field `start_path` at line 1 column 42"),
    ("GameInfo twice", ('{"GameInfo":%s,"GameInfo":%s}' % (GOOD, GOOD)).encode(),
     "，duplicate field `GameInfo` at line 1 column 41"),
    ("start_path a number", b'{"GameInfo":{"start_path":5,"game_url":"u","game_id":"i"}}',
     "，invalid type: integer `5`, expected a string at line 1 column 27"),
    ("array too short", b'{"GameInfo":["a"]}',
     "，invalid length 1, expected struct GameInfo with 4 elements at line 1 column 17"),
    ("array too long", b'{"GameInfo":["a",null,"u","i","z"]}', "，trailing characters at line 1 column 31"),
    ("text after the document", ('{"GameInfo":%s} x' % GOOD).encode(), "，trailing characters at line 1 column 33"),
    ("nested too deep", b'{"x":' + b"[" * 200, "，recursion limit exceeded at line 1 column 133"),
    ("all required empty", b'{"GameInfo":{"start_path":"","game_url":"","game_id":""}}',
     None, "下载器配置缺少 GameInfo.start_path"),
    ("game_url white space", '{"GameInfo":{"start_path":"a","game_url":" \u3000\\t","game_id":"i"}}'.encode(),
     None, "下载器配置缺少 GameInfo.game_url"),
    ("game_id three spaces", b'{"GameInfo":{"start_path":"a","game_url":"u","game_id":"   "}}',
     None, "下载器配置缺少 GameInfo.game_id"),
]


class ConfigErrorDialogTest(e2e.LauncherTestCase):
    def run_case(self, content):
        return self.run_case_in(self.make_install(content))

    def run_case_in(self, install):
        run = self.start(install)
        dialog = run.wait_dialog()
        status = run.wait()
        return install, dialog, status

    def test_each_fault_is_shown_in_the_startup_dialog(self):
        # Each case has its own install folder, so they run side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = [(case, pool.submit(self.run_case, case[1])) for case in CASES]
            for case, future in futures:
                name, expected = case[0], case[2]
                install, dialog, status = future.result()
                with self.subTest(case=name):
                    self.assertIsNotNone(dialog, "no message box")
                    self.assertEqual(dialog["caption"], CAPTION)
                    config_file = install.win_path + "\\config/config.json"
                    if expected is None:
                        self.assertEqual(dialog["text"], case[3])
                    elif expected.startswith(": "):
                        self.assertEqual(dialog["text"], "读取下载器配置失败：" + config_file + expected)
                    else:
                        self.assertEqual(dialog["text"], "解析下载器配置失败：" + config_file + expected)
                    self.assertEqual(status, 0)
                    self.assertFalse(os.path.exists(install.file(".kavrelgame-work", ".instance.lock")))

    def test_a_huge_file_is_refused_before_it_is_read(self):
        # 3 GiB, sparse: read whole it would not fit the launcher's address space.
        install = self.make_install(GOOD)
        with open(install.file("config", "config.json"), "r+b") as f:
            f.truncate(3 << 30)
        _, dialog, status = self.run_case_in(install)
        self.assertIsNotNone(dialog, "no message box")
        self.assertEqual(dialog["caption"], CAPTION)
        self.assertEqual(dialog["text"], "读取下载器配置失败：%s\\config/config.json: 文件过大：%d 字节，上限 1048576 字节"
                         % (install.win_path, 3 << 30))
        self.assertEqual(status, 0)


if __name__ == "__main__":
    e2e.main()
