#!/usr/bin/python3
"""The real dashboard on a real X server, met as a driver and a screen reader meet it.

Starts Xvfb and a private D-Bus session (with the accessibility bus it activates), runs the real
varnok binary on a copy of the demo drive root, and checks what is on the screen (pixels of a
screenshot), what assistive technology reads (AT-SPI), what a touch on the exit picture does (the
totals on disk, exit status 0), and the two other ways out: no settings file, and a termination
signal.

Usage: dashboard_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import re
import shutil
import signal
import subprocess
import time

import xvfb_harness as h
from xvfb_harness import (DEMO, HEIGHT, WIDTH, DashboardCase, accessible_app, find_window, label_texts, pixel, point_at,
                          hold, screenshot, touch, wait_for, walk, window_origin)


class Dashboard(DashboardCase):
    def test_driver_sees_figures_reads_them_and_leaves_through_the_exit_picture(self):
        env = self.start()
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, "the dashboard window did not appear" + self.what_happened())
        x, y, w, h = window_origin(env, window)
        self.assertEqual((w, h), (WIDTH, HEIGHT))
        self.assertEqual((x, y), (0, 0), "on a screen of the design's size, the window is all of it")

        # Look at the screen once the figures are drawn (a mapped window may not have painted yet,
        # and on a busy machine its first frame can take a while).
        def lime_count(shot):
            return sum(1 for px in range(x + 504, x + 793) for py in range(y + 192, y + 288)
                       if pixel(shot, px, py) == (0, 255, 0))
        path = os.path.join(os.environ.get("VARNOK_ARTIFACTS", self.root), "dashboard.png")

        def drawn():
            shot = screenshot(env, path)
            return shot if lime_count(shot) > 500 else None
        shot = wait_for(drawn, 20, 0.5) or screenshot(env, path)
        self.assertEqual(pixel(shot, x + 100, y + 300), (0, 0, 0), "the main screen is black")
        self.assertGreater(lime_count(shot), 500, "the distance figure is drawn in lime digits")
        self.assertNotEqual(pixel(shot, x + 400, y + 540), (0, 0, 0), "the strip below the screens")

        # What a screen reader finds.
        app = accessible_app()
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        found = [(node.getRoleName(), node.name) for node in walk(app)]
        names = {name for _, name in found}
        self.assertIn("Литров.", names)
        self.assertIn("путь км.", names)
        self.assertTrue(any(role == "label" and name and name[0].isdigit() for role, name in found),
                        "a figure label is read out: %r" % found[:40])
        pictures = [n for n in names if n in ("reset all", "save and exit")]
        self.assertEqual(sorted(pictures), ["reset all", "save and exit"])

        # F1 alternates manual and automatic day/night mode; the mode label says which.
        self.assertIn("AUTO", names)
        point_at(env, x + 100, y + 300)
        for expected in ("MANU", "AUTO"):
            subprocess.run(["xdotool", "key", "F1"], env=env, check=True)
            self.assertIsNotNone(
                wait_for(lambda: expected in [n.name for n in walk(app) if n.getRoleName() == "label"], 10),
                "the mode label reads " + expected)

        # The strip below the screens, touched twice: service, trip table.
        for _ in range(2):
            touch(env, x + 400, y + 540)
        # A touch on the START cell of the first trip row starts a trip: its start time appears.
        touch(env, x + 2 * 160 + 80, y + 150)

        def trip_cells():
            cells = [n.name for n in walk(app) if n.getRoleName() in ("table cell", "column header")]
            return cells if any(len(c) >= 7 and c.count(":") == 2 for c in cells) else None
        cells = wait_for(trip_cells, 10)
        self.assertIsNotNone(cells, "a started trip shows its start time to a screen reader")
        self.assertIn("START", [n.name for n in walk(app)])

        # A real hold on the exit picture.
        hold(env, x + 760, y + 544)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        saved = self.settings().decode("ascii")
        values = dict(line.split("=", 1) for line in saved.splitlines() if "=" in line and not line.startswith(";"))
        for key in ("rashod", "dist", "tim", "impuls_speed"):
            self.assertIn(key, values)
            float(values[key])
        self.assertGreater(float(values["tim"]), 0.0, "the simulated injector ran: " + saved)
        self.assertEqual(values["port"], "sim")

    def test_the_reset_all_picture_answers_the_accessible_press(self):
        env = self.start()
        path = os.path.join(self.root, "VARNOK.ini")
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
        # Large totals from an earlier run, so the reset shows on disk whatever the car does now.
        text = h.with_totals(text)
        self.proc.kill()
        self.proc.wait()
        with open(path, "wb") as f:
            f.write(text.encode("ascii"))
        env = self.start(with_settings=False)
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, self.what_happened())
        app = accessible_app()
        self.assertIsNotNone(app)

        def pulse_total_shown():
            """Whether the pulse total from the file (or more) is on a label."""
            return any(name.isdigit() and int(name) >= int(dict(h.LARGE_TOTALS)["impuls_speed"]) for name in label_texts(app))
        self.assertTrue(wait_for(pulse_total_shown, 10), "the loaded pulse total is shown")
        reset = wait_for(lambda: next((n for n in walk(app) if n.name == "reset all"), None), 10)
        self.assertIsNotNone(reset, "the reset-all picture is on the accessibility bus")
        action = reset.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        action.doAction(next(i for i, n in enumerate(names) if n in ("press", "click")))
        # The press is an animated click that ends a moment after the call returns: the touch on
        # the exit picture waits until the reset is seen, not for a fixed time.
        self.assertTrue(wait_for(lambda: not pulse_total_shown(), 10), "the reset is shown")
        x, y, _, _ = window_origin(env, window)
        hold(env, x + 760, y + 544)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        values = dict(line.split("=", 1) for line in self.settings().decode("ascii").splitlines() if "=" in line)
        self.assertLess(float(values["dist"]), 1000)
        self.assertLess(float(values["rashod"]), 1)
        self.assertLess(float(values["tim"]), 20)
        self.assertLess(int(values["impuls_speed"]), 3000)

    def test_no_settings_file_shows_only_the_message_and_ends_with_zero(self):
        env = self.start(with_settings=False)
        box = find_window(env, "Ошибка")
        self.assertIsNotNone(box, "the missing-file message did not appear" + self.what_happened())
        self.assertIsNone(find_window(env, "Varnok115", timeout=0.5), "no dashboard window")
        # Dismissed as a screen-reader user would: the box's OK button, pressed through AT-SPI.
        app = accessible_app()
        self.assertIsNotNone(app)
        ok = wait_for(lambda: next((n for n in walk(app) if n.getRoleName() == "push button" and n.name == "OK"), None), 10)
        self.assertIsNotNone(ok, "the message box has an OK button")
        labels = [n.name for n in walk(app) if n.getRoleName() == "label"]
        self.assertIn("Файл настроек не найден", labels)
        action = ok.queryAction()
        action.doAction(next(i for i in range(action.nActions) if action.getName(i).lower() in ("press", "click")))
        self.assertEqual(self.proc.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "VARNOK.ini")))

    def test_a_termination_signal_closes_without_saving(self):
        # A file without the two saving settings: a close from elsewhere saves nothing.
        shutil.copytree(DEMO, self.root, dirs_exist_ok=True)
        path = os.path.join(self.root, "VARNOK.ini")
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
        text, count = re.subn(r"(?m)^(park_save|term_save)=.*\n", "", text)
        self.assertEqual(count, 2)
        with open(path, "wb") as f:
            f.write(text.encode("ascii"))
        env = self.start(with_settings=False)
        self.assertIsNotNone(find_window(env, "Varnok115"), self.what_happened())
        before = self.settings()
        time.sleep(1)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        self.assertEqual(self.settings(), before)


if __name__ == "__main__":
    h.main(__file__)
