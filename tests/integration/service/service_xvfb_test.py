#!/usr/bin/python3
"""The real dashboard on a virtual X server beside the service tool: a drive root the tool made under
a Russian locale loads without a conversion error and shows its figures with a comma, and the
tool's live view prints the very text the distance label shows.

Usage: service_xvfb_test.py VARNOK_BINARY DEMO_DIR VARNOKCTL_BINARY
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))
import xvfb_harness  # noqa: E402
from xvfb_harness import DashboardCase, accessible_app, walk, wait_for, DEMO, VARNOK  # noqa: E402

VARNOKCTL = os.path.abspath(sys.argv[3])


class RussianRoot(DashboardCase):
    def locale_env(self):
        env = dict(self.env)
        for name in ("LC_ALL", "LC_NUMERIC", "LC_TIME", "LANGUAGE"):
            env.pop(name, None)
        env["LANG"] = "ru_RU.UTF-8"
        env["VARNOK_ROOT"] = self.root
        return env

    def make_root(self, **values):
        env = self.locale_env()
        result = subprocess.run([VARNOKCTL, "init-root", "--from", DEMO], env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.root, "VARNOK.ini")
        with open(path) as f:
            text = f.read()
        for key, value in values.items():
            text = re.sub(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), text)
        with open(path, "w") as f:
            f.write(text)
        return env

    def start_dashboard(self, env):
        self.log = open(self.root + ".log", "wb")
        self.proc = subprocess.Popen([VARNOK], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def labels(self, app):
        return [n.name for n in walk(app) if n.getRoleName() == "label"]

    def test_demo_root_made_under_ru_shows_a_comma(self):
        env = self.make_root()
        self.start_dashboard(env)
        app = accessible_app()
        self.assertIsNotNone(app, "the program is not on the accessibility bus" + self.what_happened())
        shown = wait_for(lambda: "0,00" in self.labels(app), 20)
        self.assertTrue(shown, "the distance and fuel show 0,00: %r%s" % (self.labels(app), self.what_happened()))
        names = [n.name or "" for n in walk(app)]
        self.assertFalse([n for n in names if "not a valid" in n], "no conversion error is reported")

    def test_distance_label_and_watch_print_the_same_text(self):
        env = self.make_root(port="", dist="123456")
        watch = subprocess.run([VARNOKCTL, "watch", "1"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(watch.returncode, 1, watch.stderr)  # no port: the figures, and a failure
        header, figures = watch.stdout.splitlines()[:2]
        self.assertTrue(header.lstrip().startswith("distance km "), header)
        printed = figures.split()[0]
        self.assertEqual(printed, "123,45")

        self.start_dashboard(env)
        app = accessible_app()
        self.assertIsNotNone(app, "the program is not on the accessibility bus" + self.what_happened())
        self.assertTrue(wait_for(lambda: printed in self.labels(app), 20),
                        "Label9 shows %s: %r%s" % (printed, self.labels(app), self.what_happened()))
        self.assertNotIn("123,46", self.labels(app))


if __name__ == "__main__":
    xvfb_harness.main(__file__)
