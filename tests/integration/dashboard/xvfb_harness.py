#!/usr/bin/python3
"""What the tests of the real dashboard on a real X server share.

Xvfb with -displayfd (so runs at once never pick the same display), a private D-Bus session with
the accessibility bus it activates, touches through xdotool, screenshots, AT-SPI lookups, and a
test-case base class that runs the real binary on a copy of a drive root.

A test program imports this module, derives its cases from DashboardCase and ends with
`xvfb_harness.main(__file__)`. Its command line: TEST.py VARNOK_BINARY DEMO_DIR [more...].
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
    """A virtual screen, by default the dashboard's design size, where the window is exactly the
    design's 792 x 576 at the screen's origin and a touch at a designed place finds its control."""
    def __init__(self, size=(WIDTH, HEIGHT)):
        read_fd, write_fd = os.pipe()
        self.size = size
        # -noreset: by default the server resets when its last client leaves, and a program that
        # connects during that moment is refused ("could not connect to display").
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "%dx%dx24" % size,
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


# Longer than the resets' and the exit's hold (hold_ms, a second unless the settings say otherwise).
HOLD_SECONDS = 1.5


def hold(env, x, y, seconds=HOLD_SECONDS):
    """A finger held on screen position (x, y) for `seconds`, as a driver holds a reset."""
    point_at(env, x, y, "mousedown", "1", "sleep", str(seconds), "mouseup", "1")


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


# Totals far above anything a test drive reaches: a reset then shows on disk whatever the
# simulated car does meanwhile.
LARGE_TOTALS = (("dist", "500000"), ("rashod", "40"), ("tim", "1000"), ("impuls_speed", "1276347"))


def with_totals(text, totals=LARGE_TOTALS):
    """The settings text with these totals, each of which must be on exactly one line."""
    for key, value in totals:
        text, count = re.subn("(?m)^" + key + "=.*$", key + "=" + value, text)
        if count != 1:
            raise AssertionError(f"{key}= on {count} lines of the settings file, not one")
    return text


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


def label_texts(app):
    """Every label's text, each read once: each read asks the running program, whose labels
    change every refresh, so a second read may see other text than the first."""
    return [n.name for n in walk(app) if n.getRoleName() == "label"]


class DashboardCase(unittest.TestCase):
    """One Xvfb for the class; each test gets a fresh drive root (self.root) and runs varnok in it."""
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


def run_in_private_session(script):
    """Runs this script again inside its own D-Bus session with its own runtime folder.

    The accessibility bus puts its socket in the user's runtime folder (or ~/.cache when there is
    none): two runs at once, or a bus from an earlier run that has not yet gone, would share it.
    """
    runtime = tempfile.mkdtemp(prefix="varnok-xvfb-run-")
    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VARNOK_XVFB_SESSION="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        command = ["dbus-run-session", "--", sys.executable, "-W", "ignore", os.path.abspath(script)]
        return subprocess.run(command + sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def main(script):
    """The test program's entry: reruns `script` in its own D-Bus session, then runs its cases."""
    if not os.environ.get("VARNOK_XVFB_SESSION"):
        sys.exit(run_in_private_session(script))
    unittest.main(module="__main__", argv=[sys.argv[0], "-v"])


def close_window(display, window):
    """Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def key_repeat_on(display):
    """Whether the X server repeats held keys (the core keyboard's global auto-repeat mode).

    Asked with the one core request rather than `xset q`: after the queries xset makes, the
    repeats of this server reached the toolkit marked as repeats, every one, in every run tried,
    and a hold that unmarked repeats break would pass."""
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class KeyboardState(ctypes.Structure):
        _fields_ = [("key_click_percent", ctypes.c_int), ("bell_percent", ctypes.c_int),
                    ("bell_pitch", ctypes.c_uint), ("bell_duration", ctypes.c_uint), ("led_mask", ctypes.c_ulong),
                    ("global_auto_repeat", ctypes.c_int), ("auto_repeats", ctypes.c_char * 32)]
    x11.XGetKeyboardControl.argtypes = [ctypes.c_void_p, ctypes.POINTER(KeyboardState)]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    state = KeyboardState()
    x11.XGetKeyboardControl(dpy, ctypes.byref(state))
    x11.XCloseDisplay(dpy)
    return state.global_auto_repeat == 1  # AutoRepeatModeOn
