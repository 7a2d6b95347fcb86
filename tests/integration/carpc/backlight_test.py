#!/usr/bin/python3
"""The backlight day/night tools on a fake backlight folder ($VARNOK_BACKLIGHT_DIR), run as the
dashboard runs them: by path, no arguments, as whichever user runs the test (the test command also
runs it as nobody).

Usage: backlight_test.py BACKLIGHT_SCRIPT
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "packaging/tools/backlight"

# The names a drive root gives the tools, and the names the package installs them under.
NAMES = (("NIGHTTONE.exe", "DAYTONE.exe"), ("backlight-night", "backlight-day"))


class Backlight(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnok-backlight-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.panel = os.path.join(self.dir, "intel_backlight")
        os.mkdir(self.panel)
        self.state = os.path.join(self.dir, "state")
        self.env = dict(os.environ, VARNOK_BACKLIGHT_DIR=self.panel, XDG_STATE_HOME=self.state)
        for names in NAMES:
            for name in names:
                shutil.copy(SCRIPT, os.path.join(self.dir, name))
                os.chmod(os.path.join(self.dir, name), 0o755)

    def panel_is(self, level, maximum):
        for name, value in (("brightness", level), ("max_brightness", maximum)):
            with open(os.path.join(self.panel, name), "w") as f:
                f.write("%d\n" % value)

    def level(self):
        with open(os.path.join(self.panel, "brightness")) as f:
            return int(f.read())

    def run_tool(self, name):
        return subprocess.run([os.path.join(self.dir, name)], env=self.env, capture_output=True, text=True,
                              cwd="/", timeout=10)

    def cycle(self, names, steps):
        """Runs the tools in order ("night"/"day"); returns the level after each."""
        night, day = names
        levels = []
        for step in steps:
            done = self.run_tool(night if step == "night" else day)
            self.assertEqual(done.returncode, 0, done.stderr)
            levels.append(self.level())
        return levels

    def test_night_dims_to_a_fifth_and_day_restores_the_level_before(self):
        # (level before, max, steps, levels after each step)
        cases = [
            ("plain night and day", 730, 1000, ["night", "day"], [200, 730]),
            ("night twice keeps the day level", 730, 1000, ["night", "night", "day"], [200, 200, 730]),
            ("day with nothing saved leaves the panel", 730, 1000, ["day"], [730]),
            ("a tiny range still lights the panel", 3, 4, ["night", "day"], [1, 3]),
            ("odd range rounds down", 937, 937, ["night", "day"], [187, 937]),
        ]
        for names in NAMES:
            for what, before, maximum, steps, expected in cases:
                with self.subTest(names=names[0], case=what):
                    shutil.rmtree(self.state, ignore_errors=True)
                    self.panel_is(before, maximum)
                    self.assertEqual(self.cycle(names, steps), expected)

    def test_the_day_level_outlives_a_restart_at_night(self):
        # Night, power cut, and the firmware brings the panel back at the night level: night again
        # must not take the dim level for the day's.
        self.panel_is(800, 1000)
        self.assertEqual(self.cycle(NAMES[0], ["night"]), [200])
        self.panel_is(200, 1000)
        self.assertEqual(self.cycle(NAMES[0], ["night", "day"]), [200, 800])

    def test_a_saved_level_above_a_smaller_panel_is_clamped(self):
        self.panel_is(900, 1000)
        self.cycle(NAMES[0], ["night"])
        self.panel_is(100, 500)
        self.assertEqual(self.cycle(NAMES[0], ["day"]), [500])

    def test_failures_are_reported_not_hidden(self):
        self.panel_is(730, 1000)
        with self.subTest("no panel folder"):
            self.env["VARNOK_BACKLIGHT_DIR"] = os.path.join(self.dir, "missing")
            self.assertNotEqual(self.run_tool("NIGHTTONE.exe").returncode, 0)
            self.env["VARNOK_BACKLIGHT_DIR"] = self.panel
        with self.subTest("a name that says neither"):
            shutil.copy(SCRIPT, os.path.join(self.dir, "tone"))
            done = self.run_tool("tone")
            self.assertEqual(done.returncode, 2)
            self.assertEqual(self.level(), 730)
        if os.geteuid() != 0:
            # Root writes a read-only file anyway; the test command runs this again as nobody.
            with self.subTest("brightness not writable"):
                os.chmod(os.path.join(self.panel, "brightness"), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
                done = self.run_tool("NIGHTTONE.exe")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("group video", done.stderr)
                self.assertEqual(self.level(), 730)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
