#!/usr/bin/python3
"""The real dashboard on a real X server, where a driver met its faults.

Keys pressed with xdotool after touches on every kind of control: a control on a hidden screen
takes none of them (the trip rows and totals are read through AT-SPI). A missing settings file:
one box whatever the pace; closing it, or a termination signal while a start-up box is up, ends
the program with status 0 and writes nothing. A settings file whose calibration does not convert
keeps the driver's totals on disk.

Usage: faults_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import re
import signal
import subprocess
import time

import xvfb_harness as h
from xvfb_harness import (DashboardCase, accessible_app, find_window, label_texts, point_at, touch, wait_for, walk,
                          window_origin)

# A device that does not exist: no monitor runs, so every figure stays as loaded.
STILL_SETTINGS = (
    "[const]\r\nport=/nonexistent/varnok-still\r\nk_rashod=0.02455\r\nk_dist=0.39174208\r\n"
    "[data]\r\ndist=1500\r\nrashod=2.5\r\ntim=101.75\r\nimpuls_speed=4321\r\nGamma=1\r\n"
    "t_day=00:00:00\r\nt_night=23:59:59\r\n")

STRIP = (400, 540)


def key(env, *names):
    subprocess.run(["xdotool", "key", "--delay", "40", *names], env=env, check=True)


class StillDashboard(DashboardCase):
    """The dashboard over a settings file of the test's own, with no car."""

    def start_still(self, text=STILL_SETTINGS):
        with open(os.path.join(self.root, "VARNOK.ini"), "wb") as f:
            f.write(text.encode("ascii"))
        env = self.start(with_settings=False)
        self.window = find_window(env, "Varnok115")
        self.assertIsNotNone(self.window, "the dashboard window did not appear" + self.what_happened())
        self.x, self.y, _, _ = window_origin(env, self.window)
        self.app = accessible_app()
        self.assertIsNotNone(self.app, "the program is not on the accessibility bus")
        self.assertIsNotNone(wait_for(lambda: self.mode() in ("AUTO", "MANU"), 10), "the mode label")
        # Keys go to the window under the pointer (no window manager).
        point_at(env, self.x + 100, self.y + 300)
        return env

    def at(self, px, py):
        return self.x + px, self.y + py

    def touch_at(self, env, px, py):
        touch(env, *self.at(px, py))

    def mode(self):
        return next((name for name in label_texts(self.app) if name in ("AUTO", "MANU")), None)

    def settle(self, env):
        """Waits until every key and touch before it has been handled: F1 twice, each seen."""
        for _ in range(2):
            before = self.mode()
            key(env, "F1")
            self.assertIsNotNone(wait_for(lambda: self.mode() not in (None, before), 10),
                                 "F1 was not handled" + self.what_happened())

    def table(self):
        node = next((n for n in walk(self.app) if n.getRoleName() == "table"), None)
        self.assertIsNotNone(node, "the trip grid is on the accessibility bus")
        return node.queryTable()

    def trip_rows(self):
        """Per trip row, its start-time cell; a running or stopped trip shows hh:mm:ss there."""
        table = self.table()
        return [table.getAccessibleAt(row, 0).name for row in range(1, 5)]

    def running(self):
        return [bool(re.fullmatch(r"\d{2}:\d{2}:\d{2}", cell or "")) for cell in self.trip_rows()]

    def labels(self):
        return sorted(name for name in label_texts(self.app) if name not in ("AUTO", "MANU"))

    def visible_screen(self):
        """1 trip table, 2 main, 3 service: the panel AT-SPI says is showing."""
        import pyatspi
        for node in walk(self.app):
            if node.name in ("Panel1", "Panel2", "Panel3") and node.getState().contains(pyatspi.STATE_SHOWING):
                return int(node.name[-1])
        return None

    def show_screen(self, env, screen):
        for _ in range(3):
            shown = self.visible_screen()
            if shown == screen:
                return
            key(env, "Up")
            # Until this key is seen (however long a busy machine takes), or else Up is pressed
            # again on a screen that is still changing.
            wait_for(lambda: self.visible_screen() not in (None, shown), 10)
        self.assertEqual(self.visible_screen(), screen)


class HiddenScreensTakeNoKey(StillDashboard):
    def test_the_key_that_hides_the_grid_does_not_move_it_nor_do_the_next_keys(self):
        env = self.start_still()
        self.show_screen(env, 1)
        self.touch_at(env, 2 * 160 + 80, 150)  # START, row 1
        self.assertIsNotNone(wait_for(lambda: self.running() == [True, False, False, False], 10), self.trip_rows())
        key(env, "Down", "Down", "Down")  # main, service, trip table
        self.settle(env)
        self.assertEqual(self.visible_screen(), 1)
        # The Down that left the table started nothing in row 2.
        self.assertEqual(self.running(), [True, False, False, False], self.trip_rows())

        # From the main screen, Right twice would walk the grid to STOP, then RESET.
        self.show_screen(env, 2)
        rows = self.trip_rows()
        key(env, "Right", "Right")
        self.settle(env)
        self.assertEqual(self.trip_rows(), rows)
        self.assertEqual(self.running(), [True, False, False, False])

    def test_space_on_the_main_screen_does_not_press_a_hidden_reset_button(self):
        env = self.start_still()
        self.show_screen(env, 3)
        h.hold(env, *self.at(304 + 50, 16 + 30))  # Button4, held: the injector total goes to 0
        self.assertIsNotNone(wait_for(lambda: "101.75" not in self.labels(), 10), self.labels())
        key(env, "Right")  # the toolkit's navigation: the focus moves on to Button5, unpressed
        self.settle(env)
        self.assertIn("4321", self.labels())
        self.touch_at(env, *STRIP)  # trip table
        self.touch_at(env, *STRIP)  # main screen
        self.settle(env)
        self.assertEqual(self.visible_screen(), 2)
        labels = self.labels()
        key(env, "space", "Return", "Left", "Right", "space")
        self.settle(env)
        self.assertEqual(self.labels(), labels)
        self.assertIn("4321", labels, "the pulse total")

    def test_no_key_on_any_screen_reaches_a_control_on_a_hidden_one(self):
        env = self.start_still()
        self.show_screen(env, 1)
        self.touch_at(env, 2 * 160 + 80, 450)  # a running trip on row 4
        kinds = [
            ("trip grid START cell", 1, (2 * 160 + 80, 250)),
            ("trip grid heading", 1, (80, 50)),
            ("RESET button", 3, (304 + 50, 16 + 30)),
            ("caption", 3, (330 + 10, 256 + 10)),
            ("figure", 2, (700, 240)),
            ("screen background", 3, (600, 450)),
        ]
        for what, screen, point in kinds:
            for leave in ("Up", "strip"):
                with self.subTest(what=what, leave=leave):
                    self.show_screen(env, screen)
                    self.touch_at(env, *point)
                    if what == "screen background":
                        self.show_screen(env, screen)
                    if leave == "Up":
                        key(env, "Up")
                    else:
                        self.touch_at(env, *STRIP)
                    self.settle(env)
                    self.assertNotEqual(self.visible_screen(), screen)
                    for _ in range(3):
                        shown = self.visible_screen()
                        trips, labels = self.trip_rows(), self.labels()
                        key(env, "Right", "Right", "space", "Return", "Left")
                        self.settle(env)
                        # A control on the screen in view may take these keys; none on a hidden one.
                        if shown != 1:
                            self.assertEqual(self.trip_rows(), trips, "keys on screen %d" % shown)
                        if shown != 3:
                            self.assertEqual(self.labels(), labels, "keys on screen %d" % shown)
                        key(env, "Up")


class StartUpBoxes(StillDashboard):
    def boxes(self, app):
        """The program's windows that are up now, as AT-SPI lists them (the dashboard included)."""
        import pyatspi
        return [w.name for w in app if w is not None and w.getState().contains(pyatspi.STATE_SHOWING)]

    def ok_button(self, app):
        return next((n for n in walk(app) if n.getRoleName() == "push button" and n.name == "OK"), None)

    def test_a_slow_driver_sees_one_missing_file_box_and_leaves_with_one_touch(self):
        started = time.monotonic()
        self.start(with_settings=False)
        app = accessible_app()
        self.assertIsNotNone(app, "the program is not on the accessibility bus" + self.what_happened())
        self.assertIsNotNone(wait_for(lambda: self.ok_button(app), 10), "the missing-file box" + self.what_happened())
        # The wake-up check would come due every 2 s and the day/night re-evaluation every 10 s.
        for at in (1, 3, 12):
            time.sleep(max(0.0, started + at - time.monotonic()))
            self.assertEqual(self.boxes(app), ["Ошибка"], "at %d s" % at)
        time.sleep(max(0.0, started + 15.5 - time.monotonic()))
        ok = self.ok_button(app)
        action = ok.queryAction()
        action.doAction(next(i for i in range(action.nActions) if action.getName(i).lower() in ("press", "click")))
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
        self.assertFalse(os.path.exists(os.path.join(self.root, "VARNOK.ini")))

    def test_a_termination_signal_during_a_start_up_box_ends_with_zero_writing_nothing(self):
        broken = STILL_SETTINGS.replace("k_rashod=0.02455\r\n", "")
        for case, text in (("missing-file box", None), ("report of a setting that does not convert", broken)):
            with self.subTest(case):
                for name in os.listdir(self.root):
                    os.unlink(os.path.join(self.root, name))
                if text is not None:
                    with open(os.path.join(self.root, "VARNOK.ini"), "wb") as f:
                        f.write(text.encode("ascii"))
                self.start(with_settings=False)
                app = accessible_app()
                self.assertIsNotNone(app, self.what_happened())
                self.assertIsNotNone(wait_for(lambda: self.ok_button(app), 10), "a start-up box" + self.what_happened())
                time.sleep(2.5)  # past the first due time of the wake-up check
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
                if text is None:
                    self.assertFalse(os.path.exists(os.path.join(self.root, "VARNOK.ini")))
                else:
                    self.assertEqual(self.settings().decode("ascii"), text)
                self.log.close()


    def test_closing_the_missing_file_box_ends_with_zero_writing_nothing(self):
        env = self.start(with_settings=False)
        box = find_window(env, "Ошибка")
        self.assertIsNotNone(box, "the missing-file box" + self.what_happened())
        h.close_window(env["DISPLAY"], box)
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
        self.assertEqual(os.listdir(self.root), [])


class FailedLoadKeepsTheTotals(StillDashboard):
    def values(self):
        text = self.settings().decode("ascii")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def test_a_constant_that_does_not_convert_keeps_the_totals_through_the_exit_picture(self):
        for case, reset_all in (("exit picture", False), ("reset-all, then the exit picture", True)):
            with self.subTest(case):
                for name in os.listdir(self.root):
                    os.unlink(os.path.join(self.root, name))
                text = STILL_SETTINGS.replace("port=/nonexistent/varnok-still", "port=sim")
                text = text.replace("k_rashod=0.02455\r\n", "k_rashod=0.0245S\r\n")
                with open(os.path.join(self.root, "VARNOK.ini"), "wb") as f:
                    f.write(text.encode("ascii"))
                env = self.start(with_settings=False)
                app = accessible_app()
                self.assertIsNotNone(app, self.what_happened())
                ok = wait_for(lambda: next((n for n in walk(app) if n.getRoleName() == "push button"
                                            and n.name == "OK"), None), 10)
                self.assertIsNotNone(ok, "the error report" + self.what_happened())
                labels = [n.name for n in walk(app) if n.getRoleName() == "label"]
                self.assertIn("'0.0245S' is not a valid floating point value.", labels)
                action = ok.queryAction()
                action.doAction(next(i for i in range(action.nActions)
                                     if action.getName(i).lower() in ("press", "click")))
                window = find_window(env, "Varnok115")
                self.assertIsNotNone(window, self.what_happened())
                x, y, _, _ = window_origin(env, window)
                self.assertIsNotNone(wait_for(lambda: "1.49" in [n.name for n in walk(app)], 10),
                                     "the loaded distance is shown")
                if reset_all:
                    h.hold(env, x + 40, y + 540)
                    self.assertIsNotNone(wait_for(lambda: "1.49" not in [n.name for n in walk(app)], 10))
                h.hold(env, x + 760, y + 544)
                self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
                values = self.values()
                expected = ({"dist": "0", "rashod": "0", "tim": "0", "impuls_speed": "0"} if reset_all else
                            {"dist": "1500", "rashod": "2.5", "tim": "101.75", "impuls_speed": "4321"})
                self.assertEqual({k: values[k] for k in expected}, expected)
                self.assertEqual(values["k_rashod"], "0.0245S", "the constants are never written")
                self.log.close()


if __name__ == "__main__":
    h.main(__file__)
