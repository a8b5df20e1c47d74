"""The start-up trace that tools/bench reads: with KAVREL_TRACE_STARTUP set, one line per step on
standard error, in milliseconds since the process was created; without it, none."""
import re
import uuid

import kavrel_e2e as e2e
import servers

TRACE_LINE = re.compile(r"^startup: (\S+) (\d+\.\d)$")
# The steps of the main thread, in the order they run.
MAIN_THREAD_ORDER = ["entry", "dll-search", "instance-lock", "recovery", "config", "gdiplus", "window-class",
                     "window-created", "initial-state", "worker-started", "font-family", "texts-measured",
                     "frame-drawn", "frame-presented", "shown"]
# Every step of such a run, each traced once: those above and the background's decoding on a thread of its
# own (the run installs nothing, so its window never shows the installation's stage, "installing-shown").
STEPS = set(MAIN_THREAD_ORDER) | {"background-decoded"}


class StartupTraceTest(e2e.LauncherTestCase):
    def run_to_window(self, env):
        """Standard error of a run that showed its window and was closed (its download fails)."""
        servers.require(self)
        # A package missing on nginx: the download fails at once with its box.
        url = servers.endpoints()["nginx_http"] + "/missing-%s/GameSetup.zip" % uuid.uuid4().hex[:8]
        run = self.start(self.make_install(e2e.game_config(game_url=url)), env=env)
        self.assertIsNotNone(run.wait_window(), "the window did not appear")
        self.assertIsNotNone(run.wait_dialog(press=False))  # the worker's download failure box
        self.assertEqual(run.send("close"), 0)
        self.assertIsNotNone(run.wait_dialog())
        self.assertEqual(run.wait(), 0, run.stderr)
        return run.stderr.splitlines()

    def test_each_step_once_in_order_when_asked_for(self):
        lines = [l for l in self.run_to_window({"KAVREL_TRACE_STARTUP": "1"}) if l.startswith("startup:")]
        parsed = [TRACE_LINE.match(l) for l in lines]
        self.assertTrue(all(parsed), lines)
        steps = [m.group(1) for m in parsed]
        self.assertEqual(sorted(steps), sorted(STEPS), lines)
        self.assertEqual([s for s in steps if s in MAIN_THREAD_ORDER], MAIN_THREAD_ORDER, lines)
        at = {m.group(1): float(m.group(2)) for m in parsed}
        order = [at[s] for s in MAIN_THREAD_ORDER]
        self.assertEqual(order, sorted(order), lines)

    def test_silent_by_default(self):
        lines = self.run_to_window(None)
        self.assertEqual([l for l in lines if l.startswith("startup:")], [])


if __name__ == "__main__":
    e2e.main()
