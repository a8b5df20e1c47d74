"""A configured background that cannot be loaded is reported on standard error, and the window
shows its built-in picture."""
import kavrel_e2e as e2e


class BackgroundTest(e2e.LauncherTestCase):
    def run_with_background(self, background, prepare=None):
        install = self.make_install(e2e.game_config(background=background))
        if prepare:
            prepare(install)
        run = self.start(install)
        self.assertIsNotNone(run.wait_window(), "the window did not appear")
        self.assertIsNotNone(run.wait_dialog(press=False))  # the worker's download failure box
        self.assertEqual(run.send("close"), 0)
        self.assertIsNotNone(run.wait_dialog())
        self.assertEqual(run.wait(), 0)
        return install, run

    def test_missing_picture_leaves_one_line_on_standard_error(self):
        install, run = self.run_with_background("config/missing.png")
        _, message = e2e.run_helper("system_message", "2")
        lines = [l for l in run.stderr.splitlines() if l.startswith("下载器背景图片不可用")]
        self.assertEqual(lines, ["下载器背景图片不可用：%s\\config/missing.png，%s (os error 2)"
                                 % (install.win_path, message)])

    def test_file_that_is_no_picture_is_reported(self):
        def write_text(install):
            with open(install.file("config", "notes.png"), "w") as f:
                f.write("not a picture")
        install, run = self.run_with_background("config/notes.png", write_text)
        self.assertIn("下载器背景图片不可用：%s\\config/notes.png，" % install.win_path, run.stderr)

    def test_blank_background_means_none(self):
        _, run = self.run_with_background("  ")
        self.assertNotIn("下载器背景图片不可用", run.stderr)


if __name__ == "__main__":
    e2e.main()
