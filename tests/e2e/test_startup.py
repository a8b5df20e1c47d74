"""Startup failures reach the user in the error dialog, and the launcher then ends normally."""
import os

import kavrel_e2e as e2e


class StartupDialogTest(e2e.LauncherTestCase):
    def test_missing_configuration_is_reported_with_the_system_error(self):
        # Without the config folder the system reports the path as missing (3); with the folder
        # but no file, the file (2).
        for make_folder, code in ((False, 3), (True, 2)):
            with self.subTest(config_folder=make_folder):
                install = self.make_install()
                if make_folder:
                    os.makedirs(install.file("config"))
                run = self.start(install)
                dialog = run.wait_dialog(icon=True)
                self.assertIsNotNone(dialog, "no message box appeared")
                self.assertEqual(dialog["caption"], "Kavrel游戏下载器 - 下载器启动失败")
                self.assertEqual(dialog["icon"], "error")
                _, message = e2e.run_helper("system_message", str(code))
                self.assertEqual(dialog["text"],
                                 "读取下载器配置失败：" + install.win_path + "\\config/config.json: "
                                 + message + " (os error %d)" % code)
                self.assertEqual(run.wait(), 0)
                # The lock is released after the dialog: the emptied work folder is gone too.
                self.assertFalse(os.path.exists(install.file(".kavrelgame-work")))


if __name__ == "__main__":
    e2e.main()
