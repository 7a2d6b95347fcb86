#!/usr/bin/python3
"""A long run of the real dashboard on a virtual X server with the accessibility bus on.

The drive root is a copy of DEMO_DIR whose port is the simulated vehicle playing PROFILE for the
run's length (sim:PROFILE:SECONDS), so that once the drive has ended the dashboard's counts stand
still and can be compared with what the drive emitted in all (acquisition_drive_bench emitted,
from the simulator's own schedule). Once a second it samples the process from /proc: resident
memory, open file descriptors, threads, CPU time. At the end a real touch on the exit picture saves
the totals, and the saved pulse total and open-time total are compared with the emitted ones.

Figures: RSS growth after the first minute (goal <= 1 MiB), fds and threads after the first minute
(goal: constant), speed pulses lost (goal 0), open-time total against emitted, CPU share of one
core after the first minute, everything the program wrote on stderr (goal: nothing).

Usage: soak.py VARNOK_BINARY DEMO_DIR DRIVE_BENCH [--seconds 600] [--profile stress]
       [--warmup 60]
It runs itself again inside a private D-Bus session (as the Xvfb tests do). Exit status 0 when
every goal is met, 1 when one is not, 2 when the run itself failed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration",
                                "dashboard"))
import xvfb_harness as h  # noqa: E402  (after the path it lives in)

MIB = 1024 * 1024


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("varnok")
    parser.add_argument("demo")
    parser.add_argument("drive_bench")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--profile", default="stress")
    parser.add_argument("--warmup", type=float, default=60,
                        help="growth is counted from here on (shortened to a third of short runs)")
    return parser.parse_args()


def ini_values(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line and not line.startswith(";"))


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {
        "t": time.monotonic(),
        "rss": int(status["VmRSS"].split()[0]) * 1024,
        "threads": int(status["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "cpu": (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"),
    }


def emitted(drive_bench, port, k_dist, k_rashod):
    out = subprocess.run([drive_bench, "emitted", port, k_dist, k_rashod], capture_output=True, text=True,
                         check=True).stdout
    return {key: float(value) for key, value in (line.split() for line in out.splitlines())}


def soak(args):
    warmup = min(args.warmup, args.seconds / 3)
    x = h.XServer()
    root = tempfile.mkdtemp(prefix="varnok-soak-")
    proc = None
    try:
        shutil.copytree(args.demo, root, dirs_exist_ok=True)
        ini = os.path.join(root, "VARNOK.ini")
        with open(ini, "rb") as f:
            text = f.read().decode("ascii")
        port = "%s:%g" % (args.profile, args.seconds)
        text, count = re.subn(r"(?m)^port=.*$", "port=sim:" + port, text)
        if count != 1:
            raise RuntimeError("no port line in " + ini)
        with open(ini, "wb") as f:
            f.write(text.encode("ascii"))
        const = ini_values(text)
        want = emitted(args.drive_bench, port, const["k_dist"], const["k_rashod"])

        env = h.x_env(x.display)
        env.update(VARNOK_ROOT=root, LC_NUMERIC="C.UTF-8", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1")
        os.environ["DISPLAY"] = x.display  # for the AT-SPI client below
        stderr_path = root + ".stderr"
        with open(stderr_path, "wb") as stderr:
            proc = subprocess.Popen([args.varnok], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        window = h.find_window(env, "Varnok115")
        if window is None:
            raise RuntimeError("the dashboard window did not appear")
        # A screen reader's client: the program is on the bus and answers it for the whole run.
        app = h.accessible_app()
        if app is None:
            raise RuntimeError("the program is not on the accessibility bus")
        start = time.monotonic()
        samples = []
        reads = 0
        # The drive starts when the monitor first looks, just after the window is made; two more
        # seconds let the last pulses be counted and shown.
        while time.monotonic() - start < args.seconds + 2:
            samples.append(sample(proc.pid))
            if len(samples) % 30 == 0:
                reads += sum(1 for _ in h.walk(app))
            time.sleep(1)
        ox, oy, _, _ = h.window_origin(env, window)
        h.hold(env, ox + 760, oy + 544)  # the exit picture: save and leave
        status = proc.wait(timeout=30)
        with open(ini, "rb") as f:
            saved = ini_values(f.read().decode("ascii"))
        with open(stderr_path, "rb") as f:
            said = f.read().decode(errors="replace")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        x.stop()
        shutil.rmtree(root, ignore_errors=True)
        if os.path.exists(root + ".stderr"):
            os.unlink(root + ".stderr")

    steady = [s for s in samples if s["t"] - start >= warmup]
    base = steady[0]
    growth = steady[-1]["rss"] - base["rss"]
    spread = max(s["rss"] for s in steady) - min(s["rss"] for s in steady)
    fds = sorted({s["fds"] for s in steady})
    threads = sorted({s["threads"] for s in steady})
    cpu = (steady[-1]["cpu"] - base["cpu"]) / (steady[-1]["t"] - base["t"])
    pulses = int(saved["impuls_speed"])
    open_time = float(saved["tim"])
    goals = {
        "rss": growth <= MIB,
        "fds": len(fds) == 1,
        "threads": len(threads) == 1,
        "pulses": pulses == int(want["speed_pulses"]),
        "stderr": said == "",
        "exit": status == 0,
    }

    def changes(key):
        """Where a figure that should stand still moved: 'at 12 s 11->13, ...'."""
        moves = [f"at {b['t'] - start:.0f} s {a[key]}->{b[key]}" for a, b in zip(steady, steady[1:]) if a[key] != b[key]]
        return "" if not moves else "; moved " + ", ".join(moves[:8]) + (" ..." if len(moves) > 8 else "")

    def mark(key):
        return "goal met" if goals[key] else "GOAL NOT MET"
    print(f"soak: {args.seconds:g} s of the {args.profile} drive on the real dashboard under Xvfb, accessibility "
          f"bus on ({reads} accessible objects read); figures from {warmup:g} s on")
    print(f"  RSS             {base['rss'] / MIB:.2f} MiB at {warmup:g} s, {steady[-1]['rss'] / MIB:.2f} MiB at the "
          f"end: growth {growth / MIB:+.3f} MiB, spread {spread / MIB:.3f} MiB ({mark('rss')}: <= 1 MiB)")
    print(f"  open fds        {' .. '.join(map(str, fds))} ({mark('fds')}: constant){changes('fds')}")
    print(f"  threads         {' .. '.join(map(str, threads))} ({mark('threads')}: constant){changes('threads')}")
    print(f"  speed pulses    emitted {int(want['speed_pulses'])}  counted {pulses}  "
          f"lost {int(want['speed_pulses']) - pulses} ({mark('pulses')}: 0)")
    print(f"  open time total emitted {want['injector_seconds']:.6f} s  counted {open_time:.6f} s  "
          f"({100 * (open_time - want['injector_seconds']) / want['injector_seconds']:+.3f} %; "
          f"{int(want['injector_openings'])} openings emitted)")
    print(f"  CPU             {100 * cpu:.2f} % of one core")
    print(f"  stderr          {'nothing' if not said else repr(said)} ({mark('stderr')})")
    print(f"  exit status     {status} ({mark('exit')})")
    return 0 if all(goals.values()) else 1


def main():
    args = parse_args()
    if not os.environ.get("VARNOK_XVFB_SESSION"):
        sys.exit(h.run_in_private_session(__file__))
    try:
        sys.exit(soak(args))
    except Exception as error:  # the run itself failed: say what, not a figure
        print(f"soak: the run failed: {error}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
