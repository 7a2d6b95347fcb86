#!/usr/bin/python3
"""Screenshots of the real dashboard's three screens on virtual screens of the given sizes, for a
person to look at (no checks): OUTDIR/WxH-main.png, -service.png, -trips.png.

Usage: screens.py VARNOK_BINARY DEMO_DIR OUTDIR [WxH ...]   (default: 792x576 800x480 1024x600 1280x800)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as h  # noqa: E402


def shoot(varnok, demo, outdir, size):
    server = h.XServer(size)
    root = tempfile.mkdtemp(prefix="varnok-screens-")
    proc = None
    try:
        shutil.copytree(demo, root, dirs_exist_ok=True)
        env = dict(h.x_env(server.display), VARNOK_ROOT=root, LC_NUMERIC="C.UTF-8")
        proc = subprocess.Popen([varnok], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = h.find_window(env, "Varnok115")
        if not window:
            raise RuntimeError("no dashboard window on %dx%d" % size)
        x, y, w, hh = h.window_origin(env, window)
        h.point_at(env, x + w // 8, y + hh // 2)
        name = "%dx%d" % size
        # The simulated car needs a few refreshes for its figures; a person's look, not a test.
        # SCREENS_SETTLE (seconds) waits longer, for a drive that is under way.
        time.sleep(float(os.environ.get("SCREENS_SETTLE", "3")))
        for screen, keys in (("main", []), ("service", ["Up"]), ("trips", ["Up"])):
            if keys:
                subprocess.run(["xdotool", "key", *keys], env=env, check=True)
                time.sleep(1)
            path = os.path.join(outdir, "%s-%s.png" % (name, screen))
            h.screenshot(env, path)
            print(path)
    finally:
        if proc:
            proc.kill()
            proc.wait()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    varnok, demo, outdir = sys.argv[1:4]
    sizes = sys.argv[4:] or ["792x576", "800x480", "1024x600", "1280x800"]
    os.makedirs(outdir, exist_ok=True)
    for size in sizes:
        width, height = (int(v) for v in size.split("x"))
        shoot(os.path.abspath(varnok), os.path.abspath(demo), outdir, (width, height))


if __name__ == "__main__":
    main()
