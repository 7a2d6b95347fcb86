#!/usr/bin/python3
"""The car PC in a box: the Debian package in a real Debian 12 under QEMU, set up as the README's
"On a car PC" says, booted, driven on the simulated car, switched off with the power button and
with the power cord, and looked at from outside (QMP screendumps, the guest agent, the disk image
after QEMU has gone). One PASS/FAIL line per check, then "N passed, N failed"; status 1 on any
failure.

    tests/system/run.py [--package-from BUILD] [--out DIR] [--boot-figures]

--package-from takes the package from a Release build folder that exists (cpack only), instead of
its own Release build without tests and benchmarks in build/system/package. --boot-figures boots
once and prints the boot figures only. Everything is kept under build/system/: the image cache
(cache/) and each run's logs, screenshots, console log and the guest's journal (runs/STAMP/).
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import screen  # noqa: E402
import serial_drive  # noqa: E402
from machine import Timeout, poll  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETTINGS = "/home/driver/.local/share/varnok/VARNOK.ini"
SESSION = "varnok-session@driver.service"
PARK_SAVE = 10      # seconds, as integrate.sh sets it
REFRESH = 0.3       # the dashboard's display refresh, seconds
DRIVE = 75          # seconds of the town drive before the power button: the 60 km/h stretch


class Run:
    def __init__(self, out):
        self.out = out
        self.passed = self.failed = 0
        self.started = time.monotonic()
        self.ftdi_fault = 0

    def say(self, text):
        print(text, flush=True)

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        self.say(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""))
        return ok

    def attempt(self, name, fn):
        """A check that may not get as far as its verdict: what stopped it is its failure."""
        try:
            return fn()
        except Exception as e:  # noqa: BLE001 - whatever stopped it is the check's failure
            return self.check(name, False, f"{type(e).__name__}: {e}")


def sh(argv, **kw):
    return subprocess.run(argv, check=True, text=True, stdout=subprocess.PIPE, **kw).stdout


# ---------------------------------------------------------------------------------------------
# The package and the image

def build_package(run, package_from):
    if package_from:
        build = os.path.abspath(package_from)
        run.say(f"package: from the Release build {build}")
    else:
        build = os.path.join(ROOT, "build", "system", "package")
        options = ["-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DVARNOK_BENCH=OFF"]
        if shutil.which("ccache"):
            options.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        run.say(f"package: Release build without tests and benchmarks in {build}")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", *options], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", build],
                   check=True, stdout=subprocess.DEVNULL, cwd=build)
    debs = sorted(f for f in os.listdir(build) if f.startswith("varnok_") and f.endswith(".deb"))
    if not debs:
        raise RuntimeError(f"no package in {build}")
    return os.path.join(build, debs[-1])


def build_image(run, deb, folder):
    started = time.monotonic()
    subprocess.run([os.path.join(ROOT, "tests", "system", "build-image.sh"), deb, folder,
                    os.path.join(ROOT, "build", "system", "cache")], check=True)
    run.say(f"image: ready in {time.monotonic() - started:.0f} s")
    return (os.path.join(folder, "disk.img"), os.path.join(folder, "vmlinuz"), os.path.join(folder, "initrd.img"))


def image_file(disk, path):
    """A file of the powered-off image, after the journal replay a next mount would do."""
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", disk], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return sh(["debugfs", "-R", f"cat {path}", disk], stderr=subprocess.DEVNULL)


def ini_values(text):
    values = {}
    for line in text.splitlines():
        if "=" in line and not line.lstrip().startswith(";"):
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    return values


def shown_km(metres):
    """The dashboard's distance text for a total in metres: kilometres cut to the hundredth."""
    return math.trunc(metres * 0.001 * 100) / 100


def copy_journal(disk, folder):
    """The guest's persistent journal, out of the image, and its text."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", disk], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    sh(["debugfs", "-R", f"rdump /var/log/journal {folder}", disk], stderr=subprocess.DEVNULL)
    # rdump puts the journal folder itself, with its machine-id folder, under `folder`.
    files = os.path.join(folder, "journal", "*", "*.journal")
    entries = []
    out = subprocess.run(["journalctl", "--file", files, "-o", "json", "--no-pager"], text=True,
                         capture_output=True).stdout
    for line in out.splitlines():
        try:
            entries.append(json.loads(line))
        except ValueError:
            pass
    with open(folder + ".txt", "w") as f:
        subprocess.run(["journalctl", "--file", files, "-o", "short-monotonic", "--no-pager"], stdout=f,
                       stderr=subprocess.DEVNULL)
    return entries


def message(entry):
    m = entry.get("MESSAGE", "")
    return m if isinstance(m, str) else bytes(m).decode(errors="replace")


# ---------------------------------------------------------------------------------------------
# The guest

class Guest:
    def __init__(self, run, name, disk, kernel, initrd):
        self.run, self.name = run, name
        self.vm = machine.Qemu(run.out, disk, kernel, initrd, name, serial_drive.qemu_options(run.out))
        self.agent = self.vm.agent
        self.shots = 0

    def up(self):
        poll("guest agent", 420, 1, lambda: self.vm.running() and self.agent.ping(3) or
             (not self.vm.running() and _raise(RuntimeError("QEMU ended"))))
        return time.monotonic() - self.vm.started

    def user(self, command, bound=120):
        return self.agent.run(command, bound, as_user="driver")

    def unit(self):
        text = self.user("systemctl --user show varnok.service -p ActiveState -p SubState -p MainPID "
                         "-p NRestarts -p ActiveEnterTimestampMonotonic -p ExecMainStartTimestampMonotonic")[1]
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def uptime(self):
        return float(self.agent.out("cut -d' ' -f1 /proc/uptime"))

    def screendump(self, keep=None):
        """(image, path of the kept PNG or None)."""
        ppm = os.path.join(self.run.out, f"{self.name}-screen.ppm")
        self.vm.monitor.command("screendump", filename=ppm)
        img = screen.read_ppm(ppm)
        self.shots += 1
        png = None
        if keep:
            png = os.path.join(self.run.out, keep)
            subprocess.run(["convert", ppm, png], check=True)
        return img, png


def _raise(e):
    raise e


def dashboard_frame(img):
    """(window origin, distance text, speed text) of a screendump, None where not readable."""
    origin = screen.centred_window(img)
    if not origin:
        return None, None, None
    return origin, screen.read_field(img, origin, "dist_km"), screen.read_field(img, origin, "speed_kmh")


def wait_running(run, g, label):
    def check():
        code, state, _ = g.agent.run("timeout 300 systemctl is-system-running --wait", bound=330)
        failed = g.agent.out("systemctl list-units --failed --plain --no-legend")
        return run.check(f"{label}system running, no failed unit", state.strip() == "running" and not failed,
                         f"is-system-running: {state.strip()}" + (f"; failed: {failed}" if failed else ""))
    return run.attempt(f"{label}system running, no failed unit", check)


def wait_dashboard(g, bound=300):
    return poll("varnok.service active", bound, 1, lambda: (lambda u: u if u.get("ActiveState") == "active" else None)(g.unit()))


def proc_start(g, pattern):
    """Seconds after the kernel's start at which the oldest process whose command line matches
    `pattern` started."""
    ticks = g.agent.out(
        "hz=$(getconf CLK_TCK); for p in /proc/[0-9]*; do [ \"$p\" = /proc/$$ ] && continue; "
        f"case \"$(cat $p/comm 2>/dev/null) $(tr '\\0' ' ' < $p/cmdline 2>/dev/null)\" in {pattern}) "
        "echo \"$(cut -d' ' -f22 $p/stat) $hz\";; esac; done | sort -n | head -1")
    if not ticks:
        return None
    t, hz = ticks.split()
    return int(t) / int(hz)


def boot_figures(run, g, unit):
    multi_user = int(g.agent.out("systemctl show -p ActiveEnterTimestampMonotonic --value multi-user.target")) / 1e6
    x_started = proc_start(g, "'Xorg '*")
    # By its name: xinit's own command line names the script too.
    session_script = proc_start(g, "'xsession '*")
    ready = int(unit["ActiveEnterTimestampMonotonic"]) / 1e6
    analyze = g.agent.out("systemd-analyze 2>&1 | head -1")
    accel = "KVM" if g.vm.accel == "kvm" else "TCG (no KVM)"

    def fmt(v):
        return f"{v:.1f} s" if v is not None else "?"
    run.say(f"boot figures ({accel}, 2 vCPUs): kernel start -> multi-user.target {fmt(multi_user)}; "
            f"-> X server started {fmt(x_started)}, up (xinit starts the session script) {fmt(session_script)}; "
            f"-> dashboard READY (first frame) {fmt(ready)}")
    run.say(f"boot figures: systemd-analyze: {analyze}")


# ---------------------------------------------------------------------------------------------
# First boot: the system, the session, the window, the monitor's priority, the adapter, the drive
# and the power button

def first_boot(run, disk, kernel, initrd, figures_only=False):
    g = Guest(run, "boot1", disk, kernel, initrd)
    try:
        agent_at = g.up()
        run.say(f"boot1: guest agent answers {agent_at:.0f} s after QEMU's start ({g.vm.accel})")
        wait_running(run, g, "")

        def session():
            def probe():
                active = g.agent.out(f"systemctl is-active {SESSION}")
                tty = g.agent.out("ps -C Xorg -o tty= | head -1")
                vt = g.agent.out("cat /sys/class/tty/tty0/active")
                return (active, tty, vt) if (active, tty, vt) == ("active", "tty7", "tty7") else None
            try:
                active, tty, vt = poll("session", 120, 2, probe)
            except Timeout:
                active = g.agent.out(f"systemctl is-active {SESSION}")
                tty = g.agent.out("ps -C Xorg -o tty= | head -1")
                vt = g.agent.out("cat /sys/class/tty/tty0/active")
            return run.check("session active, Xorg on tty7, the active VT",
                             (active, tty, vt) == ("active", "tty7", "tty7"),
                             f"{SESSION} {active}, Xorg on {tty or 'no tty (not running?)'}, active VT {vt}")
        run.attempt("session active, Xorg on tty7, the active VT", session)

        def stop_order():
            # At a power-off the login scope, where X runs, must stop after the kiosk session.
            scope = g.agent.out("systemctl list-units --plain --no-legend 'session-*.scope' | awk '{print $1}' | head -1")
            before = g.agent.out(f"systemctl show -p Before --value {scope}").split() if scope else []
            after = g.agent.out(f"systemctl show -p After --value {SESSION}").split()
            return run.check("power-off order: the kiosk session stops before the login scope holding X",
                             "varnok-sessions.target" in before and "varnok-sessions.target" in after,
                             f"{scope or 'no session scope'} Before={' '.join(before) or '-'}; "
                             f"{SESSION} After has varnok-sessions.target: {'varnok-sessions.target' in after}")
        run.attempt("power-off order: the kiosk session stops before the login scope holding X", stop_order)

        unit = {}

        def dashboard():
            nonlocal unit
            unit = wait_dashboard(g)
            return run.check("varnok.service active (READY)", True,
                             f"{unit['ActiveState']} ({unit['SubState']}), main PID {unit['MainPID']}")
        run.attempt("varnok.service active (READY)", dashboard)
        if unit:
            run.attempt("boot figures", lambda: boot_figures(run, g, unit))
        if figures_only:
            return g, None

        def window():
            pid = unit["MainPID"]
            env = g.agent.out(f"tr '\\0' '\\n' < /proc/{pid}/environ | grep -E '^(DISPLAY|XAUTHORITY)='")
            env_line = " ".join(env.split())
            tree = g.user(f"env {env_line} xwininfo -root -children")[1]
            size = g.user(f"env {env_line} xwininfo -root")[1]
            width = int(re.search(r"Width: (\d+)", size).group(1))
            height = int(re.search(r"Height: (\d+)", size).group(1))
            mapped = []
            for wid, geometry in re.findall(r"^\s*(0x[0-9a-f]+) .*?\s(\d+x\d+\+-?\d+\+-?\d+)\s", tree, re.M):
                if geometry.startswith("792x576+"):
                    info = g.user(f"env {env_line} xwininfo -id {wid}")[1]
                    if "IsViewable" in info:
                        mapped.append(geometry)
            centred = f"792x576+{(width - 792) // 2}+{(height - 576) // 2}"
            img, png = g.screendump(keep="boot1-dashboard.png")
            origin, dist, speed = dashboard_frame(img)
            ok = mapped == [centred] and origin is not None and dist is not None and speed is not None
            return run.check("dashboard window 792x576 on the screen", ok,
                             f"xwininfo ({env_line or 'no DISPLAY in its environment'}): "
                             f"viewable {mapped or 'none'} on {width}x{height}; screendump: "
                             f"{'content exactly that centred window' if origin else 'not a centred 792x576 window'}"
                             f", shows {dist} km at {speed} km/h; {png}")
        if unit:
            run.attempt("dashboard window 792x576 on the screen", window)

        def realtime():
            line = g.agent.out("ps -eLo pid,tid,cls,rtprio,comm | grep varnok-monitor")
            limits = g.agent.out(f"grep 'realtime priority' /proc/{g.unit()['MainPID']}/limits")
            fields = line.split()
            ok = len(fields) >= 5 and fields[2] == "FF" and fields[3] == "10"
            return run.check("varnok-monitor FF 10", ok, f"ps: '{' '.join(fields) or 'no such thread'}'; "
                             f"limits: '{' '.join(limits.split())}'")
        run.attempt("varnok-monitor FF 10", realtime)

        run.attempt("FTDI adapter: latency_timer 1 from the rule, ModemManager told off, by-id name",
                    lambda: ftdi(run, g))
        run.attempt("car on a wire", lambda: serial_drive.car_on_a_wire(run, g, run.ftdi_fault))

        def power_button():
            return power_off(run, g, disk)
        run.attempt("power button: the file holds what the screen showed, within one refresh of its last frame", power_button)
        return g, unit
    finally:
        if g.vm.running() and figures_only:
            try:
                g.vm.monitor.command("system_powerdown")
                g.vm.wait_exit(240)
            except (Timeout, OSError, EOFError, RuntimeError):
                pass
        g.vm.kill()


def ftdi(run, g):
    name = "FTDI adapter: latency_timer 1 from the rule, ModemManager told off, by-id name"
    g.vm.monitor.command("chardev-add", id="ftdi",
                         backend={"type": "file", "data": {"out": os.path.join(run.out, "ftdi.out")}})
    g.vm.monitor.command("device_add", driver="usb-serial", id="ftdi0", chardev="ftdi")
    tty = poll("ttyUSB device", 90, 1,
               lambda: g.agent.out("ls /sys/bus/usb-serial/devices/ 2>/dev/null | head -1"))
    timer = f"/sys/bus/usb-serial/devices/{tty}/latency_timer"
    first = poll("latency_timer 1", 60, 1, lambda: g.agent.out(f"cat {timer}") == "1" and "1")
    g.agent.run(f"echo 16 > {timer}")
    set_to = g.agent.out(f"cat {timer}")
    g.agent.run(f"udevadm trigger --action=add /sys/bus/usb-serial/devices/{tty} && udevadm settle --timeout=60",
                bound=90)
    try:
        again = poll("latency_timer back to 1", 60, 1, lambda: g.agent.out(f"cat {timer}") == "1" and "1")
    except Timeout:
        again = g.agent.out(f"cat {timer}")
    ignore = g.agent.out(f"udevadm info -q property -n /dev/{tty} | grep '^ID_MM_DEVICE_IGNORE='")
    by_id = g.agent.out(f"for l in /dev/serial/by-id/*; do [ \"$(readlink -f \"$l\")\" = /dev/{tty} ] && echo \"$l\"; done")
    ok = first == "1" and set_to == "16" and again == "1" and ignore == "ID_MM_DEVICE_IGNORE=1" and by_id != ""
    return run.check(name, ok, f"{tty}: latency_timer {first} on plug-in, set to {set_to}, {again} after an add "
                     f"event; {ignore or 'no ID_MM_DEVICE_IGNORE'}; {by_id or 'no /dev/serial/by-id link'}")


def power_off(run, g, disk):
    name = "power button: the file holds what the screen showed, within one refresh of its last frame"
    # About a minute of the town drive, counted on the guest's clock from the dashboard's start.
    start = int(g.unit()["ExecMainStartTimestampMonotonic"]) / 1e6
    poll("the drive", DRIVE + 600, 2, lambda: g.uptime() - start >= DRIVE)
    frames = []

    def frame():
        t = time.monotonic()
        img, _ = g.screendump()
        origin, dist, speed = dashboard_frame(img)
        frames.append((t, origin, dist, speed, time.monotonic()))
        if dist is not None:
            shutil.copy(os.path.join(run.out, "boot1-screen.ppm"), os.path.join(run.out, "boot1-last-shown.ppm"))
    frame()
    pressed = time.monotonic()
    g.vm.monitor.command("system_powerdown")
    # Screendumps as fast as they come until QEMU has gone: the last one that shows the dashboard
    # is what the driver saw when the power went.
    deadline = pressed + 240
    while g.vm.running() and time.monotonic() < deadline:
        try:
            frame()
        except (EOFError, OSError, RuntimeError, machine.Timeout, ValueError):
            break
    g.vm.wait_exit(max(deadline - time.monotonic(), 5))
    gone = time.monotonic() - pressed
    with open(os.path.join(run.out, "power-button-frames.txt"), "w") as f:
        f.write("seconds from the press (screendump asked, answered), window origin, distance km, speed km/h\n")
        for t, origin, dist, speed, answered in frames:
            f.write(f"{t - pressed:+.2f} {answered - pressed:+.2f} {origin} {dist} {speed}\n")
    shown = [f for f in frames if f[2] is not None]
    if not shown:
        return run.check(name, False, "no screendump showed the dashboard's distance")
    last = shown[-1]
    after = [f for f in frames if f[0] > last[0]]
    # From the moment the last screendump showing the dashboard was asked for to the moment the
    # next one (which no longer showed it) was answered: the dashboard's last frame lies inside.
    gap = (after[0][4] - last[0]) if after else gone - (last[0] - pressed)
    if os.path.exists(os.path.join(run.out, "boot1-last-shown.ppm")):
        subprocess.run(["convert", os.path.join(run.out, "boot1-last-shown.ppm"),
                        os.path.join(run.out, "boot1-last-shown.png")], check=False)
        os.unlink(os.path.join(run.out, "boot1-last-shown.ppm"))
    values = ini_values(image_file(disk, SETTINGS))
    saved = float(values.get("dist", "nan"))
    at_press = next((f for f in shown if f[0] <= pressed), shown[0])
    shown_dist, speed = float(last[2]), float(last[3] or 0)
    # The simulated car drives on through the power-off, which a car at ignition-off does not. The
    # file must hold what the driver saw at the press, and what the screen showed last within one
    # refresh: no more than the car covers, at the speed shown, between the last screendump that
    # showed the dashboard and the next one, plus one refresh and the display's 10 m step.
    slack_km = (speed / 3.6 * (gap + REFRESH) + 10) / 1000
    ok = float(at_press[2]) <= shown_km(saved) and saved / 1000 <= shown_dist + slack_km + 1e-9
    run.check(name, ok,
              f"shown at the press {at_press[2]} km; last of {len(shown)} frames showing it "
              f"({last[0] - pressed:+.1f} s from the press, next frame answered {gap:.1f} s later): "
              f"{last[2]} km at {last[3]} km/h; saved dist={values.get('dist')} m ({shown_km(saved):.2f} km), "
              f"rashod={values.get('rashod')} l; allowed {float(at_press[2]):.2f}..{shown_dist + slack_km:.3f} km; "
              f"QEMU gone {gone:.1f} s after the press")
    run.say(f"power button: last frame {shown_dist:.2f} km, saved {shown_km(saved):.2f} km "
            f"({saved - shown_dist * 1000:+.0f} m counted after the screen's last frame)")
    return saved


def shutdown_journal(run, disk):
    entries = copy_journal(disk, os.path.join(run.out, "journal-boot1"))
    pressed = [e for e in entries if re.search(r"Power key pressed|System is powering down", message(e))]
    if not pressed:
        run.check("journal: session not failed at power-off", False, "no power-off in the guest's journal")
        return
    t0 = int(pressed[0]["__REALTIME_TIMESTAMP"])
    session = [message(e) for e in entries if e.get("UNIT") == SESSION and int(e["__REALTIME_TIMESTAMP"]) >= t0]
    failed = [m for m in session if re.search(r"[Ff]ailed", m)]
    run.check("journal: session not failed at power-off", session and not failed,
              "; ".join(session[-3:]) if session else "nothing about the session after the power key")

    def about_dashboard(e):
        return e.get("USER_UNIT") == "varnok.service" or e.get("_SYSTEMD_USER_UNIT") == "varnok.service"
    later = [e for e in entries if about_dashboard(e) and int(e["__REALTIME_TIMESTAMP"]) >= t0]
    restarts = [message(e) for e in later if re.search(r"Scheduled restart job|^Started ", message(e))]
    ends = [message(e) for e in later if e.get("USER_UNIT") == "varnok.service"]
    said = [message(e) for e in later if e.get("_SYSTEMD_USER_UNIT") == "varnok.service" and not e.get("USER_UNIT")]
    run.check("journal: dashboard not restarted during the shutdown", not restarts,
              f"manager: {' | '.join(ends[-4:]) or 'nothing'}; dashboard said: {' | '.join(said[-3:]) or 'nothing'}"
              + (f"; restarts: {' | '.join(restarts)}" if restarts else ""))
    # The power-off must reach the dashboard as a stop while X still draws; losing the display
    # first is the fallback that saves later than the screen's last frame.
    stopped = any(re.match(r"Stopping varnok\.service", m) for m in ends)
    lost = [m for m in said if re.search(r"display is gone|X11 connection broke", m)]
    run.check("journal: the power-off stopped the dashboard while its display lived", stopped and not lost,
              f"stop by the manager: {'yes' if stopped else 'no'}; "
              + (f"display lost first: {' | '.join(lost)}" if lost else "no lost display"))


# ---------------------------------------------------------------------------------------------
# Second boot: the saved figures come back, the watchdog, a park save and the power cord

def second_boot(run, disk, kernel, initrd, saved_before):
    g = Guest(run, "boot2", disk, kernel, initrd)
    try:
        g.up()
        # The first readable frame: the town drive stands for its first 15 s, so the distance
        # shown is the one loaded.
        def loaded():
            def readable():
                img, _ = g.screendump()
                origin, dist, speed = dashboard_frame(img)
                return (img, dist, speed) if dist is not None else None
            img, dist, speed = poll("the dashboard on the screen", 420, 0.5, readable)
            # The first frame may come before the first display refresh, with the labels' designed
            # captions: the figures are the ones a few refreshes later.
            shown_from = time.monotonic()
            while time.monotonic() - shown_from < 10 * REFRESH:
                frame = readable()
                if frame:
                    img, dist, speed = frame
            g.screendump(keep="boot2-dashboard.png")
            ok = saved_before is not None and float(dist) == shown_km(saved_before) and speed == "0"
            return run.check("second boot shows the saved figures", ok,
                             f"first frame: {dist} km at {speed} km/h; saved at power-off: "
                             f"{saved_before} m ({shown_km(saved_before) if saved_before is not None else '?'} km)")
        run.attempt("second boot shows the saved figures", loaded)
        wait_running(run, g, "second boot: ")
        # The dashboard the watchdog brings back drives the park profile: a short drive, then
        # the engine off for good, for the power cut after a park save.
        g.user(f"sed -i 's/^port=sim$/port=sim:park/' {SETTINGS}")
        run.attempt("watchdog: a stopped dashboard is killed and comes back", lambda: watchdog(run, g))
        run.attempt("power cut after park_save loses nothing shown", lambda: power_cut(run, g, disk))
    finally:
        g.vm.kill()
    run.attempt("the guest's journal", lambda: copy_journal(disk, os.path.join(run.out, "journal")) and None)


def watchdog(run, g):
    name = "watchdog: a stopped dashboard is killed and comes back"
    before = wait_dashboard(g)
    pid = before["MainPID"]
    g.agent.run(f"kill -STOP {pid}")
    stopped = time.monotonic()
    after = poll("a new dashboard", 120, 1, lambda: (lambda u: u if u.get("ActiveState") == "active" and
                                                     u.get("MainPID") not in (pid, "0") else None)(g.unit()))
    back = time.monotonic() - stopped
    said = g.agent.out("journalctl -b --no-pager -o cat _UID=$(id -u driver) | grep -m1 -i 'watchdog timeout'")
    return run.check(name, bool(said), f"PID {pid} stopped; {said or 'no watchdog timeout in the journal'}; "
                     f"PID {after['MainPID']} active {back:.1f} s after the stop, NRestarts {after.get('NRestarts')}")


def power_cut(run, g, disk):
    name = "power cut after park_save loses nothing shown"
    before = g.agent.out(f"grep '^dist=' {SETTINGS}")
    start = float(before.strip()[len("dist="):].replace(",", "."))
    # The car stands (the park drive ends with the engine off) and the park save has happened: the
    # file in the guest holds the distance the screen shows, at 0 km/h. Every look is logged.
    looks = open(os.path.join(run.out, "power-cut-looks.txt"), "w")

    def parked():
        img, _ = g.screendump()
        origin, dist, speed = dashboard_frame(img)
        line = g.agent.out(f"grep '^dist=' {SETTINGS}").strip()
        looks.write(f"{time.monotonic():.1f} shown {dist} km at {speed} km/h; file {line}\n")
        looks.flush()
        if dist is None or speed != "0" or not line.startswith("dist="):
            return False
        try:
            # The park drive has gone on the screen beyond the figure saved before it, and the file followed.
            return (float(dist) > shown_km(start) and
                    float(dist) == shown_km(float(line[len("dist="):].replace(",", "."))))
        except ValueError:
            return False
    poll("the car standing and its park save", 300, 1, parked)
    looks.close()
    img, png = g.screendump(keep="boot2-before-power-cut.png")
    origin, dist, speed = dashboard_frame(img)
    g.vm.monitor.command("quit")
    g.vm.wait_exit(60)
    values = ini_values(image_file(disk, SETTINGS))
    saved = float(values.get("dist", "nan"))
    ok = dist is not None and float(dist) == shown_km(saved)
    return run.check(name, ok, f"shown {dist} km at {speed} km/h when the power went; saved dist={values.get('dist')} m "
                     f"({shown_km(saved):.2f} km; {before} before the park drive); {png}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package-from", help="a Release build folder to package (cpack only)")
    parser.add_argument("--out", help="output folder (default build/system/runs/STAMP)")
    parser.add_argument("--boot-figures", action="store_true", help="boot once and print the boot figures")
    parser.add_argument("--ftdi-fault", type=int, default=0, metavar="N",
                        help="the emulated FTDI adapter leaves every Nth speed pulse out (the test must fail)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("system test: needs root (mmdebstrap --mode=root, chroot, mount)", file=sys.stderr)
        return 1
    out = args.out or os.path.join(ROOT, "build", "system", "runs", time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    run = Run(out)
    run.ftdi_fault = args.ftdi_fault
    run.say(f"system test: output in {out}")
    deb = build_package(run, args.package_from)
    disk, kernel, initrd = build_image(run, deb, os.path.join(out, "image"))
    g, unit = first_boot(run, disk, kernel, initrd, figures_only=args.boot_figures)
    if not args.boot_figures:
        saved = None
        try:
            saved = float(ini_values(image_file(disk, SETTINGS)).get("dist", "nan"))
        except (subprocess.CalledProcessError, ValueError):
            pass
        run.attempt("journal: the shutdown", lambda: shutdown_journal(run, disk))
        second_boot(run, disk, kernel, initrd, saved)
    os.unlink(disk)
    run.say(f"system test took {time.monotonic() - run.started:.0f} s; logs, screenshots and the guest's journal in {out}")
    run.say(f"{run.passed} passed, {run.failed} failed")
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
