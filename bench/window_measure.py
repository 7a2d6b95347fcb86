#!/usr/bin/python3
"""Whole-process measurements of the dashboard against a bare Qt window, on a virtual X server.

  start -> first frame: wall time from just before the process is started to the moment its window's
                        first frame is painted (VARNOK_FIRST_FRAME_EXIT=1 for both programs), median of N
                        runs, the two programs alternating. Measured twice:
                          car PC: no D-Bus session and so no accessibility bus, as the kiosk session
                            has them (no DBUS_SESSION_BUS_ADDRESS, an empty XDG_RUNTIME_DIR, a fresh X
                            server): the toolkit's look for the accessibility bus finds nothing;
                          accessibility bus on: a private D-Bus session whose accessibility bus the
                            first program activates, with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, as the
                            soak and the Xvfb tests run the program;
  peak RSS:             maximum resident set size (GNU time) of a 5 s run of each program (car PC);
  CPU:                  user + system time of varnok with the simulated car (car PC): over its first 30 s
                        including start-up (GNU time), and over 30 s of steady running after
                        5 s of warm-up (/proc/<pid>/stat).

The virtual screen is 1024x768 unless --screen WxH names a panel's (e.g. --screen 800x480); varnok
fills it at the design's aspect, and the bare window takes the same size.

Usage: window_measure.py BUILD_DIR DEMO_DIR [runs] [--screen WxH]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

args = sys.argv[1:]
screen = "1024x768"
if "--screen" in args:
    i = args.index("--screen")
    screen = args[i + 1]
    del args[i:i + 2]
build, demo = args[0], args[1]
runs = int(args[2]) if len(args) > 2 else 15
varnok = os.path.join(build, "varnok")
bare = os.path.join(build, "bench", "bare_window")


def start_xvfb():
    read_fd, write_fd = os.pipe()
    # -noreset: no server reset (which refuses connections) between one measured run and the next.
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", screen + "x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        return proc, ":" + pipe.readline().strip()


def start_session_bus(runtime):
    """A private D-Bus session (as dbus-run-session makes) in `runtime`; returns (process, address)."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return proc, proc.stdout.readline().strip()


def alternate(env, runs):
    """Median start -> first frame of varnok and of the bare window, the two runs alternating."""
    first_frame_ms([varnok], env)  # warm the file cache (and activate a bus) for both
    first_frame_ms([bare], env)
    dash, base = [], []
    for _ in range(runs):
        dash.append(first_frame_ms([varnok], env))
        base.append(first_frame_ms([bare], env))
    return statistics.median(dash), statistics.median(base)


def first_frame_ms(cmd, env):
    before = time.monotonic_ns()
    out = subprocess.run(cmd, env=dict(env, VARNOK_FIRST_FRAME_EXIT="1"), capture_output=True, text=True,
                         timeout=60).stdout
    line = next(l for l in out.splitlines() if l.startswith("first-frame "))
    return (int(line.split()[1]) - before) / 1e6


def gnu_time(cmd, env, seconds):
    out = subprocess.run(["/usr/bin/time", "-f", "TIME %U %S %M", "timeout", "-s", "TERM", str(seconds)] + cmd,
                         env=env, capture_output=True, text=True).stderr
    user, system, rss = next(l for l in out.splitlines() if l.startswith("TIME ")).split()[1:]
    return float(user) + float(system), int(rss)


def steady_cpu_seconds(cmd, env, warmup, seconds):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tick = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick  # utime, stime
    try:
        time.sleep(warmup)
        start = cpu()
        time.sleep(seconds)
        return cpu() - start
    finally:
        proc.terminate()
        proc.wait()


def main():
    xvfb, display = start_xvfb()
    root = tempfile.mkdtemp(prefix="varnok-measure-")
    car_runtime = tempfile.mkdtemp(prefix="varnok-measure-run-")
    bus_runtime = tempfile.mkdtemp(prefix="varnok-measure-bus-")
    bus = None
    try:
        shutil.copytree(demo, root, dirs_exist_ok=True)
        env = dict(os.environ, DISPLAY=display, VARNOK_ROOT=root, LC_NUMERIC="C.UTF-8",
                   XDG_RUNTIME_DIR=car_runtime)
        for name in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                     "QT_ACCESSIBILITY", "AT_SPI_BUS_ADDRESS"):
            env.pop(name, None)
        print(f"screen {screen}")
        d, b = alternate(env, runs)
        print(f"start -> first frame, car PC (no D-Bus session, no accessibility bus): varnok {d:.1f} ms, "
              f"bare window {b:.1f} ms, ratio {d / b:.2f} (median of {runs} alternating runs)")

        bus, address = start_session_bus(bus_runtime)
        a11y = dict(env, XDG_RUNTIME_DIR=bus_runtime, DBUS_SESSION_BUS_ADDRESS=address,
                    QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        d, b = alternate(a11y, runs)
        print(f"start -> first frame, accessibility bus on: varnok {d:.1f} ms, bare window {b:.1f} ms, "
              f"ratio {d / b:.2f} (median of {runs} alternating runs)")

        _, rss_d = gnu_time([varnok], env, 5)  # car PC
        _, rss_b = gnu_time([bare], env, 5)
        print(f"peak RSS: varnok {rss_d} KiB, bare window {rss_b} KiB, ratio {rss_d / rss_b:.2f}")

        cpu, _ = gnu_time([varnok], env, 30)
        print(f"CPU over the first 30 s with the simulated car, start-up included: {cpu:.2f} s = "
              f"{100 * cpu / 30:.2f} % of one core")
        steady = steady_cpu_seconds([varnok], env, 5, 30)
        print(f"CPU over 30 s of steady running with the simulated car: {steady:.2f} s = "
              f"{100 * steady / 30:.2f} % of one core")
    finally:
        if bus:
            bus.terminate()
            bus.wait()
        xvfb.terminate()
        xvfb.wait()
        for folder in (root, car_runtime, bus_runtime):
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
