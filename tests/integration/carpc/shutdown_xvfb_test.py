#!/usr/bin/python3
"""The ends of the real dashboard under its real unit, in a real user service manager, on Xvfb.

The package's varnok.service runs the dashboard built here (a drop-in changes its ExecStart and
gives it the drive root and the display) in a `systemd --user` of the test's own. Checked:

- the X server going away under the dashboard (as at a power-off, where X goes first) saves the
  totals when term_save=1 and nothing when it is 0, and the unit ends without a restart;
- a stop while a box is up (the exit picture met a removed VARNOK.ini, which is then put back)
  ends the dashboard long before the unit's stop time-out, saving what term_save asks;
- with no VARNOK.ini, closing the one box ends the unit for good: no restart, no second box;
- the session script, stopped as at a power-off, stops the unit and ends only once the dashboard
  has saved, on a display that was still there.

Usage: shutdown_xvfb_test.py VARNOK_BINARY DEMO_DIR VARNOK_SERVICE_UNIT XSESSION_SCRIPT
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dashboard"))
sys.path.insert(0, HERE)
import user_manager  # noqa: E402

user_manager.run_in_private_namespace(__file__)

import xvfb_harness as h  # noqa: E402

VARNOK = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build/release/varnok"
DEMO = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "demo"
UNIT = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "packaging/systemd/varnok.service"
XSESSION = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else "packaging/session/xsession"
SERVICE = "varnok.service"
TOTALS = ("dist", "rashod", "tim", "impuls_speed")
# Longer than any bound below, so a stop that needs the time-out shows as a failed bound, not a kill.
STOP_TIMEOUT_S = 120


def totals(path):
    with open(path, "rb") as f:
        lines = f.read().decode("ascii").splitlines()
    values = dict(line.split("=", 1) for line in lines if "=" in line)
    return {k: float(values[k]) for k in TOTALS}


class DashboardUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = user_manager.UserManager()
        with open(UNIT) as f:
            cls.manager.install(SERVICE, f.read())

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    def setUp(self):
        self.manager.systemctl("stop", SERVICE)
        self.manager.systemctl("reset-failed", SERVICE)

    def fresh(self):
        """A new X server and an empty drive root, for one case."""
        self.manager.systemctl("stop", SERVICE)
        self.manager.systemctl("reset-failed", SERVICE)
        self.x = h.XServer()
        x = self.x
        self.addCleanup(lambda: x.proc.poll() is None and x.stop())
        self.root = tempfile.mkdtemp(prefix="varnok-unit-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = h.x_env(self.x.display)

    def settings(self):
        return os.path.join(self.root, "VARNOK.ini")

    def use(self, term_save=None, with_settings=True):
        """The demo drive root (port=sim), with term_save as given; the unit runs the dashboard in it."""
        if with_settings:
            shutil.copytree(DEMO, self.root, dirs_exist_ok=True)
            if term_save is not None:
                with open(self.settings(), "rb") as f:
                    text = f.read().replace(b"term_save=1", b"term_save=%d" % term_save)
                with open(self.settings(), "wb") as f:
                    f.write(text)
        # No journal here: the dashboard's output goes to a file of the test's.
        self.output = self.root + ".log"
        self.addCleanup(lambda: os.path.exists(self.output) and os.unlink(self.output))
        self.manager.install(SERVICE + ".d/test.conf", "\n".join([
            "[Service]", "ExecStart=", "ExecStart=" + VARNOK,
            "Environment=VARNOK_ROOT=%s DISPLAY=%s LC_NUMERIC=C.UTF-8" % (self.root, self.x.display),
            "StandardOutput=append:" + self.output, "StandardError=append:" + self.output,
            "TimeoutStopSec=%d" % STOP_TIMEOUT_S, ""]))

    def dashboard_output(self):
        if not os.path.exists(self.output):
            return ""
        with open(self.output, errors="replace") as f:
            return f.read()

    def what_happened(self):
        status = self.manager.systemctl("status", "--no-pager", "-n", "0", SERVICE).stdout
        return ("\n" + status + "\nthe manager's log:\n" + self.manager.output()[-4000:] +
                "\nthe dashboard's output:\n" + self.dashboard_output()[-4000:])

    def start(self):
        started = self.manager.systemctl("start", SERVICE)
        self.assertEqual(started.returncode, 0, started.stderr + self.what_happened())
        window = h.find_window(self.env, "Varnok115")
        self.assertIsNotNone(window, "no dashboard window" + self.what_happened())
        return window

    def wait_until_driven(self):
        """Until the simulated drive has reached the totals (the park save is off: nothing is written)."""
        self.assertTrue(h.wait_for(lambda: self.manager.show(SERVICE, "ActiveState") == "active", 30))
        time.sleep(6)

    def ended_for_good(self):
        """The unit ended, was not restarted and stays down past its restart delay (RestartSec=2)."""
        self.assertTrue(h.wait_for(lambda: self.manager.show(SERVICE, "ActiveState") in ("inactive", "failed"), 60),
                        self.what_happened())
        time.sleep(3)
        state = {p: self.manager.show(SERVICE, p) for p in ("ActiveState", "Result", "NRestarts", "ExecMainStatus")}
        self.assertEqual(state, {"ActiveState": "inactive", "Result": "success", "NRestarts": "0",
                                 "ExecMainStatus": "0"}, self.what_happened())

    def test_the_x_server_going_away_saves_as_term_save_asks_and_the_unit_is_not_restarted(self):
        # At a power-off X and the dashboard are stopped by two managers that do not wait for
        # each other: X first, or both at once (the SIGTERM then meets a display going away).
        for term_save, also_signalled in ((1, False), (0, False), (1, True), (1, True)):
            with self.subTest(term_save=term_save, signalled_at_once=also_signalled):
                self.fresh()
                self.use(term_save)
                before = totals(self.settings())
                self.start()
                self.wait_until_driven()
                dashboard = int(self.manager.show(SERVICE, "MainPID"))
                self.x.proc.terminate()
                if also_signalled:
                    os.kill(dashboard, signal.SIGTERM)
                self.x.proc.wait(timeout=10)
                self.ended_for_good()
                after = totals(self.settings())
                if term_save:
                    self.assertGreater(after["rashod"], before["rashod"], self.what_happened())
                    self.assertGreater(after["tim"], before["tim"])
                else:
                    self.assertEqual(after, before, "saved without term_save")
                if not also_signalled:
                    self.assertIn("the display is gone", self.dashboard_output())

    def test_a_stop_while_a_box_is_up_ends_the_dashboard_saving_what_term_save_asks(self):
        for term_save in (1, 0):
            with self.subTest(term_save=term_save):
                self.fresh()
                self.use(term_save)
                window = self.start()
                self.wait_until_driven()
                with open(self.settings(), "rb") as f:
                    kept = f.read()
                os.unlink(self.settings())
                try:
                    x, y, _, _ = h.window_origin(self.env, window)
                except subprocess.CalledProcessError:
                    self.fail("the dashboard window went away" + self.what_happened())
                h.hold(self.env, x + 760, y + 544)  # the exit picture: its save finds no file
                self.assertIsNotNone(h.find_window(self.env, "Ошибка"), "the missing-file box" + self.what_happened())
                with open(self.settings(), "wb") as f:
                    f.write(kept)
                before = totals(self.settings())
                # The stop returns once the process has ended: bounded far below the unit's time-out.
                stopped = self.manager.systemctl("stop", SERVICE, timeout=30)
                self.assertEqual(stopped.returncode, 0, stopped.stderr)
                self.assertEqual(self.manager.show(SERVICE, "ExecMainStatus"), "0", self.what_happened())
                after = totals(self.settings())
                if term_save:
                    self.assertGreater(after["rashod"], before["rashod"], self.what_happened())
                else:
                    self.assertEqual(after, before)
                self.manager.systemctl("stop", SERVICE)

    def test_closing_the_one_missing_file_box_ends_the_unit_for_good(self):
        self.fresh()
        self.use(with_settings=False)
        # The start waits for READY, which a dashboard with a box up has not sent.
        starting = subprocess.Popen(["systemctl", "--user", "start", SERVICE], env=self.manager.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: starting.poll() is None and starting.kill())
        box = h.find_window(self.env, "Ошибка", timeout=60)
        self.assertIsNotNone(box, "the missing-file box" + self.what_happened())
        h.close_window(self.env["DISPLAY"], box)
        starting.wait(timeout=60)
        self.ended_for_good()
        self.assertIsNone(h.find_window(self.env, "Ошибка", timeout=0.5), "a second box")
        self.assertFalse(os.path.exists(self.settings()))

    def test_the_session_script_stopped_stops_the_dashboard_first_and_it_saves(self):
        self.fresh()
        self.use(term_save=1)
        before = totals(self.settings())
        # The script as xinit runs it in the session, with the test's user manager to talk to.
        env = dict(self.manager.env, DISPLAY=self.x.display, VARNOK_HIDE_POINTER="no")
        script = subprocess.Popen([XSESSION], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: script.poll() is None and script.kill())
        self.assertIsNotNone(h.find_window(self.env, "Varnok115", timeout=60), "no dashboard" + self.what_happened())
        self.wait_until_driven()
        script.send_signal(signal.SIGTERM)
        out, _ = script.communicate(timeout=60)
        self.assertEqual(script.returncode, 0, out)
        # Ended with the script, not after it, and on a display that was still there.
        self.assertEqual(self.manager.show(SERVICE, "ActiveState"), "inactive", self.what_happened())
        self.assertNotIn("the display is gone", self.dashboard_output())
        self.assertGreater(totals(self.settings())["rashod"], before["rashod"], self.what_happened())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
