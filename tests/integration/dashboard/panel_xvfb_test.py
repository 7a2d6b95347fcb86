#!/usr/bin/python3
"""The real dashboard on the screens car PCs have: it fills each, scaled from the design, and a
driver's touches find every control at its scaled place.

For each screen of the table, on an Xvfb of that size: the whole window on the screen, centred,
at the expected size and black around it; the captions a screen reader reads unchanged; real
touches (xdotool) on the background cycling main, service and trip screens, on the reset-all cross
zeroing the totals, on the exit cross saving and leaving; a screenshot of each screen kept in
VARNOK_ARTIFACTS/screens/. The missing-file box appears whole on each screen.

Usage: panel_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import re
import shutil
import subprocess

import xvfb_harness as h
from xvfb_harness import (DEMO, DashboardCase, XServer, accessible_app, find_window, label_texts, pixel,
                          hold, screenshot, touch, wait_for, walk, window_origin, x_env)

# Screen -> the dashboard's client area on it: the design's aspect, as large as the screen allows.
SCREENS = [
    ((800, 480), (660, 480)),     # the common 7-inch panel
    ((1024, 600), (825, 600)),
    ((1280, 800), (1100, 800)),
    ((792, 576), (792, 576)),     # the design's own
]

CAPTIONS = {
    "main": ["Литров.", "Л/Мин", "Об/Мин", "путь км.", "км/ч."],
    "service": ["open time injector", "кол-во импульсов датчика скорости", "injector open", "Руб.", "Л/100км"],
}

SCREENS_DIR = os.path.join(os.environ.get("VARNOK_ARTIFACTS", "build"), "screens")


def showing(app, name):
    import pyatspi
    return any(n.name == name and n.getState().contains(pyatspi.STATE_SHOWING) for n in walk(app))


class Panels(DashboardCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.x.stop()  # each screen size gets a server of its own below

    @classmethod
    def tearDownClass(cls):
        pass

    def on_screen(self, size):
        """An Xvfb of `size` for this test's runs, and the environment that reaches it."""
        server = XServer(size)
        self.addCleanup(server.stop)
        env = dict(self.env, DISPLAY=server.display)
        os.environ["DISPLAY"] = server.display
        return env

    def start_on(self, env, with_settings=True):
        saved = self.env
        self.env = env
        try:
            return self.start(with_settings)
        finally:
            self.env = saved

    def test_the_dashboard_fills_each_screen_and_every_touch_finds_its_control(self):
        os.makedirs(SCREENS_DIR, exist_ok=True)
        for (sw, sh), (ww, wh) in SCREENS:
            with self.subTest(screen="%dx%d" % (sw, sh)):
                self.root = self.fresh_root()
                env = self.on_screen((sw, sh))
                self.large_totals()
                env = self.start_on(env, with_settings=False)
                window = find_window(env, "Varnok115")
                self.assertIsNotNone(window, self.what_happened())
                x, y, w, hh = window_origin(env, window)
                self.assertEqual((w, hh), (ww, wh), "the design's aspect, as large as the screen allows")
                self.assertEqual((x, y), ((sw - ww) // 2, (sh - wh) // 2), "centred, all of it on the screen")
                k = wh / 576

                def at(dx, dy):
                    return x + round(dx * k), y + round(dy * k)

                app = accessible_app()
                self.assertIsNotNone(app, "the program is not on the accessibility bus")
                self.assertTrue(wait_for(lambda: all(showing(app, c) for c in CAPTIONS["main"]), 10),
                                "the main screen's captions, unchanged: %r" % label_texts(app))
                name = "%dx%d" % (sw, sh)
                shot = self.shoot(env, name + "-main.png", lambda s: self.count(s, x, y, w, hh, (0, 255, 0)) > 500)
                # Black around the window, where the screen is larger than the design's aspect.
                if sw > ww:
                    self.assertEqual(pixel(shot, x // 2, sh // 2), (0, 0, 0), "black left of the window")
                    self.assertEqual(pixel(shot, x + ww + (sw - x - ww) // 2, sh // 2), (0, 0, 0))
                self.assertEqual(pixel(shot, *at(100, 300)), (0, 0, 0), "the main screen is black")

                # The background: main, service (the first touch already counts), trip table, main.
                touch(env, *at(100, 300))
                self.assertTrue(wait_for(lambda: all(showing(app, c) for c in CAPTIONS["service"]), 10),
                                "a touch on the background shows the service screen")
                self.assertFalse(showing(app, "Литров."))
                self.shoot(env, name + "-service.png", lambda s: self.count(s, x, y, w, hh, (255, 255, 255)) > 200)
                touch(env, *at(400, 540))  # the strip below the screens
                self.assertTrue(wait_for(lambda: showing(app, "START"), 10), "then the trip table")
                self.shoot(env, name + "-trips.png", lambda s: self.count(s, x, y, w, hh, (255, 255, 255)) == 0)
                touch(env, *at(400, 540))
                self.assertTrue(wait_for(lambda: showing(app, "Литров."), 10), "then the main screen again")

                # The reset-all cross at its scaled place zeroes the distance shown.
                def distance():
                    texts = [t for t in label_texts(app) if re.fullmatch(r"[0-9]+[.,][0-9]+", t)]
                    return max((float(t.replace(",", ".")) for t in texts), default=None)
                self.assertTrue(wait_for(lambda: (distance() or 0) >= 500, 10), "the loaded distance is shown")
                hold(env, *at(48, 544))
                self.assertTrue(wait_for(lambda: (distance() or 1e9) < 1, 10), "reset-all zeroed the distance")

                # The exit cross at its scaled place saves and leaves (held, as the exit asks).
                hold(env, *at(760, 544))
                self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
                values = dict(line.split("=", 1) for line in self.settings().decode("ascii").splitlines()
                              if "=" in line)
                self.assertLess(float(values["dist"]), 1000, "the reset totals were saved")
                self.finish_run()

    def test_the_missing_file_box_is_whole_on_each_screen(self):
        for (sw, sh), _ in SCREENS:
            with self.subTest(screen="%dx%d" % (sw, sh)):
                self.root = self.fresh_root()
                env = self.on_screen((sw, sh))
                env = self.start_on(env, with_settings=False)
                box = find_window(env, "Ошибка")
                self.assertIsNotNone(box, self.what_happened())
                bx, by, bw, bh = window_origin(env, box)
                self.assertTrue(0 <= bx and 0 <= by and bx + bw <= sw and by + bh <= sh,
                                "the box %r lies on the %dx%d screen" % ((bx, by, bw, bh), sw, sh))
                self.assertLess(abs(bx + bw / 2 - sw / 2), 2, "centred on the screen")
                self.finish_run()

    def test_the_window_follows_its_screen_when_the_size_changes(self):
        """A panel whose mode changes while the dashboard runs (xrandr; a panel that comes up late)."""
        self.root = self.fresh_root()
        env = self.on_screen((1280, 800))
        env = self.start_on(env)
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, self.what_happened())
        self.assertEqual(window_origin(env, window), (90, 0, 1100, 800))
        xrandr = ["xrandr", "--newmode", "panel800", "29.5", "800", "824", "896", "992", "480", "483", "493", "500"]
        subprocess.run(xrandr, env=env, check=True)
        subprocess.run(["xrandr", "--addmode", "screen", "panel800"], env=env, check=True)
        subprocess.run(["xrandr", "--output", "screen", "--mode", "panel800"], env=env, check=True)
        self.assertEqual(wait_for(lambda: window_origin(env, window) == (70, 0, 660, 480) and
                                  window_origin(env, window), 10), (70, 0, 660, 480),
                         "the window fits the new size: %r" % (window_origin(env, window),))
        hold(env, 70 + round(760 * 480 / 576), round(544 * 480 / 576))  # the exit cross, where it is now
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())

    def test_with_several_screens_the_dashboard_fills_the_primary_one(self):
        self.root = self.fresh_root()
        env = self.on_screen((1824, 600))
        subprocess.run(["xrandr", "--setmonitor", "dash", "1024/200x600/120+0+0", "none"], env=env, check=True)
        subprocess.run(["xrandr", "--setmonitor", "*panel", "800/150x480/90+1024+0", "none"], env=env, check=True)
        env = self.start_on(env)
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, self.what_happened())
        self.assertEqual(window_origin(env, window), (1024 + 70, 0, 660, 480), "on the primary screen, filling it")
        hold(env, 1024 + 70 + round(760 * 480 / 576), round(544 * 480 / 576))
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())

    # Helpers.

    def finish_run(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.log.close()
        os.unlink(self.log.name)
        self.log = None
        shutil.rmtree(self.root, ignore_errors=True)

    def fresh_root(self):
        import tempfile
        return tempfile.mkdtemp(prefix="varnok-panel-")

    def large_totals(self):
        """The demo root with large totals, so a reset shows whatever the simulated car does."""
        shutil.copytree(DEMO, self.root, dirs_exist_ok=True)
        path = os.path.join(self.root, "VARNOK.ini")
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
        with open(path, "wb") as f:
            f.write(h.with_totals(text).encode("ascii"))

    @staticmethod
    def count(shot, x, y, w, hh, colour):
        """Pixels of `colour` in the window (every third row and column)."""
        return sum(1 for px in range(x, x + w, 3) for py in range(y, y + hh, 3) if pixel(shot, px, py) == colour)

    def shoot(self, env, name, ready):
        """A screenshot kept as `name`, once `ready` sees the screen drawn (the accessibility bus
        tells of a screen change before its frame has reached the screen)."""
        path = os.path.join(SCREENS_DIR, name)
        return wait_for(lambda: (lambda s: s if ready(s) else None)(screenshot(env, path)), 20, 0.5) or \
            screenshot(env, path)


if __name__ == "__main__":
    h.main(__file__)
