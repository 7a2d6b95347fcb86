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
  has saved, on a display that was still there;
- a stop whose notification socket is read late or never (its queue with room, so the barrier
  goes in and is never answered; full; full and read one message every 0.9 s) still ends within
  the package unit's stop time-out: inactive, status 0, saved, not killed and failed.

Usage: shutdown_xvfb_test.py VARNOK_BINARY DEMO_DIR VARNOK_SERVICE_UNIT XSESSION_SCRIPT
"""
import array
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


def unit_setting(path, name):
    """The value of `name=` in a unit file (the last one given), or None."""
    value = None
    with open(path) as f:
        for line in f:
            if line.startswith(name + "="):
                value = line.split("=", 1)[1].strip()
    return value


def fill(path):
    """Fills the queue of the datagram socket bound at `path` until it takes no more."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"X=1", path)
        except BlockingIOError:
            pass


class SlowReader:
    """A datagram socket bound at `path` that nobody reads until read_every(seconds) starts a reader
    taking one message per period; a barrier's pipe end it takes is kept open, never answered."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.kept = []
        self.done = threading.Event()
        self.reader = None

    def read_every(self, seconds):
        def read():
            while not self.done.wait(seconds):
                try:
                    _, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16 * 4), socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                for level, kind, data in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        self.kept += array.array("i", data[:len(data) - len(data) % 4])
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def close(self):
        self.done.set()
        if self.reader:
            self.reader.join()
        for fd in self.kept:
            os.close(fd)
        self.sock.close()
        os.unlink(self.path)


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

    def test_a_stop_whose_notify_socket_is_read_late_or_never_ends_within_the_units_stop_timeout(self):
        # The manager reads its own socket before it looks at any timer, so its socket is slow
        # only while the manager does not run at all, and then its stop time-out waits too. Here
        # the socket is the test's, read as slowly as the case says; the stop time-out is the
        # package unit's, kept by the real manager: a transient unit of the dashboard, which is not
        # Type=notify, so the manager leaves NOTIFY_SOCKET as given.
        stop_timeout = unit_setting(UNIT, "TimeoutStopSec")
        self.assertIsNotNone(stop_timeout, "no TimeoutStopSec in " + UNIT)
        cases = (
            ("never read, room in its queue: the barrier is never answered", False, None),
            ("never read, its queue full", True, None),
            ("its full queue read one message every 0.9 s, the barrier never answered", True, 0.9),
        )
        for n, (what, full, every) in enumerate(cases):
            with self.subTest(what):
                self.fresh()
                shutil.copytree(DEMO, self.root, dirs_exist_ok=True)
                before = totals(self.settings())
                sink = SlowReader(self.root + ".notify")
                self.addCleanup(sink.close)
                output = self.root + ".log"
                self.addCleanup(lambda: os.path.exists(output) and os.unlink(output))
                unit = "varnok-slow-notify-%d.service" % n
                # --wait: the manager keeps the unit until its end is told, in the manager's words.
                run = subprocess.Popen(
                    ["systemd-run", "--user", "--wait", "--unit", unit, "-p", "TimeoutStopSec=" + stop_timeout,
                     "-p", "StandardOutput=append:" + output, "-p", "StandardError=append:" + output,
                     "--setenv=NOTIFY_SOCKET=" + sink.path, "--setenv=VARNOK_ROOT=" + self.root,
                     "--setenv=DISPLAY=" + self.x.display, "--setenv=LC_NUMERIC=C.UTF-8", VARNOK],
                    env=self.manager.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.addCleanup(lambda: run.poll() is None and run.kill())
                self.assertIsNotNone(h.find_window(self.env, "Varnok115"),
                                     "no dashboard window" + self.unit_output(output))
                time.sleep(6)  # the simulated drive counts on, so the stop's save shows in the file
                if full:
                    fill(sink.path)
                if every:
                    sink.read_every(every)
                stopped = self.manager.systemctl("stop", unit, timeout=60)
                self.assertEqual(stopped.returncode, 0, stopped.stderr)
                told, _ = run.communicate(timeout=60)
                self.assertIn("Finished with result: success", told, told + self.unit_output(output))
                self.assertIn("code=exited/status=0", told, told)
                self.assertGreater(totals(self.settings())["rashod"], before["rashod"], "the stop's save")

    def unit_output(self, output):
        with open(output, errors="replace") if os.path.exists(output) else open(os.devnull) as f:
            return ("\nthe dashboard's output:\n" + f.read()[-4000:] +
                    "\nthe manager's log:\n" + self.manager.output()[-4000:])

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
