#!/usr/bin/python3
"""The kiosk session on a real X server, with a stub in the dashboard's place.

The session script runs as xinit would run it: on a fresh Xvfb (-noreset, as the session unit
starts Xorg), with no user service manager reachable, so it supervises the dashboard itself by the
rules of varnok.service. Checked: the screen saver and blanking are off afterwards, a dashboard
that crashes is started again and a clean exit ends the session, a dashboard that keeps crashing
is given up after five starts, and the pointer is hidden when asked to (or a touch screen is
found). With a stand-in user manager: a query it does not answer is asked again, and a stop
stops the unit before the script ends.

The session's main process (`session`, the unit's ExecStart) runs with Xvfb as its X server:
only a client with the session's cookie gets in, a stop reaches the dashboard while its display
still lives and ends the session with status 0, and a session that gave its dashboard up ends
with a failure.

Usage: session_xvfb_test.py XSESSION_SCRIPT   (the main process `session` sits beside it)
"""
import os
import select
import shutil
import subprocess
import sys
import signal
import stat
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))
import xvfb_harness as h  # noqa: E402

XSESSION = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "packaging/session/xsession"
SESSION = os.path.join(os.path.dirname(XSESSION), "session")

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
# each, and reports the unit's states from $SYSTEMCTL_STATES one call at a time (the last repeats);
# "unanswered" is a query that gets no answer (as while the manager re-executes).
SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
[ "$1" = --user ] || exit 1
case "$2" in
    is-active)
        n=$(grep -c is-active "$SYSTEMCTL_LOG")
        state=$(sed -n "${n}p" "$SYSTEMCTL_STATES")
        [ -n "$state" ] || state=$(tail -n 1 "$SYSTEMCTL_STATES")
        if [ "$state" = unanswered ]; then
            echo "Failed to connect to bus: Connection refused" >&2
            exit 1
        fi
        echo "$state"
        [ "$state" = active ] ;;
    *) exit 0 ;;
esac
"""

# The dashboard in the session's main-process tests: notes whether a client without the
# session's cookie is let in and whether one with it is, then runs ("run") or crashes ("crash").
# On a termination signal it notes whether its display still answers, as a saving dashboard needs.
SESSION_STUB = """#!/bin/sh
echo start >> "$STUB_LOG"
if XAUTHORITY=/dev/null xset q >/dev/null 2>&1; then echo "admitted without cookie" >> "$STUB_LOG"; fi
if xset q >/dev/null 2>&1; then echo "admitted with cookie" >> "$STUB_LOG"; fi
trap 'if xset q >/dev/null 2>&1; then echo "stopped, display alive" >> "$STUB_LOG"; else echo "stopped, display gone" >> "$STUB_LOG"; fi; exit 0' TERM HUP
echo running >> "$STUB_LOG"
[ "$STUB_PLAN" = crash ] && kill -SEGV $$
while :; do sleep 0.1; done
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
        """Runs the script to its end, and then until everything it started has ended too."""
        with open(self.env["STUB_PLAN"], "w") as f:
            f.write("\n".join(plan) + "\n")
        # Every process the script starts inherits the writing end of this pipe, whatever it does
        # with its output; the reading end sees the end of the file once the last of them has
        # ended. So what the script started in the background (the pointer hider among it) has
        # left its note by then, and what has left none was never started.
        ended, alive = os.pipe()
        try:
            done = subprocess.run([XSESSION], env=self.env, capture_output=True, text=True, timeout=timeout,
                                  pass_fds=(alive,))
        finally:
            os.close(alive)
        try:
            readable, _, _ = select.select([ended], [], [], 20)
            self.assertTrue(readable and os.read(ended, 1) == b"",
                            "something the session started in the background is still running")
        finally:
            os.close(ended)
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
        # A restart is announced only when one follows: four of them.
        self.assertEqual(done.stderr.count("restarting in 2 s"), 4, done.stderr)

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
                self.assertEqual(calls, ["--user import-environment DISPLAY XAUTHORITY",
                                         "--user reset-failed varnok.service",
                                         "--user start varnok.service"]
                                 + ["--user is-active varnok.service"] * 4)
                self.assertEqual(screen_saver(self.env), ("0", "no"))

    def test_a_query_the_user_manager_does_not_answer_is_asked_again(self):
        # A re-executing manager (or a bus time-out) between two answers must not end the kiosk.
        self.env["PATH"] = self.manager_dir + ":" + self.env["PATH"]
        with open(self.env["SYSTEMCTL_STATES"], "w") as f:
            f.write("active\nunanswered\nunanswered\nactive\ninactive\n")
        done, _ = self.run_session(["exit"])
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = open(self.env["SYSTEMCTL_LOG"]).read().splitlines()
        self.assertEqual(calls.count("--user is-active varnok.service"), 5, calls)

    def test_a_stop_stops_the_dashboards_unit_before_the_script_ends(self):
        self.env["PATH"] = self.manager_dir + ":" + self.env["PATH"]
        with open(self.env["SYSTEMCTL_STATES"], "w") as f:
            f.write("active\n")
        script = subprocess.Popen([XSESSION], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: script.poll() is None and script.kill())
        log = self.env["SYSTEMCTL_LOG"]
        self.assertTrue(h.wait_for(lambda: os.path.exists(log) and "is-active" in open(log).read(), 20))
        script.send_signal(signal.SIGTERM)
        _, err = script.communicate(timeout=20)
        self.assertEqual(script.returncode, 0, err)
        self.assertEqual(open(log).read().splitlines()[-1], "--user stop varnok.service")

    def test_pointer_hidden_when_asked(self):
        for hide, started in (("yes", True), ("no", False)):
            with self.subTest(hide=hide):
                self.env["VARNOK_HIDE_POINTER"] = hide
                for log in (self.env["UNCLUTTER_LOG"], self.env["STUB_LOG"]):
                    if os.path.exists(log):
                        os.unlink(log)
                done, _ = self.run_session(["exit"])
                self.assertEqual(done.returncode, 0, done.stderr)
                # unclutter runs in the background; run_session waited for it to end, however late
                # it was started.
                self.assertEqual(os.path.exists(self.env["UNCLUTTER_LOG"]), started)
                if started:
                    self.assertIn("-root", open(self.env["UNCLUTTER_LOG"]).read())


def processes():
    """(pid, command line as a list of bytes) of every process that is still there when read."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                yield pid, f.read().split(b"\0")
        except OSError:
            pass


def free_display():
    """A display number no X server here uses now (by its lock file and socket)."""
    for number in range(200 + os.getpid() % 300, 1000):
        if not os.path.exists("/tmp/.X%d-lock" % number) and not os.path.exists("/tmp/.X11-unix/X%d" % number):
            return ":%d" % number
    raise RuntimeError("no free display number")


class MainProcess(unittest.TestCase):
    """The unit's main process with Xvfb for the X server and no user manager (the fallback)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnok-session-main-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        stub = os.path.join(self.dir, "varnok-stub")
        with open(stub, "w") as f:
            f.write(SESSION_STUB)
        os.chmod(stub, 0o755)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.log = os.path.join(self.dir, "stub-log")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, VARNOK_XSESSION=XSESSION,
                        VARNOK_DASHBOARD=stub, VARNOK_HIDE_POINTER="no", STUB_LOG=self.log, STUB_PLAN="run")
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"):
            self.env.pop(name, None)

    def start(self, stdin=subprocess.DEVNULL):
        self.display = free_display()
        proc = subprocess.Popen([SESSION, "/usr/bin/Xvfb", self.display, "-nolisten", "tcp", "-noreset"],
                                env=self.env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)

        def end():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(end)
        return proc

    def noted(self):
        return open(self.log).read().splitlines() if os.path.exists(self.log) else []

    def test_only_a_client_with_the_sessions_cookie_reaches_the_display(self):
        session = self.start()
        self.assertTrue(h.wait_for(lambda: "running" in self.noted(), 30), self.noted())
        self.assertNotIn("admitted without cookie", self.noted(), "any local account could read the screen")
        self.assertIn("admitted with cookie", self.noted())
        # The cookie: a file only the driver can read, in a folder only the driver can enter.
        cookie = os.path.join(self.runtime, "varnok-session", "Xauthority")
        for path in (cookie, os.path.dirname(cookie)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o077, 0, path)
        outsider = subprocess.run(["xset", "-display", self.display, "q"], capture_output=True, text=True,
                                  env=dict(self.env, XAUTHORITY="/dev/null"))
        self.assertNotEqual(outsider.returncode, 0, outsider.stdout)
        session.send_signal(signal.SIGTERM)
        session.communicate(timeout=30)

    def test_the_x_server_gets_the_sessions_terminal_as_its_input(self):
        # Debian's X server wrapper admits a console user only when its standard input is a
        # virtual terminal: the session's (TTYPath=) must reach it, not /dev/null. A file stands
        # in for the terminal here.
        terminal = os.path.join(self.dir, "terminal")
        open(terminal, "w").close()
        with open(terminal) as stdin:
            session = self.start(stdin=stdin)
        self.assertTrue(h.wait_for(lambda: "running" in self.noted(), 30), self.noted())
        servers = [p for p, command in processes() if command[:2] == [b"/usr/bin/Xvfb", self.display.encode()]]
        self.assertEqual(len(servers), 1, servers)
        self.assertEqual(os.readlink("/proc/%s/fd/0" % servers[0]), terminal)
        session.send_signal(signal.SIGTERM)
        session.communicate(timeout=30)

    def test_a_stop_reaches_the_dashboard_while_its_display_lives_and_ends_the_session_cleanly(self):
        session = self.start()
        self.assertTrue(h.wait_for(lambda: "running" in self.noted(), 30), self.noted())
        session.send_signal(signal.SIGTERM)
        out, _ = session.communicate(timeout=30)
        self.assertEqual(session.returncode, 0, out)
        self.assertEqual(self.noted()[-1], "stopped, display alive", out)

    def test_a_session_that_gave_its_dashboard_up_ends_with_a_failure(self):
        self.env["STUB_PLAN"] = "crash"
        session = self.start()
        out, _ = session.communicate(timeout=60)
        self.assertEqual(self.noted().count("start"), 5, out)
        self.assertEqual(session.returncode, 1, out)

    def test_without_a_runtime_folder_the_private_folder_goes_with_the_session(self):
        # No runtime folder (no pam_systemd): the cookie lives in a private folder under $TMPDIR,
        # which each end of the session removes, a stop as much as a session that gave up.
        for plan in ("run", "crash"):
            with self.subTest(plan):
                tmp = os.path.join(self.dir, "tmp-" + plan)
                os.mkdir(tmp)
                self.env.pop("XDG_RUNTIME_DIR", None)
                self.env.update(TMPDIR=tmp, STUB_PLAN=plan)
                session = self.start()
                if plan == "run":
                    self.assertTrue(h.wait_for(lambda: "running" in self.noted(), 30), self.noted())
                    self.assertEqual(len(os.listdir(tmp)), 1, "the private folder while the session runs")
                    session.send_signal(signal.SIGTERM)
                out, _ = session.communicate(timeout=60)
                self.assertEqual(os.listdir(tmp), [], out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
