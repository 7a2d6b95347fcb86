#!/usr/bin/python3
"""Totals that survive the ignition, on the real program: a simulated car that parks is saved
park_save seconds after it stopped, a termination signal with term_save saves before the window
closes, and a file without either setting saves nothing either way.

Usage: unattended_save_xvfb_test.py VARNOK_BINARY DEMO_DIR   (it starts its own D-Bus session)
"""
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))

import xvfb_harness as h  # noqa: E402
from xvfb_harness import DashboardCase, accessible_app, find_window, wait_for, walk  # noqa: E402

K_DIST = 0.39174208


def settings_text(port, options):
    return ("[const]\r\nport=%s\r\nk_rashod=0.02455\r\nk_dist=0.39174208\r\n%s"
            "[data]\r\ndist=1000\r\nrashod=1.5\r\ntim=60\r\nimpuls_speed=2553\r\nGamma=1\r\n"
            "t_day=00:00:00\r\nt_night=23:59:59\r\n" % (port, options))


class UnattendedSave(DashboardCase):
    def run_with(self, text):
        with open(os.path.join(self.root, "VARNOK.ini"), "wb") as f:
            f.write(text.encode("ascii"))
        env = self.start(with_settings=False)
        self.assertIsNotNone(find_window(env, "Varnok115"), self.what_happened())
        self.app = accessible_app()
        self.assertIsNotNone(self.app, self.what_happened())

    def values(self):
        text = self.settings().decode("ascii")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def labels(self):
        return [n.name for n in walk(self.app) if n.getRoleName() == "label"]

    def figures(self):
        """The figures made from the four totals alone: fuel used, distance, injector open-time
        total, pulse total, cost. AT-SPI lists the labels in the order the window made them."""
        labels = self.labels()
        if len(labels) < 21:
            return None
        return [labels[i] for i in (0, 6, 12, 14, 18)]

    def wait_parked(self):
        """Waits until the car has driven and stood still with the engine off: the figures stop
        changing for good (the park drive takes about 10 s)."""
        self.assertIsNotNone(wait_for(lambda: self.figures() and self.figures()[3] != "2553", 30),
                             "the car never drove" + self.what_happened())
        last = [None, time.monotonic()]

        def still():
            now = self.figures()
            if now != last[0]:
                last[0], last[1] = now, time.monotonic()
            return time.monotonic() - last[1] > 2.0
        self.assertTrue(wait_for(still, 40, 0.25), "the car never parked")
        return last[0]

    def test_a_parked_car_is_saved_after_park_save_seconds_and_only_with_the_setting(self):
        for options, saves in (("park_save=3\r\n", True), ("", False)):
            with self.subTest(options=options or "(none)"):
                text = settings_text("sim:park", options)
                self.run_with(text)
                self.wait_parked()
                if saves:
                    self.assertIsNotNone(wait_for(lambda: self.settings().decode("ascii") != text, 15),
                                         "nothing saved after parking" + self.what_happened())
                    values = self.values()
                    labels = self.labels()
                    # The file holds what the dashboard shows: the pulse total exactly, the
                    # distance as the shown kilometres to the hundredth.
                    self.assertIn(values["impuls_speed"], labels)
                    dist = float(values["dist"])
                    self.assertAlmostEqual(dist, int(values["impuls_speed"]) * K_DIST, delta=0.01)
                    shown = [float(n) for n in labels if re.fullmatch(r"\d+\.\d\d", n or "")]
                    self.assertTrue(any(abs(km - dist / 1000) <= 0.0101 for km in shown), (dist, shown))
                    self.assertGreater(float(values["rashod"]), 1.5)
                    self.assertEqual(values["Gamma"], "1")
                    self.assertEqual(values["port"], "sim:park")
                else:
                    time.sleep(3 + 2)  # park_save's wait and a tick more: still nothing
                    self.assertEqual(self.settings().decode("ascii"), text)
                self.proc.kill()
                self.proc.wait()
                self.log.close()

    def test_a_termination_signal_saves_with_term_save_and_the_restart_shows_the_totals(self):
        for options, saves in (("term_save=1\r\n", True), ("", False)):
            with self.subTest(options=options or "(none)"):
                text = settings_text("sim:park", options)
                self.run_with(text)
                shown = self.wait_parked()
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
                self.log.close()
                saved = self.settings().decode("ascii")
                if not saves:
                    self.assertEqual(saved, text)
                    continue
                self.assertNotEqual(saved, text)
                # The restart, with no car, shows the same figures as before the signal.
                self.run_with(saved.replace("port=sim:park", "port=/nonexistent/varnok-still"))
                self.assertIsNotNone(wait_for(lambda: self.figures() == shown, 10),
                                     "%r after the restart, %r before" % (self.figures(), shown))
                self.proc.kill()
                self.proc.wait()
                self.log.close()

    def test_a_save_request_is_refused_while_the_missing_file_box_is_up(self):
        # The exit picture found no settings file: its box is up, and the service tool's request
        # is answered with the reason, not with a save that would make the file anew.
        self.run_with(settings_text("sim", ""))
        self.assertEqual(ask_to_save(self.root), "saved")
        os.remove(os.path.join(self.root, "VARNOK.ini"))
        env = dict(self.env, VARNOK_ROOT=self.root)
        window = find_window(env, "Varnok115")
        x, y, _, _ = h.window_origin(env, window)
        h.hold(env, x + 760, y + 544)  # the exit acts on a hold
        self.assertIsNotNone(find_window(env, "Ошибка"), "the missing-file box" + self.what_happened())
        self.assertEqual(ask_to_save(self.root), "not saved: the dashboard shows a message box")
        self.assertFalse(os.path.exists(os.path.join(self.root, "VARNOK.ini")))
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def ask_to_save(root):
    """The dashboard's answer to one save request on its drive root's socket."""
    h_ = 14695981039346656037
    for c in os.path.realpath(root).encode():
        h_ = ((h_ ^ c) * 1099511628211) % (1 << 64)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect("\0varnok-save-%016x" % h_)
        return s.makefile("rb").readline().decode().rstrip("\n")


if __name__ == "__main__":
    h.main(__file__)
