#!/usr/bin/python3
"""The kiosk session script on a real X server, with a stub in the dashboard's place.

The script runs as xinit would run it: on a fresh Xvfb (-noreset, as the session unit starts
Xorg), with no user service manager reachable, so it supervises the dashboard itself by the
rules of varnok.service. Checked: the screen saver and blanking are off afterwards, a dashboard
that crashes is started again and a clean exit ends the session, a dashboard that keeps crashing
is given up after five starts, and the pointer is hidden when asked to (or a touch screen is
found).

Usage: session_xvfb_test.py XSESSION_SCRIPT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))
import xvfb_harness as h  # noqa: E402

XSESSION = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "packaging/session/xsession"

# The stub dashboard: notes each start (and the display it was given), then behaves as the
# test's plan for that start says: "crash" (killed by SIGSEGV, as a real crash ends) or "exit".
STUB = """#!/bin/sh
echo "start $DISPLAY" >> "$STUB_LOG"
n=$(wc -l < "$STUB_LOG")
what=$(sed -n "${n}p" "$STUB_PLAN")
[ -n "$what" ] || what=$(tail -n 1 "$STUB_PLAN")
[ "$what" = crash ] && kill -SEGV $$
exit 0
"""

# Stands in for unclutter, so the test sees whether the script started it and how.
UNCLUTTER = """#!/bin/sh
echo "$*" >> "$UNCLUTTER_LOG"
"""


# Stands in for the user's service manager as systemctl shows it: answers --user calls, notes
# each, and reports the unit's states from $SYSTEMCTL_STATES one call at a time (the last repeats).
SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
[ "$1" = --user ] || exit 1
case "$2" in
    is-active)
        n=$(grep -c is-active "$SYSTEMCTL_LOG")
        state=$(sed -n "${n}p" "$SYSTEMCTL_STATES")
        [ -n "$state" ] || state=$(tail -n 1 "$SYSTEMCTL_STATES")
        echo "$state"
        [ "$state" = active ] ;;
    *) exit 0 ;;
esac
"""


def xset_q(env):
    return subprocess.run(["xset", "q"], env=env, capture_output=True, text=True, check=True).stdout


def screen_saver(env):
    """(timeout, prefer blanking) as `xset q` prints them."""
    words = xset_q(env).split()
    return words[words.index("timeout:") + 1], words[words.index("blanking:") + 1]


class Session(unittest.TestCase):
    def setUp(self):
        self.x = h.XServer()
        self.addCleanup(self.x.stop)
        self.dir = tempfile.mkdtemp(prefix="varnok-session-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        # The stand-in systemctl sits apart: only the test of the user-manager path puts it first
        # on PATH; the others meet the real one, with no manager to answer it.
        self.manager_dir = os.path.join(self.dir, "manager")
        os.mkdir(self.manager_dir)
        for folder, name, text in ((bin_dir, "varnok-stub", STUB), (bin_dir, "unclutter", UNCLUTTER),
                                   (self.manager_dir, "systemctl", SYSTEMCTL)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(folder, name), 0o755)
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = h.x_env(self.x.display)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update(
            PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            # An empty runtime folder: no user service manager answers there.
            XDG_RUNTIME_DIR=runtime,
            VARNOK_DASHBOARD=os.path.join(bin_dir, "varnok-stub"),
            STUB_LOG=os.path.join(self.dir, "starts"),
            STUB_PLAN=os.path.join(self.dir, "plan"),
            UNCLUTTER_LOG=os.path.join(self.dir, "unclutter"),
            SYSTEMCTL_LOG=os.path.join(self.dir, "systemctl"),
            SYSTEMCTL_STATES=os.path.join(self.dir, "states"),
            VARNOK_HIDE_POINTER="no")

    def run_session(self, plan, timeout=60):
        with open(self.env["STUB_PLAN"], "w") as f:
            f.write("\n".join(plan) + "\n")
        done = subprocess.run([XSESSION], env=self.env, capture_output=True, text=True, timeout=timeout)
        starts = open(self.env["STUB_LOG"]).read().splitlines() if os.path.exists(self.env["STUB_LOG"]) else []
        return done, starts

    def test_screen_stays_on_and_a_crash_is_restarted_until_a_clean_exit(self):
        self.assertEqual(screen_saver(self.env), ("600", "yes"), "the X server's default, before the session")
        done, starts = self.run_session(["crash", "exit"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(starts, ["start " + self.x.display] * 2, "crashed once, then ended cleanly")
        self.assertIn("restarting", done.stderr)
        self.assertEqual(screen_saver(self.env), ("0", "no"), xset_q(self.env))

    def test_a_clean_exit_is_final(self):
        done, starts = self.run_session(["exit"])
        self.assertEqual((done.returncode, len(starts)), (0, 1), done.stderr)

    def test_a_dashboard_that_keeps_crashing_is_given_up_after_five_starts(self):
        done, starts = self.run_session(["crash"])
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(len(starts), 5, done.stderr)
        self.assertIn("5 times within 60 s", done.stderr)

    def test_with_a_user_manager_the_unit_runs_the_dashboard_until_it_stops_for_good(self):
        # A stand-in systemctl: the unit goes through a restart ("activating" between two
        # "active"), then ends cleanly or is given up.
        self.env["PATH"] = self.manager_dir + ":" + self.env["PATH"]
        for final, status in (("inactive", 0), ("failed", 1)):
            with self.subTest(final=final):
                with open(self.env["SYSTEMCTL_STATES"], "w") as f:
                    f.write("active\nactivating\nactive\n%s\n" % final)
                if os.path.exists(self.env["SYSTEMCTL_LOG"]):
                    os.unlink(self.env["SYSTEMCTL_LOG"])
                done, starts = self.run_session(["exit"])
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(starts, [], "the unit runs the dashboard, not the script")
                calls = open(self.env["SYSTEMCTL_LOG"]).read().splitlines()
                self.assertEqual(calls, ["--user show-environment",
                                         "--user import-environment DISPLAY XAUTHORITY",
                                         "--user reset-failed varnok.service",
                                         "--user start varnok.service"]
                                 + ["--user is-active varnok.service"] * 4)
                self.assertEqual(screen_saver(self.env), ("0", "no"))

    def test_pointer_hidden_when_asked(self):
        for hide, started in (("yes", True), ("no", False)):
            with self.subTest(hide=hide):
                self.env["VARNOK_HIDE_POINTER"] = hide
                for log in (self.env["UNCLUTTER_LOG"], self.env["STUB_LOG"]):
                    if os.path.exists(log):
                        os.unlink(log)
                done, _ = self.run_session(["exit"])
                self.assertEqual(done.returncode, 0, done.stderr)
                # unclutter runs in the background: wait for its note when it was started.
                seen = h.wait_for(lambda: os.path.exists(self.env["UNCLUTTER_LOG"]), timeout=5 if started else 0.5)
                self.assertEqual(bool(seen), started)
                if started:
                    self.assertIn("-root", open(self.env["UNCLUTTER_LOG"]).read())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
