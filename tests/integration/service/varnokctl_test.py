#!/usr/bin/python3
"""The service tool varnokctl on scratch drive roots: every command as a technician runs it (the real
binary, real files, a real pseudo-terminal as the serial port), its refusals, and the dashboard
binary ignoring every argument.

Usage: varnokctl_test.py VARNOKCTL VARNOK DEMO_DIR [unittest names...]
The record-and-replay case (RecordReplay) runs a real-time drive twice; its length comes from
VARNOK_RECORD_SECONDS (default 20).
"""
import csv
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

VARNOKCTL = os.path.abspath(sys.argv[1])
VARNOK = os.path.abspath(sys.argv[2])
DEMO = os.path.abspath(sys.argv[3])

LOCALE_VARIABLES = ("LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG", "LANGUAGE")


def environment(root, lang="C.UTF-8", **extra):
    env = {k: v for k, v in os.environ.items() if k not in LOCALE_VARIABLES}
    env["LANG"] = lang
    env["VARNOK_ROOT"] = root
    env.update(extra)
    return env


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnokctl-")
        self.root = os.path.join(self.dir, "root")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *args, lang="C.UTF-8", timeout=60, root=None):
        return subprocess.run([VARNOKCTL, *args], env=environment(root or self.root, lang), capture_output=True,
                              text=True, timeout=timeout)

    def make_root(self, lang="C.UTF-8", **values):
        """A drive root from the demo template, made by the tool, with some values replaced."""
        result = self.run_tool("init-root", "--from", DEMO, lang=lang)
        self.assertEqual(result.returncode, 0, result.stderr)
        for key, value in values.items():
            self.set_value(key, value)

    @property
    def ini(self):
        return os.path.join(self.root, "VARNOK.ini")

    def settings(self):
        with open(self.ini, "rb") as f:
            return f.read()

    def set_value(self, key, value):
        text = self.settings().decode("cp1251")
        text, count = re.subn(r"(?m)^%s=.*$" % re.escape(key), "%s=%s" % (key, value), text)
        self.assertEqual(count, 1, key)
        with open(self.ini, "wb") as f:
            f.write(text.encode("cp1251"))

    def trips(self):
        path = os.path.join(self.root, "trips.csv")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def assertRefused(self, result, says):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(says, result.stderr)

    def assertUsageError(self, result, says):
        """A wrong command line: exit 2, the reason, and where the command's help is."""
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn(says, result.stderr)
        self.assertIn("--help' for more", result.stderr)


# Takes the read lock a dashboard holds on its drive root folder (argv[1]), says "locked", and waits.
LOCKER = r"""
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.fcntl(fd, 37, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))  # F_OFD_SETLK
print("locked", flush=True)
time.sleep(3600)
"""


def status_map(output):
    return dict(line.split("=", 1) for line in output.splitlines())


class Status(ToolCase):
    def test_simulated_vehicle_opens_and_every_key_is_told(self):
        self.make_root()
        result = self.run_tool("status")
        self.assertEqual(result.returncode, 0, result.stderr)
        keys = [line.split("=", 1)[0] for line in result.stdout.splitlines()]
        self.assertEqual(keys, ["settings", "port", "device", "opened", "low_latency", "lines", "edge_counts",
                                "realtime", "totals", "k_dist", "k_rashod", "dist", "rashod", "tim", "impuls_speed", "last_fillup"])
        s = status_map(result.stdout)
        self.assertEqual(s["settings"], self.ini)
        self.assertEqual((s["port"], s["device"], s["opened"]), ("sim", "simulated vehicle", "yes"))
        self.assertEqual((s["k_dist"], s["k_rashod"], s["impuls_speed"]), ("0.39174208", "0.02455", "0"))
        self.assertEqual(s["last_fillup"], "none")

    def test_realtime_says_what_a_running_dashboard_got_or_a_start_now_would_get(self):
        self.make_root()
        # Root may raise its threads' priority (unless the kernel refuses it even to root, as in a
        # control group with no real-time budget); an unprivileged user without RLIMIT_RTPRIO may not.
        granted = os.geteuid() == 0 and subprocess.run(["chrt", "-f", "1", "true"],
                                                        stderr=subprocess.DEVNULL).returncode == 0
        expected = r"granted \(SCHED_FIFO 10\)" if granted else r"refused \(.+\)"
        # Other dashboards may run on this machine meanwhile (tests beside this one): none is this root's.
        before = status_map(self.run_tool("status").stdout)["realtime"]
        self.assertRegex(before, r"^no dashboard runs on this drive root; a start now would be %s$" % expected)
        env = environment(self.root, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        dashboard = subprocess.Popen([VARNOK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            running = ""
            ours = " in pid %d" % dashboard.pid
            while time.monotonic() < deadline and not any(e.endswith(ours) for e in running.split("; ")):
                running = status_map(self.run_tool("status").stdout)["realtime"]
                time.sleep(0.1)
            self.assertRegex(running, "^" + expected + ours + "$")
        finally:
            dashboard.kill()
            dashboard.wait()

    def test_realtime_names_this_drive_roots_dashboard_alone_and_once(self):
        """A dashboard on another drive root is not this one's, however its threads are named."""
        self.make_root()
        other = os.path.join(self.dir, "other")
        self.assertEqual(self.run_tool("init-root", other, "--from", DEMO).returncode, 0)
        def start(root):
            env = environment(root, QT_QPA_PLATFORM="offscreen")
            env.pop("DISPLAY", None)
            process = subprocess.Popen([VARNOK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (process.kill(), process.wait()))
            return process

        def realtime_once_it_names(pid, root):
            deadline = time.monotonic() + 30
            while True:
                realtime = status_map(self.run_tool("status", root=root).stdout)["realtime"]
                if " in pid %d" % pid in realtime:
                    return realtime
                self.assertLess(time.monotonic(), deadline, realtime)
                time.sleep(0.1)

        theirs = start(other)
        realtime_once_it_names(theirs.pid, other)
        realtime = status_map(self.run_tool("status").stdout)["realtime"]
        self.assertRegex(realtime, r"^no dashboard runs on this drive root; a start now would be ")
        # Whatever holds this root's lock is named, a monitor thread or not.
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, self.root], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            realtime = status_map(self.run_tool("status").stdout)["realtime"]
            self.assertEqual(realtime, "no monitor thread in pid %d" % locker.pid)
        finally:
            locker.kill()
            locker.wait()
        ours = start(self.root)
        realtime = realtime_once_it_names(ours.pid, self.root)
        self.assertRegex(realtime, r"^(granted \(SCHED_FIFO \d+\)|refused \([^;]+\)) in pid %d$" % ours.pid)

    def test_a_real_terminal_opens_and_a_held_one_is_refused(self):
        self.make_root()
        master, slave = os.openpty()
        try:
            name = os.ttyname(slave)
            self.set_value("port", name)
            s = status_map(self.run_tool("status").stdout)
            self.assertEqual((s["device"], s["opened"], s["low_latency"]), (name, "yes", "not a USB adapter"))
            # A pseudo-terminal has no modem lines to read: the port opens, its lines do not read.
            self.assertEqual((s["lines"], s["edge_counts"]), ("unreadable", "-"))

            # Held by another program (the dashboard takes the same lock).
            held = os.open(name, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                result = self.run_tool("status")
                self.assertEqual(result.returncode, 1)
                self.assertRegex(status_map(result.stdout)["opened"], r"^no \(flock.*is the dashboard running\?\)$")
            finally:
                os.close(held)
        finally:
            os.close(slave)
            os.close(master)

    def test_ports_that_do_not_open_say_why_and_exit_1(self):
        self.make_root()
        with open(os.path.join(self.root, "cut.rec"), "w") as f:
            f.write("varnok-lines 1\n100 20 0 1\n")
        with open(os.path.join(self.root, "foreign.rec"), "w") as f:
            f.write("RIFF\n")
        cases = [
            ("", r"no \(no port in the settings file\)"),
            ("/dev/null", r"no \(isatty failed"),
            (os.path.join(self.dir, "no-such-port"), r"no \(open failed: No such file"),
            ("sim:moon", r"no \(no such drive profile\)"),
            ("replay:cut.rec", r"no \(.*cut\.rec: truncated: no end line"),
            ("replay:foreign.rec", r"no \(.*not a line recording"),
        ]
        for port, says in cases:
            with self.subTest(port=port):
                self.set_value("port", port)
                result = self.run_tool("status")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertRegex(status_map(result.stdout)["opened"], says)

    def test_replay_names_that_are_no_recording_are_refused_at_once(self):
        """Only a regular file is read, never more than a recording can hold, and its first line first."""
        self.make_root()
        os.mkfifo(os.path.join(self.root, "pipe.rec"))
        os.mkdir(os.path.join(self.root, "folder.rec"))
        big = os.path.join(self.root, "big.rec")
        with open(big, "w") as f:
            f.write("varnok-lines 1\n")
        os.truncate(big, 300 << 20)
        # 200 MB without a line end: the first line already tells it is not a recording.
        with open(os.path.join(self.root, "zeros.rec"), "w") as f:
            f.truncate(200 << 20)
        cases = [
            ("replay:pipe.rec", r"pipe\.rec: not a regular file \(a FIFO\)"),
            ("replay:/dev/zero", r"/dev/zero: not a regular file \(a device\)"),
            ("replay:folder.rec", r"folder\.rec: not a regular file \(a folder\)"),
            ("replay:big.rec", r"big\.rec: 314572800 bytes, more than a recording can hold \(268435456\)"),
            ("replay:zeros.rec", r"zeros\.rec: not a line recording"),
        ]
        for port, says in cases:
            with self.subTest(port=port):
                self.set_value("port", port)
                started = time.monotonic()
                result = self.run_tool("status", timeout=20)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertRegex(status_map(result.stdout)["opened"], says)
                self.assertLess(time.monotonic() - started, 10)

    def test_a_value_that_does_not_convert_is_shown_with_the_reason(self):
        self.make_root(k_rashod="0,02455")
        s = status_map(self.run_tool("status").stdout)
        self.assertEqual(s["k_rashod"], "0,02455 ('0,02455' is not a valid floating point value; it is written with "
                                        "',' but this locale (C.UTF-8) writes '.': run 'varnokctl init-root' under "
                                        "this locale to rewrite the drive root's numbers)")

    def test_an_unreadable_settings_file_is_refused_with_the_reason(self):
        self.make_root()
        os.chmod(self.dir, 0o755)
        os.chmod(self.ini, 0o600)
        command = [VARNOKCTL, "status"]
        if os.geteuid() == 0:  # root reads any file: run as nobody
            os.chmod(self.ini, 0o000)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        else:
            os.chmod(self.ini, 0o000)
        result = subprocess.run(command, env=environment(self.root), capture_output=True, text=True, timeout=60)
        self.assertRefused(result, "Unable to read %s: " % self.ini)
        self.assertIn("Permission denied", result.stderr)

    def test_no_settings_file_is_refused_with_a_message(self):
        result = self.run_tool("status")
        self.assertRefused(result, "no settings file at " + self.ini)


WATCH_COLUMNS = ["distance km", "speed km/h", "rpm", "fuel l", "flow l/min", "average l/100km", "cost rub",
                 "pulses", "injected s", "last s"]


def watch_table(case, stdout):
    """The figures `watch` printed, a dict per second by the header's column names; every figure must
    end where its column's name ends in the header."""
    lines = [l for l in stdout.splitlines() if not l.startswith("totals: ")]
    case.assertTrue(lines, stdout)
    columns = list(re.finditer(r"\S+(?: \S+)*", lines[0]))  # names are parted by two spaces or more
    case.assertEqual([c.group() for c in columns], WATCH_COLUMNS, "the header: %r" % lines[0])
    rows = []
    for line in lines[1:]:
        figures = list(re.finditer(r"\S+", line))
        case.assertEqual([f.end() for f in figures], [c.end() for c in columns],
                         "a figure out of its column:\n%s\n%s" % (lines[0], line))
        rows.append(dict(zip(WATCH_COLUMNS, (f.group() for f in figures))))
    return rows


class Watch(ToolCase):
    def test_figures_are_the_dashboard_label_texts(self):
        # 123456 m: the label cuts to 123.45 km, never rounds to 123.46.
        for lang, distance in (("C.UTF-8", "123.45"), ("ru_RU.UTF-8", "123,45")):
            with self.subTest(lang=lang):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(lang=lang, port="", dist="123456")
                result = self.run_tool("watch", "1", lang=lang)
                # No port, so no device ever opened: the figures are shown, and the status says
                # they were no reading of a car.
                self.assertEqual(result.returncode, 1, result.stderr)
                rows = watch_table(self, result.stdout)
                self.assertEqual(len(rows), 1, result.stdout)
                point = "," if lang.startswith("ru") else "."
                self.assertEqual((rows[0]["distance km"], rows[0]["speed km/h"], rows[0]["rpm"], rows[0]["fuel l"]),
                                 (distance, "0", "----", "0%s00" % point))
                self.assertEqual(rows[0]["average l/100km"], "0")
                # No injection yet: the last opening as the dashboard's label shows it before its first notice.
                self.assertEqual(rows[0]["last s"], "0")

    def test_columns_stay_put_whatever_the_figures(self):
        """The same header, and every figure ending under its name, from a fresh root to one whose
        totals fill each figure's widest form, on a simulated drive."""
        tables = []
        for totals in ({}, {"dist": "99999990", "rashod": "9999.99", "tim": "0.00123456789012345",
                            "impuls_speed": "2147483000"},
                       {"dist": "-21474836480", "rashod": "-99999999", "tim": "123456.789012345",
                        "impuls_speed": "-2147483648"}):
            with self.subTest(totals=totals):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(**totals)
                result = self.run_tool("watch", "2")
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = watch_table(self, result.stdout)
                self.assertEqual(len(rows), 2, result.stdout)
                tables.append(result.stdout.splitlines()[0])
        self.assertEqual(len(set(tables)), 1, "the header changed: %s" % tables)

    def test_a_value_that_does_not_convert_names_its_key_and_ends_with_1(self):
        for key in ("k_dist", "k_rashod", "dist", "tim", "impuls_speed"):
            with self.subTest(key=key):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(**{key: "0,5x"})
                result = self.run_tool("watch", "1")
                self.assertRefused(result, "%s in the settings file: '0,5x' is not a valid" % key)
                self.assertNotIn(" s last", result.stdout, "no figures shown as if live")

    def test_watch_writes_nothing(self):
        self.make_root()
        before = self.settings()
        self.assertEqual(self.run_tool("watch", "2").returncode, 0)
        self.assertEqual(self.settings(), before)
        self.assertEqual(sorted(os.listdir(self.root)), ["DAYTONE.exe", "NIGHTTONE.exe", "VARNOK.ini"])


class FillUp(ToolCase):
    def test_rows_carry_the_saved_totals_litres_and_price(self):
        self.make_root(dist="1500", rashod="2.5", tim="101.75", impuls_speed="3829")
        result = self.run_tool("fillup", "26.0", "--price", "55,9")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.run_tool("fillup", "12.5", "--partial")
        rows = self.trips()
        self.assertEqual(rows[0], "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer")
        self.assertRegex(rows[1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,fillup,1500,2.5,101.75,3829,"
                                  r"0.39174208,0.02455,26,55.9,$")
        self.assertRegex(rows[2], r",fillup-partial,1500,2.5,101.75,3829,0.39174208,0.02455,12.5,,$")
        self.assertEqual(len(rows), 3)
        self.assertRegex(status_map(self.run_tool("status").stdout)["last_fillup"], r" 12.5 l partial$")

    def test_the_fill_up_logged_is_told_in_words(self):
        # The board's figures in the dashboard's texts: 123456 m shows as 123.45 km.
        self.make_root(dist="123456", rashod="2.5", tim="101.75", impuls_speed="3829")
        log = os.path.join(self.root, "trips.csv")
        cases = [
            (["26.0", "--price", "55,9", "--odometer", "48210"], "C.UTF-8",
             "logged a fill-up to full of 26 l at 55.90 a litre, odometer 48210 km, with the board's totals "
             "123.45 km, 2.50 l, 101.75 s of injector time and 3829 pulses, in %s\n" % log),
            (["12,5", "--partial"], "ru_RU.UTF-8",
             "logged a partial fill-up of 12,5 l, with the board's totals 123,45 km, 2,50 l, 101,75 s of "
             "injector time and 3829 pulses, in %s\n" % log),
        ]
        for args, lang, says in cases:
            with self.subTest(args=args):
                if lang.startswith("ru"):
                    self.assertEqual(self.run_tool("init-root", "--from", DEMO, lang=lang).returncode, 0)
                result = self.run_tool("fillup", *args, lang=lang)
                self.assertEqual((result.returncode, result.stdout), (0, says), result.stderr)

    def test_the_same_fill_up_again_within_a_minute_is_refused_unless_told(self):
        self.make_root(dist="1500", tim="101.75", impuls_speed="3829")
        self.assertEqual(self.run_tool("fillup", "40", "--price", "55.9").returncode, 0)
        result = self.run_tool("fillup", "40,0", "--price", "56")
        self.assertRefused(result, "the same fill-up (40 l, to full) was logged ")
        self.assertIn("trips.csv line 2", result.stderr)
        self.assertIn("give --again", result.stderr)
        self.assertEqual(len(self.trips()), 2, "not logged twice")
        # --again logs the same one; another amount, or the other kind, is another fill-up.
        for args in (["40", "--again"], ["40.5"], ["40.5", "--partial"]):
            with self.subTest(args=args):
                result = self.run_tool("fillup", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRefused(self.run_tool("fillup", "40.5", "--partial"),
                           "the same fill-up (40.5 l, partial) was logged ")
        # Logged more than a minute ago: a second fill of the same size (the log's time put back).
        rows = self.trips()
        when = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() - 61))
        with open(os.path.join(self.root, "trips.csv"), "w") as f:
            f.write("\n".join(rows[:-1] + [when + rows[-1][len(when):]]) + "\n")
        result = self.run_tool("fillup", "40.5", "--partial")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([row.split(",")[8] for row in self.trips()[1:]], ["40", "40", "40.5", "40.5", "40.5"])

    def test_refusals_write_nothing(self):
        self.make_root()
        cases = [
            (["0"], "LITRES must be more than 0"),
            (["-3"], "LITRES must be more than 0"),
            (["abc"], "'abc' is not a number"),
            (["20", "--price", "-1"], "the price must not be negative"),
            (["20", "--full"], "unknown option --full"),
            ([], "too few arguments"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                self.assertUsageError(self.run_tool("fillup", *args), says)
        self.set_value("tim", "x")
        self.assertRefused(self.run_tool("fillup", "20"), "tim in the settings file: 'x' is not a valid")
        self.assertEqual(self.trips(), [])


    def test_a_reset_logged_while_the_fill_up_waits_for_the_log_is_not_followed_by_older_totals(self):
        # A stand-in for the dashboard answers save requests with the totals its screen shows. The
        # driver's reset-all logs a row with the totals before it and clears the screen's, but saves
        # nothing. A fill-up that got the screen's totals just before, and waited for the log's
        # lock while the reset was logged, must not log them below the reset's row.
        import threading
        self.make_root(dist="1500", rashod="2.5", tim="1000", impuls_speed="3829")
        self.assertEqual(self.run_tool("fillup", "40").returncode, 0)
        path = os.path.join(self.root, "trips.csv")
        reset = threading.Event()
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(save_request_address(self.root))
        listener.listen(4)
        listener.settimeout(0.2)
        done = threading.Event()

        def dashboard():
            while not done.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                if reset.is_set():
                    for key in ("dist", "rashod", "tim", "impuls_speed"):
                        self.set_value(key, "0")
                conn.sendall(b"saved\n")
                conn.close()
        thread = threading.Thread(target=dashboard)
        thread.start()
        self.addCleanup(lambda: (done.set(), thread.join(), listener.close()))

        held = open(path, "a")
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            tool = subprocess.Popen([VARNOKCTL, "fillup", "20"], env=environment(self.root),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: (tool.kill(), tool.wait()))
            # Waiting for the lock: the log is open in the tool.
            deadline = time.monotonic() + 20
            fds = "/proc/%d/fd" % tool.pid

            def open_files():
                # An fd the tool closes between the listing and the look at it is gone, not an error.
                for fd in (os.listdir(fds) if os.path.isdir(fds) else []):
                    try:
                        yield os.path.realpath(os.path.join(fds, fd), strict=True)
                    except OSError:
                        pass
            while os.path.realpath(path) not in open_files():
                self.assertIsNone(tool.poll(), "the tool ended without waiting for the lock")
                self.assertLess(time.monotonic(), deadline, "the tool never opened the log")
                time.sleep(0.01)
            # The reset-all, as the dashboard does it: its row under the lock, the screen cleared.
            held.write("2026-12-15T12:00:00+00:00,reset,1500,2.5,1000,3829,0.39174208,0.02455,,,\n")
            held.flush()
            reset.set()
        finally:
            held.close()  # lets the tool go on
        out, err = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 0, err)
        rows = [row.split(",") for row in self.trips()[1:]]
        self.assertEqual([row[1] for row in rows], ["fillup", "reset", "fillup"])
        self.assertEqual(rows[2][2:6], ["0", "0", "0", "0"], "the fill-up after the reset logged the totals before it")
        self.assertIn("a reset was logged while", err)


class CalibrateFuel(ToolCase):
    def fill(self, tim, litres, *more):
        # Fill-ups days apart, logged here within seconds: the same litres again are no slip.
        self.set_value("tim", tim)
        result = self.run_tool("fillup", litres, "--again", *more)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_two_full_fills_give_the_new_constant_written_only_when_asked(self):
        for lang, sep in (("C.UTF-8", "."), ("ru_RU.UTF-8", ",")):
            with self.subTest(lang=lang):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(lang=lang)
                self.set_value("tim", "0")
                self.assertEqual(self.run_tool("fillup", "26.0", lang=lang).returncode, 0)
                self.set_value("tim", "1000")
                self.assertEqual(self.run_tool("fillup", "26" + sep + "0", "--again", lang=lang).returncode, 0)
                before = self.settings()

                result = self.run_tool("calibrate", "fuel", lang=lang)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("k_rashod: old 0%s02455, new 0%s026, change +5%s9 %%" % (sep, sep, sep), result.stdout)
                self.assertIn("not written", result.stdout)
                self.assertEqual(self.settings(), before, "byte-identical without --write")

                result = self.run_tool("calibrate", "fuel", "--write", lang=lang)
                self.assertEqual(result.returncode, 0, result.stderr)
                old, new = before.splitlines(keepends=True), self.settings().splitlines(keepends=True)
                self.assertEqual(len(old), len(new))
                changed = [(a, b) for a, b in zip(old, new) if a != b]
                self.assertEqual(changed, [(("k_rashod=0%s02455\n" % sep).encode(), ("k_rashod=0%s026\n" % sep).encode())])

    def test_partial_fills_between_are_summed_in(self):
        self.make_root()
        self.fill("0", "30")
        self.fill("400", "10", "--partial")
        self.fill("1000", "16")
        result = self.run_tool("calibrate", "fuel")
        self.assertIn("26 l pumped (1 partial fill-ups summed in) over 1000 s", result.stdout)
        self.assertIn("new 0.026,", result.stdout)

    def test_refusals_leave_the_file_as_it_was(self):
        cases = [
            ("one fill only", [("0", "26")], [], "needs two fill-ups to full"),
            ("no injector time", [("500", "26"), ("500", "26")], [], "no injector time between the two fill-ups"),
            ("totals reset between", [("900", "26"), ("100", "26")], [], "injector time went back"),
            ("beyond x2", [("0", "26"), ("100", "26")], [], "beyond x0.5 to x2"),
            ("beyond x0.5", [("0", "1"), ("1000", "1")], [], "beyond x0.5 to x2"),
        ]
        for name, fills, more, says in cases:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root()
                for tim, litres in fills:
                    self.fill(tim, litres)
                before = self.settings()
                self.assertRefused(self.run_tool("calibrate", "fuel", "--write", *more), says)
                self.assertEqual(self.settings(), before)

        # A reset-all the dashboard logged between the two fills breaks the interval.
        shutil.rmtree(self.root, ignore_errors=True)
        self.make_root()
        self.fill("0", "26")
        with open(os.path.join(self.root, "trips.csv"), "a") as f:
            f.write("2026-12-15T12:00:00+00:00,reset,0,0,600,0,0.39174208,0.02455,,,\n")
        self.fill("1000", "26")
        self.assertRefused(self.run_tool("calibrate", "fuel", "--write"), "lies between the two fill-ups")

    def test_a_single_reset_of_the_injector_time_between_the_fills_is_named(self):
        # The service screen's RESET of the injector time: the seconds since the first fill are gone.
        self.make_root()
        self.fill("0", "26")
        with open(os.path.join(self.root, "trips.csv"), "a") as f:
            f.write("2026-12-15T12:00:00+00:00,reset-pulses,0,0,300,5000,0.39174208,0.02455,,,\n")
            f.write("2026-12-15T12:30:00+00:00,reset-injector,0,0,600,5000,0.39174208,0.02455,,,\n")
        self.fill("1000", "26")
        self.assertRefused(self.run_tool("calibrate", "fuel"),
                           "the reset-injector of 2026-12-15T12:30:00+00:00 (trips.csv line 4) lies between the two fill-ups")

    def test_a_change_of_exactly_the_bounds_is_accepted(self):
        # 49.1 l over 1000 s is 0.0491, twice 0.02455, although the division gives a ratio of
        # 2.0000000000000004; one more tenth of a litre is beyond.
        cases = [("49.1", True, "change +100.0 %"), ("12.275", True, "change -50.0 %"),
                 ("49.2", False, "beyond x0.5 to x2"), ("12.27", False, "beyond x0.5 to x2")]
        for litres, accepted, says in cases:
            with self.subTest(litres=litres):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root()
                self.fill("0", "26")
                self.fill("1000", litres)
                result = self.run_tool("calibrate", "fuel")
                self.assertEqual(result.returncode, 0 if accepted else 1, result.stdout + result.stderr)
                self.assertIn(says, result.stdout + result.stderr)

    def test_force_takes_a_large_change(self):
        self.make_root()
        self.fill("0", "26")
        self.fill("100", "26")
        result = self.run_tool("calibrate", "fuel", "--force", "--write")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("k_rashod=0.26\n", self.settings().decode())


class Report(ToolCase):
    """The report through the real tool: the table in the locale's separator, the chart file, the
    fill-ups read back by Python's CSV parser, the odometer a fill-up stores, and the refusals."""

    def fill(self, dist, tim, litres, *more):
        # The report counts a tank's km from its pulses: the dashboard's pulses for that distance.
        self.set_value("impuls_speed", str(round(int(dist) / 0.39174208)))
        self.set_value("dist", dist)
        self.set_value("tim", tim)
        result = self.run_tool("fillup", litres, "--again", *more)
        self.assertEqual(result.returncode, 0, result.stderr)

    def drive_three_tanks(self):
        self.make_root()
        # The board's litres are its injector seconds at 0.02455 l/s: 1527.5 s = 37.50 l.
        self.fill("10000", "32.6", "40", "--price", "55.9", "--odometer", "48210")
        self.fill("522000", "1560.1", "38.5", "--price", "56,2")
        self.fill("760000", "2317.7", "15", "--partial", "--price", "57")
        self.fill("1003000", "3099.8", "24", "--price", "56.8")
        self.fill("1500000", "4660", "39.6")

    def test_table_chart_and_fill_ups(self):
        self.drive_three_tanks()
        self.assertEqual(self.trips()[0].split(",")[-1], "odometer")
        self.assertTrue(self.trips()[1].endswith(",55.9,48210"), self.trips()[1])
        png = os.path.join(self.dir, "tanks.png")
        fills = os.path.join(self.dir, "fills.csv")
        for lang, sep in (("C.UTF-8", "."), ("ru_RU.UTF-8", ",")):
            with self.subTest(lang=lang):
                result = self.run_tool("report", "--png", png, "--csv", fills, lang=lang)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertRegex(lines[1], r"^\s+1  2026-\d\d-\d\d  2026-\d\d-\d\d   512%s0   38%s50    37%s50 " % (sep, sep, sep))
                self.assertIn("mean board/pump ratio over 3 whole tanks: ", result.stdout)
                self.assertNotIn("QStandardPaths", result.stderr)
                with open(png, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (792, 576))
                with open(fills, newline="") as f:
                    rows = list(csv.DictReader(f))
                # Whatever the locale, the CSV has points; the odometer follows the board's distance.
                self.assertEqual([(r["odometer"], r["litres"], r["price"], r["cost"], r["partial_fuelup"]) for r in rows],
                                 [("48210", "40", "55.9", "2236.00", "0"),
                                  ("48722", "38.5", "56.2", "2163.70", "0"),
                                  ("48960", "15", "57", "855.00", "1"),
                                  ("49203", "24", "56.8", "1363.20", "0"),
                                  ("49700", "39.6", "", "", "0")])
                for r in rows:
                    self.assertRegex(r["date"], r"^\d{4}-\d\d-\d\d$")
                    if r["price"]:
                        self.assertAlmostEqual(float(r["cost"]), float(r["litres"]) * float(r["price"]), places=2)

    def test_refusals(self):
        self.make_root()
        self.assertRefused(self.run_tool("report"), "no tank in")
        self.fill("0", "0", "40")
        self.fill("500000", "1466", "37", "--price", "55")
        png = os.path.join(self.dir, "one.png")
        result = self.run_tool("report", "--png", png)
        self.assertRefused(result, "needs at least two whole tanks")
        self.assertIn("  1  ", result.stdout, "the table still comes")
        self.assertFalse(os.path.exists(png))
        self.assertRefused(self.run_tool("report", "--csv", os.path.join(self.dir, "f.csv")),
                           "--csv needs an odometer reading")
        self.assertUsageError(self.run_tool("report", "--from", "15.03.2026"), "is not a date (YYYY-MM-DD)")
        self.assertUsageError(self.run_tool("report", "--from", "2026-04-01", "--to", "2026-03-01"), "lies after --to")
        self.assertRefused(self.run_tool("report", "--to", "2000-01-01"), "outside the dates")
        self.assertUsageError(self.run_tool("fillup", "20", "--odometer", "-5"), "must not be negative")

    def test_a_log_from_before_the_odometer_column_gets_it_with_the_first_reading(self):
        self.make_root()
        old = ("time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\n"
               "2026-03-01T09:00:00+03:00,fillup,10000,0.8,32.6,25527,0.39174208,0.02455,40,55.9\n")
        with open(os.path.join(self.root, "trips.csv"), "w") as f:
            f.write(old)
        self.fill("522000", "1560.1", "38.5")
        self.assertEqual(len(self.trips()[2].split(",")), 10, "no reading: the old layout goes on")
        self.fill("1003000", "3099.8", "39", "--odometer", "49203")
        rows = self.trips()
        self.assertEqual(rows[0], "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer")
        self.assertEqual(rows[1], "2026-03-01T09:00:00+03:00,fillup,10000,0.8,32.6,25527,0.39174208,0.02455,40,55.9,")
        self.assertTrue(rows[3].endswith(",39,,49203"), rows[3])
        result = self.run_tool("report", "--csv", os.path.join(self.dir, "f.csv"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "f.csv"), newline="") as f:
            self.assertEqual([r["odometer"] for r in csv.DictReader(f)], ["48210", "48722", "49203"])


def save_request_address(root):
    """The abstract socket name a dashboard of this drive root answers on (FNV-1a of the real path)."""
    h = 14695981039346656037
    for c in os.path.realpath(root).encode():
        h = ((h ^ c) * 1099511628211) % (1 << 64)
    return "\0varnok-save-%016x" % h


class CurrentTotals(ToolCase):
    """With a dashboard driving, the tool works on the totals its screen shows, or refuses."""

    def test_a_running_dashboard_saves_first_and_one_that_does_not_answer_is_refused(self):
        self.make_root()
        env = environment(self.root, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        dashboard = subprocess.Popen([VARNOK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # The simulated town drive gives pulses within seconds; the file stays at 0 until a save.
            deadline = time.monotonic() + 60
            mark = None
            while time.monotonic() < deadline:
                time.sleep(1)
                result = self.run_tool("calibrate", "distance", "--mark")
                self.assertEqual(result.returncode, 0, result.stderr)
                mark = self.trips()[-1].split(",")
                if int(mark[5]) > 0:
                    break
            self.assertGreater(int(mark[5]), 0, "the mark took the pulses of the screen, not 0")
            self.assertIn("the running dashboard saved its totals first", result.stderr)
            self.assertIn(("impuls_speed=%s\n" % mark[5]).encode(), self.settings())
        finally:
            dashboard.terminate()
            dashboard.wait(timeout=30)

        # Something answers for this root but never says it saved: refused after the wait.
        import socket
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(save_request_address(self.root))
        listener.listen(1)
        try:
            before = self.trips()
            self.assertRefused(self.run_tool("fillup", "20"), "a dashboard runs on this drive root and did not save")
            self.assertEqual(self.trips(), before)
        finally:
            listener.close()
        self.assertEqual(self.run_tool("fillup", "20").returncode, 0, "no dashboard: the file's totals")


    def dashboard(self):
        env = environment(self.root, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        process = subprocess.Popen([VARNOK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def live_status(self, pulses_above=0, within=60):
        """status --json once the running dashboard tells totals with more than `pulses_above` pulses."""
        import json
        deadline = time.monotonic() + within
        while True:
            status = json.loads(self.run_tool("status", "--json").stdout)
            if status["totals"] == "live" and (status["impuls_speed"]["number"] or 0) > pulses_above:
                return status
            self.assertLess(time.monotonic(), deadline, "no live totals: %s" % status)
            time.sleep(0.5)

    def test_status_asks_for_the_totals_and_the_dashboard_writes_nothing(self):
        self.make_root()
        before = self.settings()
        self.dashboard()
        first = self.live_status()
        for _ in range(5):
            status = self.live_status(pulses_above=first["impuls_speed"]["number"])
            self.assertGreater(status["dist"]["number"], 0, status)
            first = status
        self.assertEqual(self.settings(), before, "status made the dashboard save")

    def test_a_calibration_written_reaches_the_running_dashboard(self):
        self.make_root()
        dashboard = self.dashboard()
        marked = self.live_status()
        self.assertEqual(self.run_tool("calibrate", "distance", "--mark").returncode, 0)
        self.live_status(pulses_above=marked["impuls_speed"]["number"] + 50)
        result = self.run_tool("calibrate", "distance", "0.05", "--write", "--force")
        self.assertEqual(result.returncode, 0, result.stderr)
        written = re.search(r"written: k_dist=(\S+) in", result.stdout).group(1)
        self.assertIn("the running dashboard took it: calibration taken: k_dist=%s " % written, result.stdout)
        k_dist = float(written)
        # The distance on its screen is the pulse total at the new constant from now on.
        status = self.live_status()
        self.assertEqual(status["k_dist"]["text"], written)
        self.assertAlmostEqual(status["dist"]["number"], status["impuls_speed"]["number"] * k_dist,
                               delta=2 * k_dist + 1e-3)
        # Its next save keeps the new constant and writes the distance at it.
        self.assertEqual(self.run_tool("fillup", "1").returncode, 0)
        text = self.settings().decode("cp1251")
        self.assertRegex(text, r"(?m)^k_dist=%s\r?$" % re.escape(written))
        saved = dict(re.findall(r"(?m)^(dist|impuls_speed)=(\S+)\r?$", text))
        self.assertAlmostEqual(float(saved["dist"]), int(saved["impuls_speed"]) * k_dist, delta=k_dist + 1e-3)
        dashboard.terminate()
        dashboard.wait(timeout=30)


# A process on the save socket's name that is not the dashboard: binds it, says "listening", then
# answers each connection as its mode says.
STAND_IN = r"""
import socket, sys, time
name, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + name)
s.listen(0 if mode == "backlog" else 8)
print("listening", flush=True)
if mode == "backlog":
    time.sleep(3600)
while True:
    c, _ = s.accept()
    if mode == "saved":
        c.sendall(b"saved\n")
    elif mode == "escapes":
        c.sendall(b"not saved: \x1b]0;owned\x07\x1b[2J\x9b31m\xff done\n")
    elif mode == "trickle":
        for _ in range(40):
            c.sendall(b"x")
            time.sleep(1)
    c.close()
"""

NOBODY = (65534, 65534)
DAEMON = (1, 1)


def as_user(user):
    """The command prefix that runs a program as `user` (uid, gid) with no capabilities."""
    if user is None:
        return []
    return ["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1], "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all"]


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the tool and the stand-in as two accounts")
class SaveSocket(ToolCase):
    """Whatever answers on the save socket's name: the tool takes only the dashboard's word, within one
    deadline, and shows what it was told without letting it drive the terminal."""

    def tool(self, *args, user=None, timeout=60):
        return subprocess.run(as_user(user) + [VARNOKCTL, *args], env=environment(self.root), capture_output=True,
                              text=True, errors="surrogateescape", timeout=timeout)

    def stand_in(self, mode, user=None):
        process = subprocess.Popen(as_user(user) + [sys.executable, "-c", STAND_IN,
                                                    save_request_address(self.root)[1:], mode],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        self.assertEqual(process.stdout.readline().strip(), "listening")
        return process

    def root_for(self, user):
        self.make_root()
        if user is not None:
            os.chmod(self.dir, 0o755)
            for folder, _, files in os.walk(self.dir):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, *user)

    def test_only_the_tools_own_user_or_root_is_taken_for_the_dashboard(self):
        # (the tool's account, the stand-in's, whether its "saved" is believed)
        for tool_user, stand_in_user, trusted in ((None, DAEMON, False), (NOBODY, DAEMON, False),
                                                  (NOBODY, None, True), (NOBODY, NOBODY, True)):
            with self.subTest(tool=tool_user, stand_in=stand_in_user):
                shutil.rmtree(self.root, ignore_errors=True)
                self.root_for(tool_user)
                stand_in = self.stand_in("saved", stand_in_user)
                try:
                    result = self.tool("fillup", "20", user=tool_user)
                finally:
                    stand_in.kill()
                    stand_in.wait()
                if trusted:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("the running dashboard saved its totals first", result.stderr)
                else:
                    self.assertRefused(result, "uid %d" % stand_in_user[0])
                    self.assertIn("not taken", result.stderr)
                    self.assertEqual(self.trips(), [], "nothing logged on a stand-in's word")

    def test_a_dashboard_that_lost_its_socket_name_is_not_taken_for_no_dashboard(self):
        self.make_root()
        stand_in = self.stand_in("saved", DAEMON)
        env = environment(self.root, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        dashboard = subprocess.Popen([VARNOK], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (dashboard.kill(), dashboard.wait()))
        time.sleep(3)
        self.assertRefused(self.tool("fillup", "20"), "uid 1")
        stand_in.kill()
        stand_in.wait()
        # The name is free again: until the dashboard listens on it, the tool refuses; then it saves.
        deadline = time.monotonic() + 30
        while True:
            result = self.tool("fillup", "20")
            if result.returncode == 0:
                self.assertIn("the running dashboard saved its totals first", result.stderr)
                break
            self.assertRefused(result, "does not listen")
            self.assertLess(time.monotonic(), deadline, "the dashboard never listened again")
            time.sleep(1)
        self.assertEqual(len(self.trips()), 2, "one fill-up, after the dashboard's save")
        dashboard.terminate()
        dashboard.wait(timeout=30)

    def test_a_lock_of_another_account_is_named_or_not_taken_for_a_dashboard(self):
        # Any account that may open the drive root can lock it. The tool as root sees whose lock it
        # is and names it; the tool as the root's own user cannot see another account's processes,
        # and does not take the lock for a dashboard of its own.
        locker = LOCKER
        for tool_user, says in ((None, "the drive root's lock is held by uid 1 (pid "), (NOBODY, None)):
            with self.subTest(tool=tool_user):
                shutil.rmtree(self.root, ignore_errors=True)
                self.root_for(tool_user)
                os.chmod(self.dir, 0o755)
                os.chmod(self.root, 0o755)
                process = subprocess.Popen(as_user(DAEMON) + [sys.executable, "-c", locker, self.root],
                                           stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(process.stdout.readline().strip(), "locked")
                    result = self.tool("fillup", "20", user=tool_user)
                finally:
                    process.kill()
                    process.wait()
                self.assertNotIn("does not listen", result.stderr)
                if says:
                    self.assertRefused(result, says)
                    self.assertIn(str(process.pid), result.stderr)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(len(self.trips()), 2, "header and the fill-up")

    def test_one_deadline_for_the_whole_exchange(self):
        # A server that trickles a byte a second never completes its line; one whose backlog is full
        # never takes the connection. Either way the tool gives up after its 5 s, not later.
        for mode in ("trickle", "backlog"):
            with self.subTest(mode):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root()
                stand_in = self.stand_in(mode)
                self.addCleanup(stand_in.kill)
                fillers = []
                if mode == "backlog":
                    # A listen(0) socket takes one waiting connection; these fill it.
                    for _ in range(3):
                        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        filler.setblocking(False)
                        try:
                            filler.connect(save_request_address(self.root))
                        except (BlockingIOError, InterruptedError):
                            pass
                        fillers.append(filler)
                start = time.monotonic()
                try:
                    result = self.tool("fillup", "20", timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("the tool still waited after 20 s")
                elapsed = time.monotonic() - start
                self.assertRefused(result, "no answer within 5 s")
                self.assertLess(elapsed, 8, "one 5 s deadline, not one per poll")
                for filler in fillers:
                    filler.close()
                stand_in.kill()
                stand_in.wait()

    def test_the_answer_is_printed_escaped(self):
        self.make_root()
        self.stand_in("escapes")
        result = self.tool("fillup", "20")
        self.assertRefused(result, "not saved: ")
        for raw in ("\x1b", "\x07", "\udc9b", "\udcff"):
            self.assertNotIn(raw, result.stderr, "a control byte reached the terminal")
        self.assertIn("not saved: \\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\xff done", result.stderr)


class CalibrateDistance(ToolCase):
    def test_pulses_since_the_reset_or_the_mark(self):
        self.make_root(impuls_speed="2553")
        result = self.run_tool("calibrate", "distance", "1.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("2553 pulses since the last reset over 1 km", result.stdout)
        self.assertIn("k_dist: old 0.39174208, new 0.391696043869957, change -0.0 %", result.stdout)

        self.set_value("impuls_speed", "1000")
        self.assertEqual(self.run_tool("calibrate", "distance", "--mark").returncode, 0)
        self.set_value("impuls_speed", "3553")
        before = self.settings()
        result = self.run_tool("calibrate", "distance", "1", "--write")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("2553 pulses since the mark of", result.stdout)
        changed = [(a, b) for a, b in zip(before.splitlines(), self.settings().splitlines()) if a != b]
        self.assertEqual(changed, [(b"k_dist=0.39174208", b"k_dist=0.391696043869957")])

    def test_a_single_reset_of_the_pulses_after_the_start_is_named(self):
        for start in ("mark", "reset"):
            with self.subTest(start=start):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(impuls_speed="1000")
                if start == "mark":
                    self.assertEqual(self.run_tool("calibrate", "distance", "--mark").returncode, 0)
                with open(os.path.join(self.root, "trips.csv"), "a") as f:
                    if start == "reset":
                        f.write("time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
                                "2026-12-15T11:00:00+00:00,reset,0,0,300,1000,0.39174208,0.02455,,,\n")
                    f.write("2026-12-15T12:00:00+00:00,reset-injector,0,0,300,1500,0.39174208,0.02455,,,\n")
                    f.write("2026-12-15T12:30:00+00:00,reset-pulses,0,0,300,2000,0.39174208,0.02455,,,\n")
                self.set_value("impuls_speed", "2000")
                self.assertRefused(self.run_tool("calibrate", "distance", "1"),
                                   "the reset-pulses of 2026-12-15T12:30:00+00:00 (trips.csv line 4) cut")

    def test_refusals(self):
        self.make_root(impuls_speed="0")
        before = self.settings()
        self.assertRefused(self.run_tool("calibrate", "distance", "1", "--write"), "no speed pulses since the last reset")
        self.set_value("impuls_speed", "2553")
        before = self.settings()
        self.assertUsageError(self.run_tool("calibrate", "distance", "0", "--write"), "more than 0 km")
        self.assertRefused(self.run_tool("calibrate", "distance", "5", "--write"), "beyond x0.5 to x2")
        self.run_tool("calibrate", "distance", "--mark")
        self.set_value("impuls_speed", "100")
        self.assertRefused(self.run_tool("calibrate", "distance", "1", "--write"), "below the mark's (2553)")
        self.set_value("impuls_speed", "2553")
        self.assertEqual(self.settings(), before)
        self.assertUsageError(self.run_tool("calibrate", "speed"), "calibrate what?")


class InitRoot(ToolCase):
    def test_numbers_in_the_locale_separator(self):
        for lang, sep in (("C.UTF-8", "."), ("ru_RU.UTF-8", ","), ("de_DE.UTF-8", ",")):
            with self.subTest(lang=lang):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(lang=lang)
                text = self.settings().decode()
                self.assertIn("k_rashod=0%s02455\n" % sep, text)
                self.assertIn("k_dist=0%s39174208\n" % sep, text)
                self.assertIn("t_day=08:00:00\n", text)
                # The dashboard's own reading rule takes every value: status shows no conversion error.
                result = self.run_tool("status", lang=lang)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertNotIn("not a valid", result.stdout)
                self.assertEqual(sorted(os.listdir(self.root)), ["DAYTONE.exe", "NIGHTTONE.exe", "VARNOK.ini"])
                self.assertTrue(os.access(os.path.join(self.root, "DAYTONE.exe"), os.X_OK))

    def test_remade_under_another_locale_keeps_the_values(self):
        self.make_root(dist="1500.5", tim="101.75", impuls_speed="3829", port="/dev/ttyS1")
        result = self.run_tool("init-root", "--from", DEMO, lang="ru_RU.UTF-8")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.settings().decode()
        for line in ("dist=1500,5\n", "tim=101,75\n", "impuls_speed=3829\n", "port=/dev/ttyS1\n", "k_rashod=0,02455\n"):
            self.assertIn(line, text)
        self.assertEqual(self.run_tool("init-root", "--from", DEMO, "--force", lang="ru_RU.UTF-8").returncode, 0)
        text = self.settings().decode()
        self.assertIn("dist=0\n", text)
        self.assertIn("port=sim\n", text)

    def test_links_in_the_root_are_replaced_never_followed_out_of_it(self):
        self.make_root()
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        for name in ("NIGHTTONE.exe", "VARNOK.ini"):
            with open(os.path.join(outside, name), "w") as f:
                f.write("someone else's file\n")
            os.remove(os.path.join(self.root, name))
            os.symlink(os.path.join(outside, name), os.path.join(self.root, name))
        # A link that leads nowhere yet: a copy through it would make a file outside the root.
        os.remove(os.path.join(self.root, "DAYTONE.exe"))
        os.symlink(os.path.join(outside, "DAYTONE.exe"), os.path.join(self.root, "DAYTONE.exe"))
        result = self.run_tool("init-root", "--from", DEMO, "--force")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("NIGHTTONE.exe", "VARNOK.ini"):
            with open(os.path.join(outside, name)) as f:
                self.assertEqual(f.read(), "someone else's file\n", name)
        self.assertFalse(os.path.exists(os.path.join(outside, "DAYTONE.exe")))
        for name in ("NIGHTTONE.exe", "DAYTONE.exe", "VARNOK.ini"):
            path = os.path.join(self.root, name)
            self.assertFalse(os.path.islink(path), name)
            with open(path, "rb") as f, open(os.path.join(DEMO, name), "rb") as t:
                if name != "VARNOK.ini":
                    self.assertEqual(f.read(), t.read(), name)
        self.assertTrue(os.access(os.path.join(self.root, "NIGHTTONE.exe"), os.X_OK))
        self.assertIn("port=sim\n", self.settings().decode())

    def test_an_explicit_folder_and_a_missing_template(self):
        other = os.path.join(self.dir, "elsewhere")
        result = self.run_tool("init-root", other, "--from", DEMO)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(other, "VARNOK.ini")))
        self.assertFalse(os.path.exists(self.root))
        self.assertRefused(self.run_tool("init-root", "--from", os.path.join(self.dir, "none")),
                           "no template drive root")


class DashboardArguments(ToolCase):
    """The dashboard takes no arguments: given some (its toolkit's own among them), it does as without."""

    def first_frame(self, *args):
        env = environment(self.root, QT_QPA_PLATFORM="offscreen", VARNOK_FIRST_FRAME_EXIT="1")
        env.pop("DISPLAY", None)
        return subprocess.run([VARNOK, *args], env=env, capture_output=True, text=True, timeout=60)

    def test_arguments_change_nothing(self):
        self.make_root(port="")
        plain = self.first_frame()
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertRegex(plain.stdout, r"^first-frame \d+\n$")
        for args in (["--console"], ["-platform", "xcb"], ["-platform", "xcb", "--console", "-reverse", "x"],
                     ["--first-frame-exit"]):
            with self.subTest(args=args):
                given = self.first_frame(*args)
                self.assertEqual(given.returncode, 0, given.stderr)
                self.assertRegex(given.stdout, r"^first-frame \d+\n$")
                self.assertEqual(given.stderr, plain.stderr)
        self.assertEqual(os.listdir(self.root).count("trips.csv"), 0)


class RecordCut(ToolCase):
    """A recording ended by a closed terminal is whole; one cut by a crash keeps its whole records on request."""

    def test_a_hangup_ends_the_recording_with_its_end_line(self):
        self.make_root()
        recording = os.path.join(self.root, "drive.rec")
        tool = subprocess.Popen([VARNOKCTL, "record", recording], env=environment(self.root),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not os.path.exists(recording):
                time.sleep(0.05)
            time.sleep(2)  # a simulated drive gives some hundred reads meanwhile
            tool.send_signal(signal.SIGHUP)
            out, err = tool.communicate(timeout=30)
        finally:
            tool.kill()
        self.assertEqual(tool.returncode, 0, err)
        with open(recording) as f:
            lines = f.read().splitlines(keepends=True)
        self.assertRegex(lines[-1], r"^end \d+\n$")
        records = int(lines[-1].split()[1])
        self.assertGreater(records, 0)
        self.assertIn("records=%d\n" % records, out)
        self.set_value("port", "replay:drive.rec")
        self.assertEqual(self.run_tool("status").returncode, 0)

        # Cut by a power cut: no end line, the last record torn in the middle.
        cut = os.path.join(self.root, "cut.rec")
        with open(cut, "w") as f:
            f.write("".join(lines[:-1])[:-3])
        self.set_value("port", "replay:cut.rec")
        result = self.run_tool("status")
        self.assertEqual(result.returncode, 1)
        self.assertIn("its %d whole records can be replayed after: varnokctl salvage" % (records - 1),
                      status_map(result.stdout)["opened"])

        salvaged = os.path.join(self.root, "salvaged.rec")
        result = self.run_tool("salvage", cut, salvaged)
        self.assertEqual(result.returncode, 0, result.stderr)
        told = status_map(result.stdout)
        self.assertEqual((told["records"], told["dropped_lines"]), (str(records - 1), "1"))
        with open(salvaged) as f:
            kept = f.read().splitlines(keepends=True)
        self.assertEqual(kept[-1], "end %d\n" % (records - 1))
        self.assertEqual([l for l in kept if not l.startswith("#")][:-1], [l for l in lines if not l.startswith("#")][:records])
        self.set_value("port", "replay:salvaged.rec")
        self.assertEqual(self.run_tool("status").returncode, 0)

        # The default stays: the cut file is still refused; a salvage never overwrites, and a whole
        # recording needs none.
        self.assertRefused(self.run_tool("salvage", cut, salvaged), "exists already")
        self.assertRefused(self.run_tool("salvage", recording, os.path.join(self.root, "again.rec")),
                           "the recording is complete")
        self.assertRefused(self.run_tool("salvage", os.path.join(self.root, "VARNOK.ini"), os.path.join(self.root, "x.rec")),
                           "not a line recording")


class OutputFiles(ToolCase):
    """What the tool writes where a name is given: never one of the drive root's own files, never a
    recording it would replace without being told, never the one being replayed; a failed write
    leaves the old file as it was."""

    def drive_two_tanks(self):
        self.make_root()
        for tim, pulses, litres, more in (("0", "0", "40", ["--odometer", "48210"]),
                                          ("1000", "1276355", "37", ["--price", "55.9"]),
                                          ("2000", "2578149", "41", [])):
            self.set_value("tim", tim)
            self.set_value("impuls_speed", pulses)
            result = self.run_tool("fillup", litres, *more)
            self.assertEqual(result.returncode, 0, result.stderr)

    def root_files(self):
        files = {}
        for name in sorted(os.listdir(self.root)):
            with open(os.path.join(self.root, name), "rb") as f:
                files[name] = f.read()
        return files

    def test_report_outputs_never_replace_a_file_of_the_drive_root(self):
        self.drive_two_tanks()
        os.symlink(os.path.join(self.root, "VARNOK.ini"), os.path.join(self.dir, "link.png"))
        os.link(os.path.join(self.root, "trips.csv"), os.path.join(self.dir, "hard.csv"))
        before = self.root_files()
        # Given from the drive root itself, by the names a technician sees there, or by a link.
        cases = [("--csv", "trips.csv", "trips.csv"), ("--png", "VARNOK.ini", "VARNOK.ini"),
                 ("--csv", "DAYTONE.exe", "DAYTONE.exe"), ("--png", "./NIGHTTONE.exe", "NIGHTTONE.exe"),
                 ("--png", os.path.join(self.dir, "link.png"), "VARNOK.ini"),
                 ("--csv", os.path.join(self.dir, "hard.csv"), "trips.csv")]
        for option, name, root_file in cases:
            with self.subTest(option=option, name=name):
                result = subprocess.run([VARNOKCTL, "report", option, name], env=environment(self.root),
                                        capture_output=True, text=True, timeout=60, cwd=self.root)
                self.assertRefused(result, "is the drive root's %s" % root_file)
                self.assertEqual(result.stdout, "", "refused before the table")
                self.assertEqual(self.root_files(), before)
        # The trip log still takes rows, and the report still reads it.
        self.assertEqual(self.run_tool("fillup", "20").returncode, 0)
        self.assertEqual(self.run_tool("report").returncode, 0)
        # An ordinary file is replaced as before, a new one made.
        fills = os.path.join(self.dir, "fills.csv")
        for _ in range(2):
            result = self.run_tool("report", "--csv", fills)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(fills) as f:
                self.assertTrue(f.read().startswith("date,odometer,"))

    def test_a_report_output_that_cannot_be_written_leaves_the_old_file_whole(self):
        import resource
        self.drive_two_tanks()
        old = b"an export kept from before\n" * 100
        for option, name in (("--csv", "fills.csv"), ("--png", "tanks.png")):
            with self.subTest(option=option):
                path = os.path.join(self.dir, name)
                with open(path, "wb") as f:
                    f.write(old)
                listing = sorted(os.listdir(self.dir))

                def small_files():
                    # Files beyond 64 bytes cannot be written: the write fails part way, as on a full card.
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
                result = subprocess.run([VARNOKCTL, "report", option, path], env=environment(self.root),
                                        capture_output=True, text=True, timeout=60, preexec_fn=small_files)
                self.assertRefused(result, "cannot write " + path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(sorted(os.listdir(self.dir)), listing, "no temporary file left")

    def test_every_refused_output_names_the_systems_reason(self):
        """A name in a folder that is not there, and a write that fails part way (files beyond 64
        bytes cannot be written, as on a full card): each says which file and why."""
        import resource
        self.drive_two_tanks()
        cut = os.path.join(self.dir, "cut.rec")
        with open(cut, "w") as f:
            f.write("varnok-lines 1\n" + "".join("%d 20 %d 1\n" % (i * 1000, i) for i in range(100)) + "12")
        missing = os.path.join(self.dir, "no-such-folder")
        for args in (["report", "--png", os.path.join(missing, "tanks.png")],
                     ["report", "--csv", os.path.join(missing, "fills.csv")],
                     ["record", os.path.join(missing, "drive.rec"), "1"],
                     ["record", os.path.join(missing, "drive.rec"), "1", "--force"],
                     ["salvage", cut, os.path.join(missing, "kept.rec")]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                path = [a for a in args if a.startswith(missing)][0]
                self.assertRefused(result, "cannot write %s: " % path)
                self.assertIn("No such file or directory", result.stderr)
                self.assertEqual(result.stdout, "", "refused before anything is shown")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        for args in (["record", os.path.join(self.dir, "drive.rec"), "3"],
                     ["salvage", cut, os.path.join(self.dir, "kept.rec")]):
            with self.subTest(args=args):
                result = subprocess.run([VARNOKCTL, *args], env=environment(self.root), capture_output=True,
                                        text=True, timeout=60, preexec_fn=small_files)
                self.assertRefused(result, "cannot write %s: File too large" % args[-2 if args[0] == "record" else -1])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kept.rec")), "no half copy left by salvage")

    def test_record_replaces_a_recording_only_when_forced_and_never_the_one_replayed(self):
        self.make_root()
        recording = os.path.join(self.root, "drive.rec")
        result = self.run_tool("record", recording, "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(recording, "rb") as f:
            kept = f.read()
        self.assertRefused(self.run_tool("record", recording, "1"), "exists already; name a new file or give --force")

        # The dashboard (and this record) replays it: not even --force replaces it, by any name.
        self.set_value("port", "replay:drive.rec")
        os.symlink(recording, os.path.join(self.dir, "link.rec"))
        os.link(recording, os.path.join(self.dir, "hard.rec"))
        for name in (recording, os.path.join(self.dir, "link.rec"), os.path.join(self.dir, "hard.rec")):
            with self.subTest(name=name):
                self.assertRefused(self.run_tool("record", name, "1", "--force"),
                                   "is the recording the port replays (port=replay:drive.rec)")
        # Nor the drive root's other files.
        settings = self.settings()
        open(os.path.join(self.root, "trips.csv"), "a").close()
        for name in ("VARNOK.ini", "trips.csv", "DAYTONE.exe"):
            with self.subTest(name=name):
                self.assertRefused(self.run_tool("record", os.path.join(self.root, name), "1", "--force"),
                                   "is the drive root's %s" % name)
        self.assertEqual(self.settings(), settings)
        with open(recording, "rb") as f:
            self.assertEqual(f.read(), kept)

        # Another recording is replaced when asked to.
        other = os.path.join(self.dir, "old.rec")
        with open(other, "w") as f:
            f.write("an old recording\n")
        self.assertRefused(self.run_tool("record", other, "1"), "exists already")
        result = self.run_tool("record", other, "1", "--force")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(other) as f:
            self.assertEqual(f.readline(), "varnok-lines 1\n")

class RecordReplay(ToolCase):
    """A simulated drive recorded and played back gives the totals the recording counted."""

    def test_recorded_sim_drive_replays_to_the_same_totals(self):
        seconds = os.environ.get("VARNOK_RECORD_SECONDS", "20")
        self.make_root()
        recording = os.path.join(self.root, "drive.rec")
        result = self.run_tool("record", recording, seconds, timeout=int(seconds) + 60)
        self.assertEqual(result.returncode, 0, result.stderr)
        recorded = status_map(result.stdout)
        self.assertGreater(int(recorded["impuls_speed"]), 0, result.stdout)
        self.assertGreater(int(recorded["injector_openings"]), 0, result.stdout)

        # A replay through the dashboard's monitor (watch runs the same thread), from a root at zero.
        self.set_value("port", "replay:drive.rec")
        result = self.run_tool("watch", str(int(seconds) + 3), timeout=int(seconds) + 60)
        self.assertEqual(result.returncode, 0, result.stderr)
        totals = dict(item.split("=") for item in result.stdout.splitlines()[-1].split()[1:])
        self.assertLessEqual(abs(int(totals["impuls_speed"]) - int(recorded["impuls_speed"])), 1)
        self.assertLessEqual(abs(int(totals["injector_openings"]) - int(recorded["injector_openings"])), 1)
        # One opening of the simulated engine lasts at most 15 ms.
        self.assertLessEqual(abs(float(totals["tim"]) - float(recorded["tim"])), 0.015)
        self.assertLessEqual(abs(float(totals["rashod"]) - float(recorded["rashod"])), 0.015 * 0.02455)
        self.assertLessEqual(abs(float(totals["dist"]) - float(recorded["dist"])), 0.39174208 * 1.001)

        # The same file cut short, or damaged, is refused by the replay with its reason.
        with open(recording) as f:
            lines = f.read().splitlines(keepends=True)
        for name, content, says in (("cut", "".join(lines[:-1]), "truncated: no end line"),
                                    ("damaged", "".join(lines[:5] + ["12 zz 0 0\n"] + lines[5:]), "not a record")):
            with self.subTest(name):
                with open(recording, "w") as f:
                    f.write(content)
                result = self.run_tool("status")
                self.assertEqual(result.returncode, 1)
                self.assertIn(says, status_map(result.stdout)["opened"])


# ---- The tool's command-line conventions: help and version everywhere, GNU option forms, usage
# errors with exit status 2 before anything is touched, data on stdout and notes on stderr, output
# for scripts, and the bash completion the package installs.

PACKAGING = os.path.join(os.path.dirname(DEMO), "packaging")
COMMANDS = ("status", "watch", "record", "salvage", "fillup", "calibrate", "report", "init-root", "help")


def help_options(text):
    """The long options a --help text lists, in its order."""
    return re.findall(r"(?m)^  (?:-\w, )?(--[a-z-]+)", text)


class Conventions(ToolCase):
    def test_help_and_version_everywhere_and_nothing_run(self):
        version = self.run_tool("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^varnokctl \(varnok\) \d+\.\d+\S*\n$")
        self.make_root()
        before = self.settings()
        for command in COMMANDS:
            for args in (["--help"], ["-h"], ["x", "--help", "3"], ["--version"]):
                with self.subTest(command=command, args=args):
                    result = subprocess.run([VARNOKCTL, command, *args], env=environment(self.root),
                                            capture_output=True, text=True, timeout=30, cwd=self.dir)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    if args == ["--version"]:
                        self.assertEqual(result.stdout, version.stdout)
                    else:
                        self.assertTrue(result.stdout.startswith("usage: varnokctl " + command), result.stdout)
                        self.assertIn("  -h, --help", result.stdout)
                        self.assertNotIn("not a number", result.stdout)
        # `record --help 3` once wrote a recording named --help.
        self.assertEqual(sorted(os.listdir(self.dir)), ["root"])
        self.assertEqual(self.settings(), before)
        self.assertEqual(self.trips(), [])

    def test_gnu_option_forms(self):
        self.make_root()
        for args, row_end in ((["20", "--price=1.5"], ",20,1.5,"),
                              (["--pri", "2,5", "--odometer=48210", "21"], ",21,2.5,48210"),
                              (["--partial", "--", "22"], ",22,,"),
                              (["23", "--price", "0"], ",23,0,")):
            with self.subTest(args=args):
                result = self.run_tool("fillup", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(self.trips()[-1].endswith(row_end), self.trips()[-1])
        self.assertIn(",fillup-partial,", self.trips()[3])

    def test_usage_errors_exit_2_and_touch_nothing(self):
        self.make_root()
        self.assertEqual(self.run_tool("fillup", "20").returncode, 0)
        before = (self.settings(), self.trips())
        cases = [
            (["fillup", "20", "--price"], "option --price needs a value (P)"),
            (["report", "--from"], "option --from needs a value (DATE)"),
            (["init-root", "--from"], "option --from needs a value (TEMPLATE_DIR)"),
            (["fillup", "20", "--partial=yes"], "option --partial takes no value"),
            (["fillup", "20", "--p", "1"], "option --p is ambiguous: --partial, --price"),
            (["status", "--verbose"], "unknown option --verbose"),
            (["fillup", "20", "--write"], "unknown option --write"),
            (["watch", "-x"], "unknown option -x"),
            (["status", "extra"], "too many arguments"),
            (["watch", "1", "2"], "too many arguments"),
            (["watch", "abc"], "SECONDS: 'abc' is not a number"),
            (["watch", "0"], "SECONDS must be positive"),
            (["record"], "too few arguments"),
            (["record", "f.rec", "-1"], "SECONDS must be positive"),
            (["salvage", "cut.rec"], "too few arguments"),
            (["init-root", "a", "b"], "too many arguments"),
            (["calibrate"], "too few arguments"),
            (["calibrate", "distance"], "needs KM, or --mark"),
            (["calibrate", "distance", "3", "--mark"], "--mark takes no KM"),
            (["calibrate", "fuel", "3"], "takes no number"),
            (["fillup", "99999"], "99999 l is more than a car's tank takes (at most 300)"),
            (["fillup", "300,5"], "more than a car's tank takes"),
            (["report", "--from", "2026-13-01"], "'2026-13-01' is not a date"),
            (["report", "--to", "2026-02-29"], "'2026-02-29' is not a date"),
            (["report", "--to", "2026-04-31"], "'2026-04-31' is not a date"),
            (["report", "--from", "2026-00-10"], "'2026-00-10' is not a date"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertUsageError(result, says)
                self.assertEqual(result.stdout, "")
        self.assertEqual((self.settings(), self.trips()), before)
        self.assertEqual(sorted(os.listdir(self.root)), ["DAYTONE.exe", "NIGHTTONE.exe", "VARNOK.ini", "trips.csv"])
        # A leap day and the last day of a month are dates; no tank in them is a refusal (1), not a usage error.
        for date in ("2024-02-29", "2026-04-30"):
            self.assertRefused(self.run_tool("report", "--from", date), "no tank in")
        for args, says in (([], "usage: varnokctl COMMAND"), (["--bogus"], "unknown option --bogus"),
                           (["stats"], "unknown command 'stats'")):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(says, result.stderr)
        self.assertEqual(self.run_tool("fillup", "300").returncode, 0, "a big tank is no slip")

    def test_a_wrong_word_is_told_in_one_line_with_the_name_it_is_near(self):
        """An unknown command or option: what was wrong (an option called an option), the near name
        where there is one, and where the help is; never the whole usage, and nothing run."""
        self.make_root()
        before = self.settings()
        try_help = "Try 'varnokctl --help' for more.\n"
        cases = [
            (["stat"], "varnokctl: unknown command 'stat'; did you mean 'status'?"),
            (["staus"], "varnokctl: unknown command 'staus'; did you mean 'status'?"),
            (["stauts", "--json"], "varnokctl: unknown command 'stauts'; did you mean 'status'?"),
            (["calibrat", "fuel"], "varnokctl: unknown command 'calibrat'; did you mean 'calibrate'?"),
            (["init"], "varnokctl: unknown command 'init'; did you mean 'init-root'?"),
            (["repot"], "varnokctl: unknown command 'repot'; did you mean 'report'?"),
            (["frobnicate"], "varnokctl: unknown command 'frobnicate'"),
            (["-x"], "varnokctl: unknown option -x"),
            (["--verbose"], "varnokctl: unknown option --verbose"),
            (["--verison"], "varnokctl: unknown option --verison; did you mean '--version'?"),
            (["--json", "status"], "varnokctl: unknown option --json"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(result.stderr, says + "\n" + try_help)
        # A command's options and calibrate's two words: the same rule, with the command's usage line.
        cases = [
            (["status", "--jsn"], "varnokctl status: unknown option --jsn; did you mean '--json'?"),
            (["fillup", "20", "--prise", "1"], "varnokctl fillup: unknown option --prise; did you mean '--price'?"),
            (["fillup", "20", "--parital"], "varnokctl fillup: unknown option --parital; did you mean '--partial'?"),
            (["report", "--form", "2026-01-01"], "varnokctl report: unknown option --form; did you mean '--from'?"),
            (["calibrate", "fuel", "--wirte"], "varnokctl calibrate: unknown option --wirte; did you mean '--write'?"),
            (["record", "x.rec", "--hlep"], "varnokctl record: unknown option --hlep; did you mean '--help'?"),
            (["calibrate", "distnace", "3"],
             "varnokctl calibrate: calibrate what? 'distance' or 'fuel', not 'distnace'; did you mean 'distance'?"),
            (["status", "--verbose"], "varnokctl status: unknown option --verbose"),
            (["help", "stat"], "varnokctl help: unknown command 'stat'; did you mean 'status'?"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertUsageError(result, says)
                lines = result.stderr.splitlines()
                self.assertEqual(lines[0], says)
                # Then only the command's usage forms and where its help is.
                self.assertTrue(lines[1].startswith("usage: varnokctl %s" % args[0]), result.stderr)
                self.assertTrue(all(l.startswith("       varnokctl ") for l in lines[2:-1]), result.stderr)
                self.assertEqual(lines[-1], "Try 'varnokctl %s --help' for more." % args[0])
        self.assertEqual(self.settings(), before)
        self.assertEqual(sorted(os.listdir(self.root)), ["DAYTONE.exe", "NIGHTTONE.exe", "VARNOK.ini"])

    def test_help_command_prints_what_help_prints(self):
        for args, same_as in [(["help"], ["--help"])] + [(["help", c], [c, "--help"]) for c in COMMANDS]:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout, self.run_tool(*same_as).stdout)
        self.assertIn("\n  help [COMMAND] ", self.run_tool("--help").stdout)
        self.assertUsageError(self.run_tool("help", "status", "watch"), "too many arguments")

    def test_watch_figures_on_stdout_notes_on_stderr(self):
        self.make_root()
        result = self.run_tool("watch", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        self.assertEqual(len(watch_table(self, result.stdout)), 1)
        self.assertTrue(lines[2].startswith("totals: dist="), lines[2])
        self.assertIn('line device "sim" open', result.stderr)
        self.assertIn("live figures once a second", result.stderr)

    def test_a_root_in_the_other_separator_is_refused_with_the_init_root_hint(self):
        # Whole totals read alike in both locales: only the two constants differ, as on a fresh root.
        self.make_root(lang="C.UTF-8", dist="1500")
        hint = "written with '.' but this locale (ru_RU.UTF-8) writes ',': run 'varnokctl init-root' under this locale"
        for args in (["fillup", "30,5"], ["calibrate", "distance", "--mark"], ["watch", "1"],
                     ["record", os.path.join(self.dir, "drive.rec"), "1"]):
            with self.subTest(args=args):
                result = self.run_tool(*args, lang="ru_RU.UTF-8")
                self.assertRefused(result, hint)
        status = self.run_tool("status", lang="ru_RU.UTF-8")
        self.assertIn(hint, status_map(status.stdout)["k_dist"])
        self.assertEqual(self.trips(), [], "no row with k_dist=0,k_rashod=0")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "drive.rec")))
        # Following the hint: the same root remade under this locale takes the fill-up with its values.
        self.assertEqual(self.run_tool("init-root", "--from", DEMO, lang="ru_RU.UTF-8").returncode, 0)
        result = self.run_tool("fillup", "30,5", lang="ru_RU.UTF-8")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(self.trips()[1], r",fillup,1500,0,0,0,0.39174208,0.02455,30.5,,$")

    def test_status_json_and_which_totals(self):
        import json
        import socket
        import threading
        self.make_root(dist="1500")
        text = self.run_tool("status")
        result = self.run_tool("status", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        status = json.loads(result.stdout)
        lines = status_map(text.stdout)
        # The same report as the lines: every key, text values alike, numbers typed.
        for key, value in lines.items():
            if key in ("opened", "totals") or isinstance(status[key], dict):
                continue
            self.assertEqual(status[key], value, key)
        self.assertIs(status["opened"], True)
        self.assertEqual(status["dist"], {"text": "1500", "number": 1500})
        self.assertEqual(status["k_dist"]["number"], 0.39174208)
        self.assertEqual(status["totals"], "saved")
        self.assertRegex(lines["totals"], r"^saved \(no dashboard runs on this drive root; the file was last written ")

        self.set_value("k_rashod", "0,02455")
        self.set_value("port", "/dev/null/none")
        status = json.loads(self.run_tool("status", "--json").stdout)
        self.assertIs(status["opened"], False)
        self.assertIn("/dev/null/none", status["device"])
        self.assertTrue(status["open_failure"])
        self.assertIsNone(status["k_rashod"]["number"])
        self.assertIn("is not a valid floating point value", status["k_rashod"]["error"])

        # Something answering for this drive root as the dashboard does: the totals are its screen's.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(save_request_address(self.root))
        listener.listen(4)

        def answer(line):
            conn, _ = listener.accept()
            conn.sendall(line)
            conn.close()
        try:
            for line, totals, says, dist in (
                    (b"totals dist=2500 impuls_speed=7\n", "live", "the running dashboard's totals on its screen now",
                     {"text": "2500", "number": 2500}),
                    (b"not now: a box is up\n", "saved", "did not tell its totals (not now: a box is up)",
                     {"text": "1500", "number": 1500})):
                with self.subTest(line=line):
                    thread = threading.Thread(target=answer, args=(line,))
                    thread.start()
                    status = json.loads(self.run_tool("status", "--json").stdout)
                    thread.join(timeout=10)
                    self.assertEqual(status["totals"], totals)
                    self.assertIn(says, status["totals_note"])
                    self.assertEqual(status["dist"], dist)
        finally:
            listener.close()

    def test_status_json_is_utf8_whatever_the_files_hold(self):
        import json
        self.make_root()
        # A port written in the dashboard's own cp1251, and a foreign trips.csv whose first line is
        # cut for the message inside a letter.
        self.set_value("port", "/dev/ttyЮ")
        header = "a" + "Дата" * 30
        self.assertRaises(UnicodeDecodeError, header.encode()[:80].decode)
        with open(os.path.join(self.root, "trips.csv"), "w") as f:
            f.write(header + "\n")
        result = subprocess.run([VARNOKCTL, "status", "--json"], env=environment(self.root), capture_output=True,
                                timeout=60)
        status = json.loads(result.stdout)
        self.assertEqual(status["port"], "/dev/tty\ufffd")
        self.assertIn('its first line "%s" is not the header' % header[:40], status["last_fillup"])
        self.assertNotIn("\ufffd", status["last_fillup"], "cut between two letters")

    def test_report_json_has_the_table_rows(self):
        import json
        self.make_root()
        # A tank's km come from the pulses between its fill-ups at the later row's k_dist.
        for tim, pulses, litres, price in (("0", "0", "40", "55"), ("1000", "1276355", "37", "55,9"),
                                           ("2000", "2578149", "41", None)):
            self.set_value("tim", tim)
            self.set_value("impuls_speed", pulses)
            result = self.run_tool("fillup", litres, *(["--price", price] if price else []))
            self.assertEqual(result.returncode, 0, result.stderr)
        table = self.run_tool("report", lang="ru_RU.UTF-8")
        result = self.run_tool("report", "--json", lang="ru_RU.UTF-8")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        rows = [l.split() for l in table.stdout.splitlines()[1:] if re.match(r"^\s*\d+\s", l)]
        self.assertEqual([t["number"] for t in report["tanks"]], [int(r[0]) for r in rows])
        for tank, row in zip(report["tanks"], rows):
            # The table's km, pump l and board l, rounded, from the same figures; a point whatever the locale.
            self.assertEqual(("%.1f" % tank["km"]).replace(".", ","), row[3])
            self.assertEqual(("%.2f" % tank["pump_litres"]).replace(".", ","), row[4])
            self.assertEqual(("%.2f" % tank["board_litres"]).replace(".", ","), row[5])
        self.assertAlmostEqual(report["tanks"][0]["cost"], 37 * 55.9, places=9)
        self.assertIsNone(report["tanks"][1]["cost"])
        self.assertEqual(report["total"]["whole_tanks"], 2)
        self.assertEqual(report["total"]["pump_litres"], 78)


class Completion(ToolCase):
    """The bash completion the package installs, driven as bash drives it."""

    SCRIPT = os.path.join(PACKAGING, "completion", "varnokctl")
    # With the bash-completion library loaded, as on a car PC's login shell, and bare.
    LIBRARY = "/usr/share/bash-completion/bash_completion"

    def complete(self, line):
        words = line.split(" ")
        replies = []
        for library in ([self.LIBRARY] if os.path.exists(self.LIBRARY) else []) + [None]:
            script = ('%s source "$0"; COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE="%s"; COMP_POINT=${#COMP_LINE}; '
                      '_varnokctl varnokctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
                      'printf "%%s\\n" "${COMPREPLY[@]}"' %
                      ('source %s;' % library if library else "", " ".join("'%s'" % w for w in words),
                       len(words) - 1, line))
            result = subprocess.run(["bash", "-c", script, self.SCRIPT], capture_output=True, text=True, timeout=30,
                                    cwd=self.dir, env=environment(self.root))
            self.assertEqual(result.stderr, "", library)
            replies.append(sorted(w for w in result.stdout.splitlines() if w))
        self.assertEqual(len(set(map(tuple, replies))), 1, "the same with and without the library: %s" % replies)
        return replies[0]

    def test_commands_and_each_commands_options_as_its_help_lists_them(self):
        self.assertEqual(self.complete("varnokctl "), sorted(COMMANDS + ("--help", "--version")))
        self.assertEqual(self.complete("varnokctl ca"), ["calibrate"])
        for command in COMMANDS:
            with self.subTest(command=command):
                listed = help_options(self.run_tool(command, "--help").stdout)
                self.assertEqual(self.complete("varnokctl %s --" % command), sorted(listed))
        self.assertEqual(self.complete("varnokctl calibrate "), ["distance", "fuel"])
        self.assertEqual(self.complete("varnokctl fillup --pr"), ["--price"])

    def test_options_of_calibrate_by_what_it_calibrates_and_commands_after_help(self):
        cases = [
            ("varnokctl calibrate fuel --", ["--force", "--help", "--version", "--write"]),
            ("varnokctl calibrate fuel --m", []),
            ("varnokctl calibrate --write fuel --", ["--force", "--help", "--version", "--write"]),
            ("varnokctl calibrate distance --", ["--force", "--help", "--mark", "--version", "--write"]),
            ("varnokctl calibrate distance 10 --m", ["--mark"]),
            ("varnokctl fillup 20 --ag", ["--again"]),
            ("varnokctl help ", sorted(COMMANDS)),
            ("varnokctl help st", ["status"]),
            ("varnokctl help status ", []),
        ]
        for line, offered in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), offered)

    def test_files_and_folders_where_the_command_takes_them(self):
        os.makedirs(os.path.join(self.dir, "tmpl"))
        open(os.path.join(self.dir, "drive.rec"), "w").close()
        self.assertEqual(self.complete("varnokctl record d"), ["drive.rec"])
        self.assertEqual(self.complete("varnokctl init-root --from t"), ["tmpl"])
        self.assertEqual(self.complete("varnokctl report --png d"), ["drive.rec"])

# ---- The trip log's file as the tool meets it: no regular file, an editor's byte-order mark ----

class TripLogFile(ToolCase):
    def test_a_log_that_is_no_regular_file_is_refused_at_once(self):
        self.make_root()
        path = os.path.join(self.root, "trips.csv")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for target in ("/dev/zero", "/dev/full", fifo):
            for args in (["report"], ["fillup", "20"]):
                with self.subTest(target=target, args=args):
                    if os.path.lexists(path):
                        os.unlink(path)
                    os.symlink(target, path)
                    # A tool that read on would not answer within the time.
                    self.assertRefused(self.run_tool(*args, timeout=20), "not a regular file")

    def test_a_log_an_editor_saved_with_a_byte_order_mark_is_read_and_appended_to(self):
        self.make_root()
        with open(os.path.join(self.root, "trips.csv"), "wb") as f:
            f.write(b"\xef\xbb\xbftime,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
                    b"2026-03-01T09:00:00+03:00,fillup,10000,0.8,32.6,25527,0.39174208,0.02455,40,55.9,48210\n")
        self.set_value("impuls_speed", "1332510")
        self.set_value("tim", "1560.1")
        result = self.run_tool("fillup", "38.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.run_tool("report")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.splitlines()[1], r"^\s+1  2026-03-01  \d{4}-\d\d-\d\d  512\.0   38\.50    37\.50 ")

    def test_fill_ups_beside_the_one_time_rewrite_lose_no_row(self):
        # A log from before the odometer column, long enough that its rewrite takes a while; a loop
        # of fill-ups runs beside the one that brings the first reading.
        self.make_root()
        path = os.path.join(self.root, "trips.csv")
        old = ("time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\n" +
               "2026-03-01T09:00:00+03:00,exit,10000,0.8,32.6,25527,0.39174208,0.02455,,\n" * 20000)
        env = environment(self.root)
        lost = 0
        for attempt in range(5):
            with open(path, "w") as f:
                f.write(old)
            loop = subprocess.Popen(["/bin/sh", "-c", 'for i in $(seq 12); do "$0" fillup 1 --again >/dev/null || exit 1; done',
                                     VARNOKCTL], env=env)
            time.sleep(0.05 * attempt)
            reading = subprocess.run([VARNOKCTL, "fillup", "2", "--odometer", "1000"], env=env, capture_output=True,
                                     text=True, timeout=60)
            self.assertEqual(reading.returncode, 0, reading.stderr)
            self.assertEqual(loop.wait(timeout=120), 0)
            rows = self.trips()
            lost += 1 + 20000 + 12 + 1 - len(rows)
            self.assertEqual(rows[0].split(",")[-1], "odometer")
        self.assertEqual(lost, 0, "rows lost over 5 tries")

    def test_a_row_torn_inside_the_last_tank_is_named_by_calibrate_fuel_and_report(self):
        self.make_root(tim="1560.1", impuls_speed="1332510")
        with open(os.path.join(self.root, "trips.csv"), "w") as f:
            f.write("time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
                    "2026-03-01T09:00:00+03:00,fillup,10000,0.8,32.6,25527,0.39174208,0.02455,40,55.9,\n"
                    "2026-03-05T09:00:00+03:00,fillup,200000,0.8,600,510000,0.39174208,0.02455,1")  # a power cut
        result = self.run_tool("fillup", "38.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.trips()[2], "2026-03-05T09:00:00+03:00,fillup,200000,0.8,600,510000,0.39174208,0.02455,1,#torn")
        result = self.run_tool("calibrate", "fuel")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: trips.csv line 3 between them was torn by a power cut", result.stdout)
        self.assertIn("row torn by a power cut at line 3", self.run_tool("report").stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
