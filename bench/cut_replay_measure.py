#!/usr/bin/python3
"""The dashboard's window thread while its line device does not open: watchdog pings and save answers.

A recording cut short (no end line, a torn last line) of some 250 MB is refused by the replay. The
window's thread must not pay for that: this runs the real dashboard on a virtual X server with
`port=replay:<the cut file>` (or any port given with --port, e.g. sim for comparison) under a
stand-in for the service manager ($NOTIFY_SOCKET, $WATCHDOG_USEC of 10 s, as WatchdogSec=10), and
over SECONDS (60 unless given) reports:

  watchdog:  the WATCHDOG=1 pings the window's thread sent, and the longest gap between two (the
             ping timer runs at half the interval: about 5 s when the thread is free);
  save:      a save request on the drive root's save socket every second (as `varnokctl status`
             and `fillup` ask), the time from connecting to the answer line: median and longest;
  CPU:       the dashboard's user + system time over the run, and that of its monitor thread.

The cut file is made from a short recording of the simulated car by `varnokctl record`, its records
repeated with their times and edge counts carried on, in a temporary folder that is removed after.

Usage: cut_replay_measure.py BUILD_DIR DEMO_DIR [SECONDS] [--port NAME] [--megabytes N]
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

args = sys.argv[1:]
port = None
megabytes = 250
for option in ("--port", "--megabytes"):
    if option in args:
        i = args.index(option)
        value = args[i + 1]
        del args[i:i + 2]
        if option == "--port":
            port = value
        else:
            megabytes = int(value)
build, demo = os.path.abspath(args[0]), os.path.abspath(args[1])
seconds = float(args[2]) if len(args) > 2 else 60.0
varnok = os.path.join(build, "varnok")
varnokctl = os.path.join(build, "varnokctl")
WATCHDOG_USEC = 10_000_000


def set_port(root, name):
    path = os.path.join(root, "VARNOK.ini")
    with open(path, "rb") as f:
        text = f.read().decode("cp1251")
    text, count = re.subn(r"(?m)^port=[^\r\n]*", "port=" + name, text)
    assert count == 1, "port= on %d lines" % count
    with open(path, "wb") as f:
        f.write(text.encode("cp1251"))


def make_cut_recording(root, path, size):
    """A recording of the project's own format, `size` bytes or a little more, with no end line."""
    seed = os.path.join(root, "seed.rec")
    set_port(root, "sim:highway")
    subprocess.run([varnokctl, "record", seed, "3"], env=dict(os.environ, VARNOK_ROOT=root), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(seed) as f:
        lines = f.read().splitlines()
    head = [line for line in lines if line.startswith("varnok-lines") or line.startswith("#")]
    records = [line.split() for line in lines if line and line[0].isdigit()]
    assert records, "the seed recording has no records"
    span = int(records[-1][0]) + 1000
    last_cts, last_dsr = int(records[-1][2]), int(records[-1][3])
    with open(path, "w") as out:
        out.write("\n".join(head + ["# cut short on purpose: no end line"]) + "\n")
        written, round_ = 0, 0
        while written < size:
            shift_t, shift_c, shift_d = round_ * span, round_ * last_cts, round_ * last_dsr
            block = "".join("%d %s %d %d\n" % (int(t) + shift_t, bits, int(c) + shift_c, int(d) + shift_d)
                            for t, bits, c, d in records)
            out.write(block)
            written += len(block)
            round_ += 1
        out.write("%d 1" % (round_ * span))  # a torn last line, as a power cut leaves it


def save_address(root):
    """The drive root's save socket name (settings/save_request.cpp: FNV-1a of the real path)."""
    h = 14695981039346656037
    for c in os.path.realpath(root).encode():
        h ^= c
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "\0varnok-save-%016x" % h


def ask_save(address, timeout=20.0):
    """Seconds from connecting to the answer line, with the answer; None when nothing listens."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    start = time.monotonic()
    try:
        s.connect(address)
        answer = b""
        while b"\n" not in answer:
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
        return time.monotonic() - start, answer.decode(errors="replace").strip()
    except (ConnectionRefusedError, FileNotFoundError):
        return None
    finally:
        s.close()


def cpu_seconds(pid, tid=None):
    path = "/proc/%d/stat" % pid if tid is None else "/proc/%d/task/%d/stat" % (pid, tid)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def monitor_tid(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == "varnok-monitor":
                return int(tid)
    return None


work = tempfile.mkdtemp(prefix="varnok-cut-replay-")
xvfb = None
proc = None
try:
    root = os.path.join(work, "root")
    subprocess.run([varnokctl, "init-root", root, "--from", demo], check=True, stdout=subprocess.DEVNULL)
    if port is None:
        cut = os.path.join(work, "cut.rec")
        make_cut_recording(root, cut, megabytes << 20)
        port = "replay:" + cut
        print("cut recording: %s, %.1f MB" % (cut, os.path.getsize(cut) / 1e6))
    set_port(root, port)

    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "792x576x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        display = ":" + pipe.readline().strip()

    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    pings = []
    ready = threading.Event()

    def listen():
        while True:
            try:
                data = notify.recv(4096)
            except OSError:
                return
            lines = data.decode(errors="replace").split("\n")
            if "READY=1" in lines:
                ready.set()
            if "WATCHDOG=1" in lines:
                pings.append(time.monotonic())

    threading.Thread(target=listen, daemon=True).start()

    env = dict(os.environ, DISPLAY=display, VARNOK_ROOT=root, NOTIFY_SOCKET=notify_path,
               WATCHDOG_USEC=str(WATCHDOG_USEC))
    for key in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "WATCHDOG_PID", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(key, None)
    stderr_path = os.path.join(work, "stderr.txt")
    started = time.monotonic()
    with open(stderr_path, "w") as err:
        proc = subprocess.Popen([varnok], env=env, stdout=subprocess.DEVNULL, stderr=err)
    if not ready.wait(60):
        raise SystemExit("no READY=1 within 60 s")
    print("port=%s: READY=1 after %.2f s" % (port if not port.startswith("replay:") else "replay:<cut file>",
                                              time.monotonic() - started))
    address = save_address(root)
    cpu_before = cpu_seconds(proc.pid)
    tid = monitor_tid(proc.pid)
    monitor_before = cpu_seconds(proc.pid, tid) if tid else 0.0
    begin = time.monotonic()
    answers = []
    while time.monotonic() - begin < seconds:
        result = ask_save(address)
        if result:
            answers.append(result)
        time.sleep(1.0)
    end = time.monotonic()
    cpu = cpu_seconds(proc.pid) - cpu_before
    monitor_cpu = (cpu_seconds(proc.pid, tid) - monitor_before) if tid else float("nan")

    inside = [p for p in pings if begin <= p <= end]
    gaps = [b - a for a, b in zip([begin] + inside, inside + [end])]
    print("over %.0f s: %d watchdog pings, longest gap %.2f s (WATCHDOG_USEC %.0f s)"
          % (end - begin, len(inside), max(gaps), WATCHDOG_USEC / 1e6))
    times = [t for t, _ in answers]
    kinds = sorted(set(a for _, a in answers))
    if times:
        print("save socket: %d answers (%s), median %.3f s, longest %.3f s"
              % (len(times), ", ".join(kinds), statistics.median(times), max(times)))
    else:
        print("save socket: no answer")
    print("CPU: dashboard %.2f s, its monitor thread %.2f s" % (cpu, monitor_cpu))
    with open(stderr_path) as f:
        said = [line for line in f.read().splitlines() if "line device" in line or "replay:" in line]
    for line in said[:5]:
        print("stderr: " + line[:200])
finally:
    if proc:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
    if xvfb:
        xvfb.terminate()
        xvfb.wait(10)
    shutil.rmtree(work, ignore_errors=True)
