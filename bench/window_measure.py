#!/usr/bin/python3
"""Whole-process measurements of the dashboard against a bare Qt window, on a virtual X server.

  start -> first frame: wall time from just before the process is started to the moment its window's
                        first frame is painted (VARNOK_FIRST_FRAME_EXIT=1 for both programs), median of N runs;
  peak RSS:             maximum resident set size (GNU time) of a 5 s run of each program;
  CPU:                  user + system time of varnok with the simulated car: over its first 30 s
                        including start-up (GNU time), and over 30 s of steady running after
                        5 s of warm-up (/proc/<pid>/stat).

Usage: window_measure.py BUILD_DIR DEMO_DIR [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, demo = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
varnok = os.path.join(build, "varnok")
bare = os.path.join(build, "bench", "bare_window")


def start_xvfb():
    read_fd, write_fd = os.pipe()
    # -noreset: no server reset (which refuses connections) between one measured run and the next.
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        return proc, ":" + pipe.readline().strip()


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
    try:
        shutil.copytree(demo, root, dirs_exist_ok=True)
        env = dict(os.environ, DISPLAY=display, VARNOK_ROOT=root, LC_NUMERIC="C.UTF-8")
        env.pop("QT_QPA_PLATFORM", None)
        first_frame_ms([varnok], env)  # warm the file cache for both
        first_frame_ms([bare], env)
        dash, base = [], []
        for _ in range(runs):
            dash.append(first_frame_ms([varnok], env))
            base.append(first_frame_ms([bare], env))
        d, b = statistics.median(dash), statistics.median(base)
        print(f"start -> first frame: varnok {d:.1f} ms, bare window {b:.1f} ms, ratio {d / b:.2f} (median of {runs})")

        _, rss_d = gnu_time([varnok], env, 5)
        _, rss_b = gnu_time([bare], env, 5)
        print(f"peak RSS: varnok {rss_d} KiB, bare window {rss_b} KiB, ratio {rss_d / rss_b:.2f}")

        cpu, _ = gnu_time([varnok], env, 30)
        print(f"CPU over the first 30 s with the simulated car, start-up included: {cpu:.2f} s = "
              f"{100 * cpu / 30:.2f} % of one core")
        steady = steady_cpu_seconds([varnok], env, 5, 30)
        print(f"CPU over 30 s of steady running with the simulated car: {steady:.2f} s = "
              f"{100 * steady / 30:.2f} % of one core")
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
