#!/usr/bin/python3
"""The real dashboard on a real X server (no window manager, as in the kiosk): deliberate resets,
the first touch, a dead wire, and starting with no display.

Reset-all, the service screen's RESET buttons and the exit act only on a hold (xdotool mousedown,
a real pause, mouseup on the real window): a click does nothing, a hold acts, and the fill shows
while the finger is down (the screenshot is kept in VARNOK_ARTIFACTS); Space held on a focused RESET
button (xdotool keydown, a pause, keyup) acts too, with the server repeating the key. A port that does not open
is shown on the main screen and said once on stderr; `varnokctl watch` fails when it never opened.

Usage: touches_xvfb_test.py VARNOK_BINARY DEMO_DIR VARNOKCTL_BINARY   (it starts its own D-Bus session)
"""
import os
import subprocess
import sys
import time

import xvfb_harness as h
from faults_xvfb_test import STILL_SETTINGS, STRIP, StillDashboard, key
from xvfb_harness import find_window, label_texts, point_at, screenshot, touch, wait_for

VARNOKCTL = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "varnokctl"
ARTIFACTS = os.environ.get("VARNOK_ARTIFACTS", "/tmp")
NOTICE = "НЕТ СВЯЗИ С ДАТЧИКАМИ"
RESET_ALL = (40, 540)
EXIT = (760, 544)


def notice_showing(app):
    """Whether the dead-wire notice is on screen (AT-SPI lists hidden labels too)."""
    import pyatspi
    return any(n.name == NOTICE and n.getState().contains(pyatspi.STATE_SHOWING) for n in h.walk(app))


def lime_pixels(shot, left, top, size=48):
    return sum(1 for y in range(top, top + size) for x in range(left, left + size)
               if (lambda p: p[1] > 180 and p[0] < 90 and p[2] < 90)(h.pixel(shot, x, y)))


class DeliberateResets(StillDashboard):
    def values(self):
        text = self.settings().decode("ascii")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def test_a_click_does_nothing_and_a_hold_resets_and_leaves(self):
        env = self.start_still()
        # The figures come with the display's first refresh, which may follow the mode label.
        self.assertTrue(wait_for(lambda: "1.49" in self.labels(), 10),
                             "the loaded distance: %r" % (self.labels(),))
        # A click on reset-all and on the exit, as a stray touch would be.
        self.touch_at(env, *RESET_ALL)
        self.touch_at(env, *EXIT)
        self.settle(env)
        self.assertIn("1.49", self.labels(), "a click on reset-all reset the totals")
        self.assertIsNone(self.proc.poll(), "a click on the exit ended the dashboard" + self.what_happened())

        # A hold on reset-all: the fill grows while the finger is down, the totals go at the end.
        before = screenshot(env, os.path.join(ARTIFACTS, "hold-before.png"))
        point_at(env, *self.at(*RESET_ALL), "mousedown", "1")
        time.sleep(0.6)
        during = screenshot(env, os.path.join(ARTIFACTS, "hold-reset-all-filling.png"))
        self.assertTrue(wait_for(lambda: "1.49" not in self.labels(), 10), "the hold did not reset")
        subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
        left, top = self.at(24, 520)
        self.assertGreater(lime_pixels(during, left, top), lime_pixels(before, left, top) + 150,
                           "no fill over the held picture")

        # A hold on the exit saves the cleared totals and ends with status 0.
        h.hold(env, *self.at(*EXIT))
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())
        values = self.values()
        self.assertEqual({k: values[k] for k in ("dist", "rashod", "tim", "impuls_speed")},
                         {"dist": "0", "rashod": "0", "tim": "0", "impuls_speed": "0"})

    def test_a_reset_button_acts_on_a_hold_only(self):
        env = self.start_still()
        self.show_screen(env, 3)
        button4 = (304 + 50, 16 + 30)  # beside the injector open-time total, 101.75
        self.touch_at(env, *button4)
        self.settle(env)
        self.assertIn("101.75", self.labels(), "a click on RESET cleared the total")
        h.hold(env, *self.at(*button4))
        self.assertTrue(wait_for(lambda: "101.75" not in self.labels(), 10), "the hold did not clear it")

    def test_space_held_on_a_focused_reset_button_acts_while_the_key_repeats(self):
        env = self.start_still()
        # The server's own repeat, as a car PC's keyboard has it: the held key comes as a press,
        # then release-and-press pairs that the toolkit does not always mark as repeats.
        self.assertTrue(h.key_repeat_on(env["DISPLAY"]), "the X server's key repeat is off")
        self.show_screen(env, 3)
        button4 = (304 + 50, 16 + 30)
        self.touch_at(env, *button4)  # too short to act; the button takes the keyboard focus
        self.settle(env)
        self.assertIn("101.75", self.labels(), "a touch on RESET cleared the total")
        subprocess.run(["xdotool", "keydown", "space", "sleep", str(h.HOLD_SECONDS), "keyup", "space"], env=env,
                       check=True)
        self.assertTrue(wait_for(lambda: "101.75" not in self.labels(), 10),
                        "Space held on RESET did not clear the total" + self.what_happened())

    def test_hold_ms_0_gives_the_single_touch_back(self):
        env = self.start_still(STILL_SETTINGS.replace("[data]", "hold_ms=0\r\n[data]"))
        self.touch_at(env, *RESET_ALL)
        self.assertTrue(wait_for(lambda: "1.49" not in self.labels(), 10), "a single touch did not reset")
        self.touch_at(env, *EXIT)
        self.assertEqual(self.proc.wait(timeout=20), 0, self.what_happened())


class FirstTouch(StillDashboard):
    def test_the_first_touch_and_the_first_key_change_the_screen(self):
        for how in ("touch", "key"):
            with self.subTest(how):
                if self.proc:
                    self.proc.kill()
                    self.proc.wait()
                env = self.start_still()
                self.assertEqual(self.visible_screen(), 2)
                if how == "touch":
                    self.touch_at(env, *STRIP)
                else:
                    key(env, "Down")
                self.assertEqual(wait_for(lambda: self.visible_screen() == 3, 10) and 3, 3,
                                 "the first %s did not change the screen" % how)


class DeadWire(StillDashboard):
    def test_a_port_that_is_not_there_shows_on_the_main_screen_and_once_on_stderr(self):
        self.start_still()
        self.assertTrue(wait_for(lambda: notice_showing(self.app), 10), "no notice" + self.what_happened())
        time.sleep(3)  # three more tries at the port: still said once
        said = self.what_happened()
        line = 'line device "/nonexistent/varnok-still" is not open: open failed: No such file or directory'
        self.assertEqual(said.count(line), 1, said)

    def test_the_simulated_car_is_read_and_shows_no_notice(self):
        env = self.start()  # the demo: port=sim
        self.assertIsNotNone(find_window(env, "Varnok115"), self.what_happened())
        self.app = h.accessible_app()
        self.assertTrue(wait_for(lambda: "AUTO" in label_texts(self.app), 10))
        time.sleep(2)  # two looks of the notice's timer
        self.assertIn(NOTICE, label_texts(self.app))  # there, but not shown
        self.assertFalse(notice_showing(self.app))
        self.assertNotIn("line device", self.what_happened())

    def test_watch_fails_when_the_port_never_opened(self):
        for port, status in (("/nonexistent/varnok-still", 1), ("sim", 0)):
            with self.subTest(port):
                with open(os.path.join(self.root, "VARNOK.ini"), "wb") as f:
                    f.write(STILL_SETTINGS.replace("/nonexistent/varnok-still", port).encode("ascii"))
                run = subprocess.run([VARNOKCTL, "watch", "2"], env=dict(self.env, VARNOK_ROOT=self.root),
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual("is not open" in run.stderr, status != 0, run.stderr)


class NoDisplay(h.DashboardCase):
    def test_no_display_is_one_line_and_status_1(self):
        self.start()  # only for the drive root; the case runs its own program below
        self.proc.kill()
        self.proc.wait()
        base = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        base["VARNOK_ROOT"] = self.root
        for what, env in (("no DISPLAY", base), ("a display that is not there", dict(base, DISPLAY=":4093"))):
            with self.subTest(what):
                run = subprocess.run([h.VARNOK], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 1, run.stderr)
                lines = run.stderr.strip().splitlines()
                said = [line for line in lines if "display" in line]
                self.assertEqual(len(said), 1, run.stderr)
                self.assertTrue(said[0].startswith("varnok: no display to show the dashboard on"), said[0])
                if what == "no DISPLAY":
                    self.assertEqual(lines, said, "nothing else is said before it")


if __name__ == "__main__":
    h.main(__file__)
