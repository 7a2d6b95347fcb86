#!/usr/bin/python3
"""The real dashboard under a service manager's notification protocol, on a real X server.

The test binds a datagram socket of its own and hands it to varnok as $NOTIFY_SOCKET, the way
systemd starts a Type=notify unit with WatchdogSec=: "READY=1" must come once the window is
mapped, "WATCHDOG=1" at half the interval from the window's thread, and none while that thread
cannot run (the process stopped with SIGSTOP), so that a hung dashboard is restarted. Like the
manager, the test believes only messages whose sender (the kernel's credentials, SO_PASSCRED) is
the dashboard's own process; and nothing the dashboard starts may find the socket. A stop after
READY says STOPPING=1 and the barrier, not READY=1 again.

Usage: watchdog_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))
import xvfb_harness as h  # noqa: E402
from xvfb_harness import DashboardCase  # noqa: E402

WATCHDOG_S = 2.0


CREDENTIALS = struct.Struct("iII")  # struct ucred: pid, uid, gid


class NotifySocket:
    """A datagram socket standing in for the service manager; each message kept with its arrival time.

    Only messages from `sender` (a pid, set once the dashboard runs) count; the others are kept in
    `foreign` as (pid, lines)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="varnok-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(self.path)
        self.sender = None
        self.foreign = []

    def receive_any(self, timeout):
        """The next message as (monotonic seconds, sender pid, set of lines), or None after `timeout`."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(CREDENTIALS.size))
        except socket.timeout:
            return None
        pid = next((CREDENTIALS.unpack(d[:CREDENTIALS.size])[0] for level, kind, d in ancillary
                    if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS), None)
        return time.monotonic(), pid, set(data.decode(errors="replace").split("\n")) - {""}

    def receive(self, timeout):
        """The sender's next message as (monotonic seconds, set of lines), or None after `timeout`."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            message = self.receive_any(left)
            if message is None:
                return None
            at, pid, lines = message
            if pid is not None and pid == self.sender:
                return at, lines
            self.foreign.append((pid, lines))
        return None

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

    def start_notified(self, with_settings=True, **extra):
        self.env = dict(self.env, NOTIFY_SOCKET=self.notify.path, **extra)
        env = self.start(with_settings)
        self.notify.sender = self.proc.pid
        return env

    def speak_from_elsewhere(self):
        """What another process on the socket might say (an inherited socket used by a child)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as other:
            other.sendto(b"READY=1\nWATCHDOG=1", self.notify.path)

    def test_ready_after_the_window_maps_then_pings_at_half_the_interval_and_none_while_stopped(self):
        env = self.start_notified(WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        # Another process's READY=1 while the window comes up is not the dashboard's.
        self.speak_from_elsewhere()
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

    def test_a_stop_after_ready_says_stopping_then_the_barrier_and_not_ready_again(self):
        # READY=1 again at the end would cost the stop a wait for room in a full queue, with
        # nothing to tell: the manager has it from the first frame.
        self.start_notified()
        self.assertIsNotNone(self.notify.wait_for("READY=1", 30), "no READY=1" + self.what_happened())
        self.proc.terminate()
        # Read only after the end: the barrier stays unanswered until then, and the end does not
        # wait for it past its budget.
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
        said = []
        while (message := self.notify.receive(0.5)) is not None:
            said.append(message[1])
        self.assertEqual(said, [{"STOPPING=1"}, {"BARRIER=1"}], self.what_happened())

    def test_nothing_the_dashboard_starts_finds_its_socket(self):
        # Both gamma tools write down their environment and, given a notification socket, say
        # READY=1 and WATCHDOG=1 on it, as a program that is a service of its own would.
        shutil.copytree(h.DEMO, self.root, dirs_exist_ok=True)
        for tool in ("NIGHTTONE.exe", "DAYTONE.exe"):
            path = os.path.join(self.root, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nenv > "$0.env.tmp" && mv "$0.env.tmp" "$0.env"\n'
                        '[ -z "$NOTIFY_SOCKET" ] || exec python3 -c "import os, socket; '
                        "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto("
                        "b'READY=1\\nWATCHDOG=1', os.environ['NOTIFY_SOCKET'])\"\n")
            os.chmod(path, 0o755)
        env = self.start_notified(with_settings=False, WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        self.assertIsNotNone(self.notify.wait_for("READY=1", 30), "no READY=1" + self.what_happened())
        window = h.find_window(env, "Varnok115")
        self.assertIsNotNone(window)
        x, y, _, _ = h.window_origin(env, window)
        h.point_at(env, x + 100, y + 300)
        # F1 switches the mode and with it the gamma: one of the tools runs.
        subprocess.run(["xdotool", "key", "F1"], env=env, check=True)
        envs = [os.path.join(self.root, tool + ".env") for tool in ("NIGHTTONE.exe", "DAYTONE.exe")]
        self.assertTrue(h.wait_for(lambda: any(os.path.exists(p) for p in envs), 10),
                        "no tool ran after F1" + self.what_happened())
        for path in filter(os.path.exists, envs):
            with open(path) as f:
                names = {line.split("=", 1)[0] for line in f.read().splitlines()}
            self.assertEqual(names & {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}, set(),
                             os.path.basename(path))
        # Pings still come, and nobody but the dashboard spoke on the socket.
        self.assertIsNotNone(self.notify.wait_for("WATCHDOG=1", 2 * WATCHDOG_S), "no ping" + self.what_happened())
        self.assertEqual(self.notify.foreign, [])

    def test_six_clients_asking_to_save_in_a_loop_leave_the_pings_on_time(self):
        # The service tool's requests, six at a time without pause, from the dashboard's own user:
        # the window's thread must still ping within the interval.
        self.start_notified(WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        self.assertIsNotNone(self.notify.wait_for("READY=1", 30), "no READY=1" + self.what_happened())
        clients = [subprocess.Popen([sys.executable, "-c", ASKER, save_request_address(self.root), "12"],
                                    stdout=subprocess.PIPE, text=True) for _ in range(6)]
        try:
            pings = []
            deadline = time.monotonic() + 12
            while time.monotonic() < deadline:
                at = self.notify.wait_for("WATCHDOG=1", 30)
                self.assertIsNotNone(at, "no ping in 30 s" + self.what_happened())
                pings.append(at)
        finally:
            answered = [int(c.communicate(timeout=60)[0] or 0) for c in clients]
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        print("\nsix looping clients: %d requests answered \"saved\" in 12 s; pings %d, longest gap %.2f s"
              % (sum(answered), len(pings), max(gaps)), file=sys.stderr)
        self.assertGreater(sum(answered), 6, "the requests were answered" + self.what_happened())
        self.assertLess(max(gaps), WATCHDOG_S, "a gap as long as the interval would cost a restart")
        self.assertIsNone(self.proc.poll(), "the dashboard ended" + self.what_happened())

    def test_a_full_notify_socket_holds_neither_the_window_nor_its_stop(self):
        # The manager's queue is shared by all its units and takes only a few datagrams: full, a
        # blocking send would hold the window's thread, and a stop with it.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
            filler.setblocking(False)
            try:
                while True:
                    filler.sendto(b"X=1", self.notify.path)
            except BlockingIOError:
                pass
        env = self.start_notified(WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        self.assertIsNotNone(h.find_window(env, "Varnok115"), self.what_happened())
        # The park-save timer and the pings run; then a stop, which with term_save=1 saves first.
        time.sleep(3 * WATCHDOG_S)
        self.proc.terminate()
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("still running 10 s after SIGTERM" + self.what_happened())
        self.assertEqual(status, 0, self.what_happened())
        self.assertNotIn(b"impuls_speed=0\r\n", self.settings(), "the totals were saved at the stop")


# Asks the dashboard to save, over and over until its time is up; prints how many were saved.
ASKER = r"""
import socket, sys, time
name, seconds = sys.argv[1], float(sys.argv[2])
deadline, saved = time.monotonic() + seconds, 0
while time.monotonic() < deadline:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0" + name)
        saved += s.makefile("rb").readline() == b"saved\n"
    except OSError:
        time.sleep(0.01)
    s.close()
print(saved)
"""


def save_request_address(root):
    """The abstract socket name a dashboard of this drive root answers on (FNV-1a of the real path)."""
    h = 14695981039346656037
    for c in os.path.realpath(root).encode():
        h = ((h ^ c) * 1099511628211) % (1 << 64)
    return "varnok-save-%016x" % h


if __name__ == "__main__":
    h.main(__file__)
