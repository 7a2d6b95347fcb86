#!/usr/bin/python3
"""The real dashboard under a service manager's notification protocol, on a real X server.

The test binds a datagram socket of its own and hands it to varnok as $NOTIFY_SOCKET, the way
systemd starts a Type=notify unit with WatchdogSec=: "READY=1" must come once the window is
mapped, "WATCHDOG=1" at half the interval from the window's thread, and none while that thread
cannot run (the process stopped with SIGSTOP), so that a hung dashboard is restarted.

Usage: watchdog_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))
import xvfb_harness as h  # noqa: E402
from xvfb_harness import DashboardCase  # noqa: E402

WATCHDOG_S = 2.0


class NotifySocket:
    """A datagram socket standing in for the service manager; each message kept with its arrival time."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="varnok-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout):
        """The next message as (monotonic seconds, set of lines), or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        return time.monotonic(), set(data.decode().split("\n")) - {""}

    def wait_for(self, line, timeout):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            message = self.receive(left)
            if message and line in message[1]:
                return message[0]
        return None

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.folder)


def map_state(env, window_name):
    found = subprocess.run(["xdotool", "search", "--name", "^" + window_name + "$"], env=env,
                           capture_output=True, text=True).stdout.split()
    if not found:
        return None
    info = subprocess.run(["xwininfo", "-id", found[0]], env=env, capture_output=True, text=True).stdout
    return next((l.split(":", 1)[1].strip() for l in info.splitlines() if "Map State:" in l), None)


class Watchdog(DashboardCase):
    def setUp(self):
        super().setUp()
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)

    def start_notified(self, **extra):
        self.env = dict(self.env, NOTIFY_SOCKET=self.notify.path, **extra)
        return self.start()

    def test_ready_after_the_window_maps_then_pings_at_half_the_interval_and_none_while_stopped(self):
        env = self.start_notified(WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        ready = self.notify.wait_for("READY=1", 30)
        self.assertIsNotNone(ready, "no READY=1" + self.what_happened())
        # Mapping is never undone while the dashboard runs: mapped now means mapped before READY.
        self.assertEqual(map_state(env, "Varnok115"), "IsViewable", "READY=1 before the window mapped")

        pings = []
        while len(pings) < 6:
            at = self.notify.wait_for("WATCHDOG=1", 2 * WATCHDOG_S)
            self.assertIsNotNone(at, "pings stopped after %d" % len(pings) + self.what_happened())
            pings.append(at)
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        self.assertAlmostEqual(statistics.median(gaps), WATCHDOG_S / 2, delta=0.2, msg=str(gaps))
        self.assertLess(max(gaps), WATCHDOG_S, "a gap as long as the interval would cost a restart")

        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            # Stopped: whatever was already queued is drained, then a whole interval stays silent.
            self.assertTrue(h.wait_for(lambda: open("/proc/%d/stat" % self.proc.pid).read()
                                       .rsplit(")", 1)[1].split()[0] == "T", timeout=5))
            while self.notify.receive(0.05):
                pass
            self.assertIsNone(self.notify.receive(1.5 * WATCHDOG_S), "a ping while stopped")
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)
        self.assertIsNotNone(self.notify.wait_for("WATCHDOG=1", 2 * WATCHDOG_S), "no ping after SIGCONT")
        self.assertIsNone(self.proc.poll(), "the dashboard ended" + self.what_happened())

    def test_ready_but_no_pings_without_a_watchdog_for_this_process(self):
        # No WATCHDOG_USEC at all, and one meant for another process (a parent's, inherited).
        for extra in ({}, {"WATCHDOG_USEC": "200000", "WATCHDOG_PID": str(os.getpid())}):
            with self.subTest(**extra):
                self.start_notified(**extra)
                self.assertIsNotNone(self.notify.wait_for("READY=1", 30), "no READY=1" + self.what_happened())
                self.assertIsNone(self.notify.wait_for("WATCHDOG=1", 1.0), "a ping nobody asked for")
                self.proc.terminate()
                self.assertEqual(self.proc.wait(timeout=10), 0)
                self.env.pop("WATCHDOG_USEC", None)
                self.env.pop("WATCHDOG_PID", None)
                self.log.close()


if __name__ == "__main__":
    h.main(__file__)
