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


def status_map(output):
    return dict(line.split("=", 1) for line in output.splitlines())


class Status(ToolCase):
    def test_simulated_vehicle_opens_and_every_key_is_told(self):
        self.make_root()
        result = self.run_tool("status")
        self.assertEqual(result.returncode, 0, result.stderr)
        keys = [line.split("=", 1)[0] for line in result.stdout.splitlines()]
        self.assertEqual(keys, ["settings", "port", "device", "opened", "low_latency", "lines", "edge_counts",
                                "realtime", "k_dist", "k_rashod", "dist", "rashod", "tim", "impuls_speed", "last_fillup"])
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
        # Other dashboards may run on this machine meanwhile (tests beside this one): each is listed.
        entry = r"(granted \(SCHED_FIFO \d+\)|refused \(.+\)) in pid \d+"
        before = status_map(self.run_tool("status").stdout)["realtime"]
        self.assertRegex(before, r"^(no dashboard running; a start now would be %s|%s(; %s)*)$" % (expected, entry, entry))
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
            mine = [e for e in running.split("; ") if e.endswith(ours)]
            self.assertEqual(len(mine), 1, running)
            self.assertRegex(mine[0], "^" + expected + ours + "$")
        finally:
            dashboard.kill()
            dashboard.wait()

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
        self.assertEqual(s["k_rashod"], "0,02455 ('0,02455' is not a valid floating point value)")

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
                figures = [l for l in result.stdout.splitlines() if l.endswith(" s last")]
                self.assertEqual(len(figures), 1, result.stdout)
                self.assertTrue(figures[0].startswith(distance + " km  0 km/h  ---- rpm  0" +
                                                      ("," if lang.startswith("ru") else ".") + "00 l"),
                                figures[0])
                self.assertIn(" 0 l/100km ", figures[0])
                # No injection yet: the last opening as the dashboard's label shows it before its first notice.
                self.assertTrue(figures[0].endswith(" s injected  0 s last"), figures[0])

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

    def test_refusals_write_nothing(self):
        self.make_root()
        cases = [
            (["0"], "LITRES must be more than 0"),
            (["-3"], "LITRES must be more than 0"),
            (["abc"], "'abc' is not a number"),
            (["20", "--price", "-1"], "the price must not be negative"),
            (["20", "--full"], "unknown option --full"),
            ([], "usage"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                self.assertRefused(self.run_tool("fillup", *args), says)
        self.set_value("tim", "x")
        self.assertRefused(self.run_tool("fillup", "20"), "tim in the settings file: 'x' is not a valid")
        self.assertEqual(self.trips(), [])


class CalibrateFuel(ToolCase):
    def fill(self, tim, litres, *more):
        self.set_value("tim", tim)
        result = self.run_tool("fillup", litres, *more)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_two_full_fills_give_the_new_constant_written_only_when_asked(self):
        for lang, sep in (("C.UTF-8", "."), ("ru_RU.UTF-8", ",")):
            with self.subTest(lang=lang):
                shutil.rmtree(self.root, ignore_errors=True)
                self.make_root(lang=lang)
                self.set_value("tim", "0")
                self.assertEqual(self.run_tool("fillup", "26.0", lang=lang).returncode, 0)
                self.set_value("tim", "1000")
                self.assertEqual(self.run_tool("fillup", "26" + sep + "0", lang=lang).returncode, 0)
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
        self.set_value("dist", dist)
        self.set_value("tim", tim)
        result = self.run_tool("fillup", litres, *more)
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
        self.assertRefused(self.run_tool("report", "--from", "15.03.2026"), "is not a date (YYYY-MM-DD)")
        self.assertRefused(self.run_tool("report", "--from", "2026-04-01", "--to", "2026-03-01"), "lies after --to")
        self.assertRefused(self.run_tool("report", "--to", "2000-01-01"), "outside the dates")
        self.assertRefused(self.run_tool("fillup", "20", "--odometer", "-5"), "must not be negative")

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
        self.assertRefused(self.run_tool("calibrate", "distance", "0", "--write"), "more than 0 km")
        self.assertRefused(self.run_tool("calibrate", "distance", "5", "--write"), "beyond x0.5 to x2")
        self.run_tool("calibrate", "distance", "--mark")
        self.set_value("impuls_speed", "100")
        self.assertRefused(self.run_tool("calibrate", "distance", "1", "--write"), "below the mark's (2553)")
        self.set_value("impuls_speed", "2553")
        self.assertEqual(self.settings(), before)
        self.assertRefused(self.run_tool("calibrate", "speed"), "calibrate what?")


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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
