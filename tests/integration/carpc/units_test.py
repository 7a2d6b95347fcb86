#!/usr/bin/python3
"""The package's units as systemd reads them: how long a stop may hold a power-off, and what the
processes they start may not do; and the maintainer script's group, made in the root it installs into.

The stop bounds are measured on a real job engine (a user service manager in a mount namespace of
the test's own, as the dashboard's shutdown test starts it): the dashboard's unit and a login
session's scope, each with processes that ignore SIGTERM, and the kiosk session's bound as the
manager parses it. Needs root for the namespace (skipped otherwise); the hardening check runs
anywhere.

Usage: units_test.py PACKAGING_SYSTEMD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import user_manager  # noqa: E402

UNITS = os.path.abspath(sys.argv[1])
POSTINST = os.path.join(UNITS, "..", "debian", "postinst")
DASHBOARD = "varnok.service"
SESSION = "varnok-session@.service"
SCOPE_DROP_IN = os.path.join("session-.scope.d", "varnok.conf")

# The power-off budget the README states: the dashboard's stop, the kiosk session's around it, and a
# login session's scope after it.
DASHBOARD_STOP_S = 5
SESSION_STOP_S = 10
SCOPE_STOP_S = 5

# Stands in for a dashboard that hangs in its stop: says READY (Type=notify), then ignores SIGTERM.
STUBBORN = ("/usr/bin/python3 -c \"import os, signal, socket, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
            "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'READY=1', os.environ['NOTIFY_SOCKET']); "
            "time.sleep(600)\"")


def read(name):
    with open(os.path.join(UNITS, name)) as f:
        return f.read()


class Hardening(unittest.TestCase):
    def test_no_new_privileges_and_a_locked_personality(self):
        for unit in (DASHBOARD, SESSION):
            with self.subTest(unit):
                result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                                        cwd=UNITS, capture_output=True, text=True)
                lines = {l.split()[1]: l.split()[0] for l in result.stdout.splitlines()
                         if l[:1] in ("✓", "✗") and len(l.split()) > 1}
                for setting in ("NoNewPrivileges=", "LockPersonality="):
                    self.assertEqual(lines.get(setting), "✓", "%s in %s: %s" % (setting, unit, result.stderr))


class StopBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = user_manager.UserManager()

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    def timed_stop(self, unit):
        start = time.monotonic()
        try:
            self.manager.systemctl("stop", unit, timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the stop of %s still waited after 120 s" % unit)
        return time.monotonic() - start

    def test_a_dashboard_that_ignores_sigterm_holds_its_stop_no_longer_than_the_budget(self):
        self.manager.install(DASHBOARD, read(DASHBOARD))
        self.manager.install(DASHBOARD + ".d/test.conf", "[Service]\nExecStart=\nExecStart=%s\n" % STUBBORN)
        started = self.manager.systemctl("start", DASHBOARD)
        self.assertEqual(started.returncode, 0, started.stderr + self.manager.output()[-3000:])
        took = self.timed_stop(DASHBOARD)
        print("\nthe dashboard's unit, its process ignoring SIGTERM: stopped in %.1f s" % took, file=sys.stderr)
        self.assertLessEqual(took, DASHBOARD_STOP_S + 2)

    def test_a_login_session_that_ignores_sigterm_holds_the_power_off_no_longer_than_the_budget(self):
        self.manager.install(SCOPE_DROP_IN, read(SCOPE_DROP_IN))
        scope = subprocess.Popen(["systemd-run", "--user", "--scope", "--unit=session-7", "--",
                                  "sh", "-c", "trap '' TERM; while :; do sleep 1; done"],
                                 env=self.manager.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: scope.poll() is None and (scope.kill(), scope.wait()))
        self.assertTrue(any(self.manager.show("session-7.scope", "ActiveState") == "active" or time.sleep(0.2)
                            for _ in range(100)), "the scope did not start" + self.manager.output()[-3000:])
        took = self.timed_stop("session-7.scope")
        print("\na login session's scope, its processes ignoring SIGTERM: stopped in %.1f s" % took, file=sys.stderr)
        self.assertLessEqual(took, SCOPE_STOP_S + 2)

    def test_the_kiosk_session_outlasts_its_dashboards_stop_within_the_budget(self):
        # Loaded, never started: the system unit read by a manager, for the bound it parses.
        self.manager.install(SESSION, read(SESSION))
        self.manager.install(DASHBOARD, read(DASHBOARD))
        bounds = [seconds(self.manager.show(unit, "TimeoutStopUSec"))
                  for unit in ("varnok-session@probe.service", DASHBOARD)]
        self.assertEqual(bounds, [SESSION_STOP_S, DASHBOARD_STOP_S])
        self.assertGreater(bounds[0], bounds[1], "the session is killed before its dashboard's stop has ended")


class PostinstFallback(unittest.TestCase):
    """Without systemd-sysusers the postinst makes the group itself: in the root it installs into
    ($DPKG_ROOT), whatever the machine that runs it has."""

    def test_the_group_is_looked_up_and_made_under_dpkg_root(self):
        for host_has_group in (True, False):
            with self.subTest(host_has_group=host_has_group), tempfile.TemporaryDirectory() as scratch:
                root, tools = os.path.join(scratch, "root"), os.path.join(scratch, "bin")
                os.makedirs(os.path.join(root, "etc"))
                os.makedirs(tools)
                for name, text in (("group", "root:x:0:\n"), ("gshadow", "root:*::\n"),
                                   ("passwd", "root:x:0:0:root:/root:/bin/sh\n")):
                    with open(os.path.join(root, "etc", name), "w") as f:
                        f.write(text)
                # The tools the fallback may use, and no systemd-sysusers among them; getent answers
                # for the machine the script runs on.
                for tool in ("groupadd", "grep", "cat"):
                    found = shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin")
                    if found:
                        os.symlink(found, os.path.join(tools, tool))
                with open(os.path.join(tools, "getent"), "w") as f:
                    f.write("#!/bin/sh\n[ \"$1 $2\" = \"group varnok\" ] && %s\nexit 2\n"
                            % ("echo varnok:x:998: && exit 0" if host_has_group else "exit 2"))
                os.chmod(os.path.join(tools, "getent"), 0o755)
                for attempt in ("install", "again"):
                    result = subprocess.run(["/bin/sh", POSTINST, "configure"], capture_output=True, text=True,
                                            env={"PATH": tools, "DPKG_ROOT": root})
                    self.assertEqual(result.returncode, 0, attempt + ": " + result.stderr)
                    with open(os.path.join(root, "etc", "group")) as f:
                        groups = [line.split(":")[0] for line in f.read().splitlines()]
                    self.assertEqual(groups.count("varnok"), 1, "%s: %s" % (attempt, groups))


def seconds(timespan):
    """systemd's "1min 30s" or "5s" in seconds."""
    units = {"min": 60, "s": 1, "ms": 0.001}
    total = 0
    for part in timespan.split():
        number = part.rstrip("abcdefghijklmnopqrstuvwxyz")
        total += float(number) * units[part[len(number):]]
    return total


if __name__ == "__main__":
    user_manager.run_in_private_namespace(__file__)
    unittest.main(argv=[sys.argv[0], "-v"])
