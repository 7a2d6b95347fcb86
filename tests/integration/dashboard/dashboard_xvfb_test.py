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
import sys
import tempfile
import time
import unittest

VARNOK = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "varnok"
DEMO = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "demo"
WIDTH, HEIGHT = 792, 576


def wait_for(predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class XServer:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a program that
        # connects during that moment is refused ("could not connect to display").
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def x_env(display):
    env = dict(os.environ)
    env["DISPLAY"] = display
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def find_window(env, name, timeout=20.0):
    def search():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"],
                             env=env, capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[0] if ids else None
    return wait_for(search, timeout)


def point_at(env, x, y, *then):
    """Puts the pointer on screen position (x, y), then runs the further xdotool commands `then`.

    The pointer first jumps to the screen's corner (outside the window), so that the move to
    (x, y) is a real move that --sync can see even when the pointer is already there.
    """
    subprocess.run(["xdotool", "mousemove", "0", "0", "mousemove", "--sync", str(x), str(y), *then],
                   env=env, check=True)


def touch(env, x, y):
    point_at(env, x, y, "click", "1")


def window_origin(env, window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def screenshot(env, path):
    """The whole screen as rows of (r, g, b), also saved as PNG at `path` for a human to look at."""
    subprocess.run(["import", "-window", "root", path], env=env, check=True)
    ppm = subprocess.run(["convert", path, "ppm:-"], capture_output=True, check=True).stdout
    # P6 <w> <h> <max>\n<data>
    parts = ppm.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    data = parts[4]
    return width, height, data


def pixel(shot, x, y):
    width, _, data = shot
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


def accessible_app(timeout=20.0):
    import pyatspi

    def find():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == os.path.basename(VARNOK):
                return app
        return None
    return wait_for(find, timeout)


def walk(node, depth=0):
    if node is None or depth > 12:
        return
    yield node
    for child in node:
        yield from walk(child, depth + 1)


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.env = x_env(cls.x.display)
        cls.env["LC_NUMERIC"] = "C.UTF-8"
        cls.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        cls.env["QT_ACCESSIBILITY"] = "1"
        # Assistive technology reaches the program over the session's accessibility bus.
        os.environ["DISPLAY"] = cls.x.display

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="varnok-xvfb-")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        if getattr(self, "log", None):
            self.log.close()
            os.unlink(self.log.name)

    def start(self, with_settings=True):
        if with_settings:
            shutil.copytree(DEMO, self.root, dirs_exist_ok=True)
        env = dict(self.env)
        env["VARNOK_ROOT"] = self.root
        self.log = open(os.path.join(self.root + ".log"), "wb")
        self.proc = subprocess.Popen([VARNOK], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        return env

    def what_happened(self):
        """The program's state and output, for a failure message."""
        status = self.proc.poll() if self.proc else None
        self.log.flush()
        with open(self.log.name, "rb") as f:
            output = f.read().decode(errors="replace")
        return "\nvarnok %s; its output:\n%s" % (
            "still running" if status is None else "ended with %d" % status, output)

    def settings(self):
        with open(os.path.join(self.root, "VARNOK.ini"), "rb") as f:
            return f.read()

    def test_driver_sees_figures_reads_them_and_leaves_through_the_exit_picture(self):
        env = self.start()
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, "the dashboard window did not appear" + self.what_happened())
        x, y, w, h = window_origin(env, window)
        self.assertEqual((w, h), (WIDTH, HEIGHT))
        self.assertEqual((x, y), ((1024 - WIDTH) // 2, (768 - HEIGHT) // 2), "centred on the screen")

        # Give the simulated car a moment, then look at the screen.
        time.sleep(2)
        shot = screenshot(env, os.path.join(os.environ.get("VARNOK_ARTIFACTS", self.root), "dashboard.png"))
        self.assertEqual(pixel(shot, x + 100, y + 300), (0, 0, 0), "the main screen is black")
        lime = sum(1 for px in range(x + 504, x + 793) for py in range(y + 192, y + 288)
                   if pixel(shot, px, py) == (0, 255, 0))
        self.assertGreater(lime, 500, "the distance figure is drawn in lime digits")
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

        # The strip below the screens, touched three times: main, service, trip table.
        for _ in range(3):
            touch(env, x + 400, y + 540)
        # A touch on the START cell of the first trip row starts a trip: its start time appears.
        touch(env, x + 2 * 160 + 80, y + 150)

        def trip_cells():
            cells = [n.name for n in walk(app) if n.getRoleName() in ("table cell", "column header")]
            return cells if any(len(c) >= 7 and c.count(":") == 2 for c in cells) else None
        cells = wait_for(trip_cells, 10)
        self.assertIsNotNone(cells, "a started trip shows its start time to a screen reader")
        self.assertIn("START", [n.name for n in walk(app)])

        # A real touch on the exit picture.
        touch(env, x + 760, y + 544)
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
        for key, value in (("dist", "500000"), ("rashod", "40"), ("tim", "1000"), ("impuls_speed", "1276347")):
            text, count = re.subn("(?m)^" + key + "=.*$", key + "=" + value, text)
            self.assertEqual(count, 1, key)
        self.proc.kill()
        self.proc.wait()
        with open(path, "wb") as f:
            f.write(text.encode("ascii"))
        env = self.start(with_settings=False)
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, self.what_happened())
        app = accessible_app()
        self.assertIsNotNone(app)
        reset = wait_for(lambda: next((n for n in walk(app) if n.name == "reset all"), None), 10)
        self.assertIsNotNone(reset, "the reset-all picture is on the accessibility bus")
        action = reset.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        action.doAction(next(i for i, n in enumerate(names) if n in ("press", "click")))
        time.sleep(0.5)
        x, y, _, _ = window_origin(env, window)
        touch(env, x + 760, y + 544)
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
        env = self.start()
        self.assertIsNotNone(find_window(env, "Varnok115"), self.what_happened())
        before = self.settings()
        time.sleep(1)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        self.assertEqual(self.settings(), before)


def run_in_private_session():
    """Runs this script again inside its own D-Bus session with its own runtime folder.

    The accessibility bus puts its socket in the user's runtime folder (or ~/.cache when there is
    none): two runs at once, or a bus from an earlier run that has not yet gone, would share it.
    """
    runtime = tempfile.mkdtemp(prefix="varnok-xvfb-run-")
    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VARNOK_XVFB_SESSION="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        command = ["dbus-run-session", "--", sys.executable, "-W", "ignore", os.path.abspath(__file__)]
        return subprocess.run(command + sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    if not os.environ.get("VARNOK_XVFB_SESSION"):
        sys.exit(run_in_private_session())
    unittest.main(argv=[sys.argv[0], "-v"])
