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
import touch  # noqa: E402
import serial_drive  # noqa: E402
from machine import Timeout, poll  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETTINGS = "/home/driver/.local/share/varnok/VARNOK.ini"
SESSION = "varnok-session@driver.service"
PARK_SAVE = 10      # seconds, as integrate.sh sets it
REFRESH = 0.3       # the dashboard's display refresh, seconds
NAME_WINDOW = "dashboard window centred on the screen, at the design size or scaled to it"
DRIVE = 75          # seconds of the town drive before the power button: the 60 km/h stretch


class Run:
    def __init__(self, out):
        self.out = out
        self.passed = self.failed = 0
        self.started = time.monotonic()
        self.ftdi_fault = 0
        self.deb = None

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
    """The dashboard's distance text for a total in metres: kilometres cut to the hundredth (NaN for a
    file without it)."""
    return math.trunc(metres * 0.001 * 100) / 100 if math.isfinite(metres) else math.nan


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
    def __init__(self, run, name, disk, kernel, initrd, **hardware):
        self.run, self.name = run, name
        self.vm = machine.Qemu(run.out, disk, kernel, initrd, name, extra=serial_drive.qemu_options(run.out),
                               **hardware)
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


def shown_l(litres):
    """The dashboard's fuel text for a total in litres: cut to the hundredth (NaN for a file without
    it)."""
    return math.trunc(litres * 100) / 100 if math.isfinite(litres) else math.nan


def readme_release():
    """The Debian release the README's "On a car PC" names."""
    with open(os.path.join(ROOT, "README.md")) as f:
        found = re.search(r"on the car PC \(Debian (\d+)\)", f.read())
    return found.group(1) if found else None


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

        def release():
            version = g.agent.out("cat /etc/debian_version")
            wanted = readme_release()
            return run.check("the guest is the README's Debian release", wanted is not None and
                             version.split(".")[0] == wanted,
                             f"/etc/debian_version {version or '?'}; the README says Debian {wanted or '?'}")
        run.attempt("the guest is the README's Debian release", release)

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
            # The design's 792x576 centred, or scaled to the screen by min(W/792, H/576), centred.
            shapes = {f"{w}x{h}+{left}+{top}": how for (left, top, w, h, _), how in
                      ((screen.design_window(width, height), "design size"),
                       (screen.scaled_window(width, height), "scaled"))}
            mapped = []
            for wid, geometry in re.findall(r"^\s*(0x[0-9a-f]+) .*?\s(\d+x\d+\+-?\d+\+-?\d+)\s", tree, re.M):
                if geometry in shapes:
                    info = g.user(f"env {env_line} xwininfo -id {wid}")[1]
                    if "IsViewable" in info:
                        mapped.append(geometry)
            img, png = g.screendump(keep="boot1-dashboard.png")
            found = screen.find_window(img)
            origin, dist, speed = dashboard_frame(img)
            ok = (len(mapped) == 1 and found is not None and shapes[mapped[0]] == found[3]
                  and dist is not None and speed is not None)
            return run.check(NAME_WINDOW, ok,
                             f"xwininfo ({env_line or 'no DISPLAY in its environment'}): "
                             f"viewable {mapped or 'none'} on {width}x{height}; screendump: "
                             + (f"content exactly that window ({found[3]})" if found else "not the centred window")
                             + f", shows {dist} km at {speed} km/h; {png}")
        if unit:
            run.attempt(NAME_WINDOW, window)

        def realtime():
            line = g.agent.out("ps -eLo pid,tid,cls,rtprio,comm | grep varnok-monitor")
            limits = g.agent.out(f"grep 'realtime priority' /proc/{g.unit()['MainPID']}/limits")
            fields = line.split()
            # The README tells the integrator to check both: the limit (20 20) and the class.
            ok = (len(fields) >= 5 and fields[2] == "FF" and fields[3] == "10"
                  and limits.split()[-2:] == ["20", "20"])
            return run.check("varnok-monitor FF 10, realtime limit 20 20", ok,
                             f"ps: '{' '.join(fields) or 'no such thread'}'; "
                             f"limits: '{' '.join(limits.split())}'")
        run.attempt("varnok-monitor FF 10, realtime limit 20 20", realtime)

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


class Frame:
    """One screendump: when it was asked for and answered, the window seen, the figures read."""

    def __init__(self, asked, answered, window, texts):
        self.asked, self.answered, self.window, self.texts = asked, answered, window, texts
        self.taken = None


def take_frame(g, frames, steady, keep_as=None):
    asked = time.monotonic()
    img, _ = g.screendump()
    window, texts = screen.read_main_screen(img)
    f = Frame(asked, time.monotonic(), window, texts)
    f.taken = steady.add(asked, texts)
    frames.append(f)
    if keep_as and f.taken:
        shutil.copy(os.path.join(g.run.out, f"{g.name}-screen.ppm"), os.path.join(g.run.out, keep_as))
    return f


def fuel_rate(taken):
    """Litres per second, at most, from the first to the last taken reading: the fuel shown moves in
    steps of 0.01 l, so one step more than it moved."""
    first, last = taken[0], taken[-1]
    span = max(last.asked - first.asked, 1.0)
    return (float(last.texts["rashod_l"]) - float(first.texts["rashod_l"]) + 0.01) / span


def power_off(run, g, disk):
    name = "power button: the file holds what the screen showed, within one refresh of its last frame"
    # About a minute of the town drive, counted on the guest's clock from the dashboard's start;
    # the screen is watched for the last ten seconds before the press.
    start = int(g.unit()["ExecMainStartTimestampMonotonic"]) / 1e6
    poll("the drive", DRIVE + 600, 2, lambda: g.uptime() - start >= DRIVE - 10)
    frames, steady = [], screen.Steady()
    watched = time.monotonic()
    while time.monotonic() - watched < 10 or not steady.taken:
        take_frame(g, frames, steady)
        if time.monotonic() - watched > 120:
            break
    pressed = time.monotonic()
    g.vm.monitor.command("system_powerdown")
    # Screendumps as fast as they come until QEMU has gone: the last one that shows the dashboard
    # is what the driver saw when the power went.
    deadline = pressed + 240
    while g.vm.running() and time.monotonic() < deadline:
        try:
            take_frame(g, frames, steady, keep_as="boot1-last-shown.ppm")
        except (EOFError, OSError, RuntimeError, machine.Timeout, ValueError):
            break
    g.vm.wait_exit(max(deadline - time.monotonic(), 5))
    gone = time.monotonic() - pressed
    with open(os.path.join(run.out, "power-button-frames.txt"), "w") as f:
        f.write("seconds from the press (screendump asked, answered), window, figures read, taken\n")
        for fr in frames:
            f.write(f"{fr.asked - pressed:+.2f} {fr.answered - pressed:+.2f} {fr.window} {fr.texts} "
                    f"{'taken' if fr.taken else '-'}\n")
    taken = [fr for fr in frames if fr.taken]
    before = [fr for fr in taken if fr.asked <= pressed]
    if not before:
        return run.check(name, False, f"no two screendumps in a row agreed before the press ({len(frames)} frames)")
    last = taken[-1]
    # From the moment the last taken screendump was asked for to the moment the first later one
    # without the window was answered: the dashboard's last frame lies inside.
    after = [fr for fr in frames if fr.asked > last.asked and fr.window is None]
    gap = (after[0].answered - last.asked) if after else gone - (last.asked - pressed)
    if os.path.exists(os.path.join(run.out, "boot1-last-shown.ppm")):
        subprocess.run(["convert", os.path.join(run.out, "boot1-last-shown.ppm"),
                        os.path.join(run.out, "boot1-last-shown.png")], check=False)
        os.unlink(os.path.join(run.out, "boot1-last-shown.ppm"))
    values = ini_values(image_file(disk, SETTINGS))
    saved, saved_l = float(values.get("dist", "nan")), float(values.get("rashod", "nan"))
    at_press = before[-1].texts
    shown_dist, speed = float(last.texts["dist_km"]), float(last.texts["speed_kmh"])
    shown_fuel = float(last.texts["rashod_l"])
    # The simulated car drives on through the power-off, which a car at ignition-off does not. The
    # file must hold what the driver saw at the press, and what the screen showed last within one
    # refresh: no more than the car covers, at the speed shown, between the last taken screendump
    # and the first one without the window, plus one refresh and the display's 10 m step; for the
    # fuel, what the engine burnt at the rate the screen showed over that time, plus one 0.01 l step.
    slack_km = (speed / 3.6 * (gap + REFRESH) + 10) / 1000
    slack_l = fuel_rate(taken) * (gap + REFRESH) + 0.01
    ok = (float(at_press["dist_km"]) <= shown_km(saved) and saved / 1000 <= shown_dist + slack_km + 1e-9
          and float(at_press["rashod_l"]) <= shown_l(saved_l) and saved_l <= shown_fuel + slack_l + 1e-9
          and not steady.went_back)
    run.check(name, ok,
              f"shown at the press {at_press['dist_km']} km, {at_press['rashod_l']} l; last of {len(taken)} "
              f"readings two screendumps agreed on ({last.asked - pressed:+.1f} s from the press, window gone "
              f"{gap:.1f} s later): {last.texts['dist_km']} km at {last.texts['speed_kmh']} km/h, "
              f"{last.texts['rashod_l']} l; saved dist={values.get('dist')} m ({shown_km(saved):.2f} km), "
              f"rashod={values.get('rashod')} l; allowed {float(at_press['dist_km']):.2f}..{shown_dist + slack_km:.3f} km, "
              f"{float(at_press['rashod_l']):.2f}..{shown_fuel + slack_l:.3f} l; "
              f"readings that went back: {len(steady.went_back)}; QEMU gone {gone:.1f} s after the press")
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
    run.attempt("power-off times", lambda: power_off_times(run, entries, pressed[0]))


def power_off_times(run, entries, key):
    """From the guest's journal (and the kernel's last line on the console): how long after the power
    key the totals were on disk, and the power-off had ended. The dashboard syncs its save before it
    ends, so its stop is the totals on disk."""
    boot = key.get("_BOOT_ID")
    t0 = int(key["__MONOTONIC_TIMESTAMP"]) / 1e6
    same = [e for e in entries if e.get("_BOOT_ID") == boot]

    def first(pattern, unit_field, unit):
        hits = [int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 for e in same if e.get(unit_field) == unit and
                re.match(pattern, message(e)) and int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 >= t0]
        return min(hits) - t0 if hits else None
    saved = first(r"Stopped varnok\.service|varnok\.service: Deactivated", "USER_UNIT", "varnok.service")
    session = first(r"Stopped varnok-session@", "UNIT", SESSION)
    last = max(int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 for e in same) - t0
    # The kernel's last word, on the serial console, with its own clock since boot.
    power_down = None
    try:
        with open(os.path.join(run.out, "boot1-console.log"), errors="replace") as f:
            downs = re.findall(r"\[\s*(\d+\.\d+)\] reboot: Power down", f.read())
        if downs:
            power_down = float(downs[-1]) - t0
    except OSError:
        pass

    def fmt(v):
        return f"+{v:.1f} s" if v is not None else "not in the journal"
    run.say(f"power-off times (guest clock, from the power key): dashboard ended, totals on disk {fmt(saved)}; "
            f"kiosk session stopped {fmt(session)}; journal's last entry {fmt(last)}; "
            f"kernel 'reboot: Power down' {fmt(power_down) if power_down is not None else 'not on the console'}")


# ---------------------------------------------------------------------------------------------
# Second boot: the saved figures come back, the watchdog, a park save and the power cord

def second_boot(run, disk, kernel, initrd, saved_before):
    # The car PC's common 7-inch panel, touched through a USB tablet.
    g = Guest(run, "boot2", disk, kernel, initrd, screen=touch.PANEL, tablet=True)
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
        ended = run.attempt("touch", lambda: touch.panel_checks(
            run, g, lambda: ini_values(g.agent.out(f"cat {SETTINGS}")), shown_km, shown_l, SESSION, REFRESH))
        if ended:
            # The exit is final for that session; the car PC's next start is a new one.
            g.agent.run(f"systemctl start {SESSION}")
        run.attempt(NAME_SLOW_NOTIFY, lambda: slow_notify_stop(run, g))
        # The dashboard the watchdog brings back drives the park profile: a short drive, then
        # the engine off for good, for the power cut after a park save.
        g.user(f"sed -i 's/^port=sim$/port=sim:park/' {SETTINGS}")
        cut = {}
        run.attempt("watchdog: a stopped dashboard is killed and comes back",
                    lambda: watchdog(run, g, lambda: cut.update(arm_power_cut(g))))
        run.attempt("power cut after park_save loses nothing shown", lambda: power_cut(run, g, disk, cut))
    finally:
        g.vm.kill()
    run.attempt("the guest's journal", lambda: copy_journal(disk, os.path.join(run.out, "journal")) and None)


NAME_SLOW_NOTIFY = ("a stop whose notify socket is read slowly ends inactive, not killed and failed "
                    "(the packaged dashboard, varnok.service's stop time-out)")

# A manager that reads one message every 0.9 s, once the file named by $1 exists. The socket is
# fd 3 (systemd-socket-activate); dd takes one datagram a read, and a barrier's pipe end goes
# unread with the message that carried it, as the manager's closing answers it.
SLOW_MANAGER = """while [ ! -e "$1" ]; do sleep 0.1; done
while :; do dd bs=65536 count=1 status=none <&3 >/dev/null; sleep 0.9; done
"""


def manager_said(g, unit, since):
    """What the driver's user manager has logged about `unit` since the guest's clock read `since`
    (seconds since the epoch): its own words for the unit's end."""
    return g.agent.out(f"journalctl -b --no-pager -o cat --since @{since} USER_UNIT={unit}").splitlines()


def slow_notify_stop(run, g):
    """The packaged dashboard stopped under the driver's own user manager with that manager's stop
    time-out for varnok.service, while its notification socket is read one message every 0.9 s
    from a full queue. varnok.service itself cannot show this: its socket is the manager's, which
    the manager reads before it looks at any timer, so it is slow only while the manager does not
    run at all, and its stop time-out then waits with it. So the dashboard runs in a transient
    unit (not Type=notify: NOTIFY_SOCKET stays as given) on a socket of the check's own, read by a
    shell loop, on a copy of the driver's drive root, its window over the session's. The end is
    read from the manager's journal: the transient unit is gone once it has stopped cleanly, and
    the driver has no session bus for `systemd-run --wait`."""
    def step(command, bound=120):
        code, out, err = g.user(command, bound)
        if code != 0:
            raise RuntimeError(f"status {code} from: {command.splitlines()[0]}: {err.strip()[-400:]}")
        return out.strip()

    unit = "varnok-slow-notify.service"
    timeout = step("systemctl --user show -p TimeoutStopUSec --value varnok.service")
    pid = wait_dashboard(g)["MainPID"]
    x_env = g.agent.out(f"tr '\\0' '\\n' < /proc/{pid}/environ | grep -E '^(DISPLAY|XAUTHORITY)='").split()
    # Everything in the driver's runtime folder, gone with the session.
    base = "$XDG_RUNTIME_DIR/varnok-slow-notify"
    sock, ini = f"{base}/notify", f"{base}/root/VARNOK.ini"
    look = f"stat -c %y {ini}; grep -E '^(dist|rashod)=' {ini}"
    step(f"rm -rf {base} && mkdir -p {base}/root && cp -r /home/driver/.local/share/varnok/. {base}/root/")
    step(f"cat > {base}/manager.sh <<'EOF'\n{SLOW_MANAGER}EOF")
    step(f"systemd-run --user --unit=varnok-slow-manager --collect "
         f"systemd-socket-activate --datagram -l {sock} /bin/sh {base}/manager.sh {base}/go")
    before = step(look).splitlines()
    since = step("date +%s")
    try:
        step(f"systemd-run --user --unit={unit} -p TimeoutStopSec={timeout} --setenv=NOTIFY_SOCKET={sock} "
             f"--setenv=VARNOK_ROOT={base}/root " + " ".join(f"--setenv={v}" for v in x_env) + " /usr/bin/varnok")
        windows = f"env {' '.join(x_env)} xwininfo -root -tree | grep -c '\"Varnok115\"'"
        try:
            poll("the second dashboard window", 120, 1, lambda: int(g.user(windows)[1].strip() or 0) >= 2)
        except Timeout:
            status = g.user(f"systemctl --user status --no-pager -n 10 {unit}")[1]
            names = g.user(f"env {' '.join(x_env)} xwininfo -root -tree | grep -E '^ +0x[0-9a-f]+ \"'")[1]
            raise RuntimeError(f"no second dashboard window in 120 s; the unit: {' | '.join(status.splitlines())}; "
                               f"named windows: {' | '.join(names.splitlines())}")
        time.sleep(5)  # its first frame said READY=1 (the socket's first message); the car drives on
        # Full: the queue takes net.unix.max_dgram_qlen messages; a send to it then blocks.
        filled = step(f"n=0; while [ $n -lt 200 ] && timeout 0.5 env NOTIFY_SOCKET={sock} "
                      "systemd-notify --no-block X=1; do n=$((n + 1)); done; echo $n")
        step(f"touch {base}/go && systemctl --user stop {unit}", bound=60)
        try:
            said = poll("the manager's word on the unit's end", 30, 0.5, lambda: (lambda lines: lines if any(
                "Deactivated successfully" in line or "Failed with result" in line for line in lines) else None)(
                manager_said(g, unit, since)))
        except Timeout:
            said = manager_said(g, unit, since)
        after = step(look).splitlines()
        # The stop's save (term_save=1) rewrites the file.
        saved = bool(before) and bool(after) and after[0] != before[0]
        clean = (any("Deactivated successfully" in line for line in said) and
                 not any("timed out" in line or "Failed with result" in line for line in said))
        return run.check(NAME_SLOW_NOTIFY, clean and saved,
                         f"TimeoutStopSec {timeout}; queue filled with {filled} more; the manager: "
                         f"{' | '.join(said) or 'nothing'}; VARNOK.ini {'rewritten' if saved else 'not rewritten'} "
                         f"at the stop: {' '.join(before[1:])} -> {' '.join(after[1:])}")
    finally:
        g.user(f"systemctl --user stop {unit} varnok-slow-manager.service; rm -rf {base}")


def watchdog(run, g, stopped_hook=None):
    name = "watchdog: a stopped dashboard is killed and comes back"
    before = wait_dashboard(g)
    pid = before["MainPID"]
    g.agent.run(f"kill -STOP {pid}")
    stopped = time.monotonic()
    if stopped_hook:
        stopped_hook()
    after = poll("a new dashboard", 120, 1, lambda: (lambda u: u if u.get("ActiveState") == "active" and
                                                     u.get("MainPID") not in (pid, "0") else None)(g.unit()))
    back = time.monotonic() - stopped
    said = g.agent.out("journalctl -b --no-pager -o cat _UID=$(id -u driver) | grep -m1 -i 'watchdog timeout'")
    return run.check(name, bool(said), f"PID {pid} stopped; {said or 'no watchdog timeout in the journal'}; "
                     f"PID {after['MainPID']} active {back:.1f} s after the stop, NRestarts {after.get('NRestarts')}")


def arm_power_cut(g):
    """Watch the settings file from inside the guest: a command that ends as soon as its totals
    change, started while no dashboard can save (the old one stopped, the next not yet started)."""
    lines = g.agent.out(f"grep -E '^(dist|rashod)=' {SETTINGS}")
    watch = (f"old=$(grep -E '^(dist|rashod)=' {SETTINGS}); end=$(($(date +%s) + 900)); "
             f"while [ \"$(grep -E '^(dist|rashod)=' {SETTINGS})\" = \"$old\" ]; do "
             "[ $(date +%s) -lt $end ] || exit 1; sleep 0.05; done")
    pid = g.agent.call("guest-exec", path="/bin/sh", arg=["-c", watch])["pid"]
    return {"before": lines, "pid": pid}


def power_cut(run, g, disk, cut):
    name = "power cut after park_save loses nothing shown"
    if not cut:
        return run.check(name, False, "the settings file was not watched")
    dirty = "; ".join(g.agent.out("grep ' / ' /proc/mounts | head -1; sysctl vm.dirty_expire_centisecs "
                                  "vm.dirty_writeback_centisecs").splitlines())
    # The park drive goes on the screen and stands; the cord is pulled as soon as the park save
    # has changed the file, before the guest would write anything of its own accord.
    looks = open(os.path.join(run.out, "power-cut-looks.txt"), "w")
    steady = screen.Steady()
    changed = None
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        status = g.agent.call("guest-exec-status", pid=cut["pid"])
        if status.get("exited"):
            if status.get("exitcode") == 0:
                g.vm.monitor.command("quit")
                changed = time.monotonic()
            break
        img, _ = g.screendump()
        asked = time.monotonic()
        _, texts = screen.read_main_screen(img)
        taken = steady.add(asked, texts)
        looks.write(f"{asked:.1f} shown {texts}{' taken' if taken else ''}\n")
        looks.flush()
    looks.close()
    if changed is None:
        g.vm.kill()
        return run.check(name, False, f"the park save never changed the file (watch: {status})")
    g.vm.wait_exit(60)
    if not steady.taken:
        return run.check(name, False, "no two screendumps in a row agreed before the save")
    at, shown = steady.taken[-1]
    text = image_file(disk, SETTINGS)
    values = ini_values(text)
    saved, saved_l = float(values.get("dist", "nan")), float(values.get("rashod", "nan"))
    ok = (shown["speed_kmh"] == "0" and float(shown["dist_km"]) == shown_km(saved)
          and float(shown["rashod_l"]) == shown_l(saved_l) and not steady.went_back)
    return run.check(name, ok, f"the guest held dirty data ({dirty}); shown {shown['dist_km']} km at "
                     f"{shown['speed_kmh']} km/h, {shown['rashod_l']} l ({changed - at:.1f} s before the cord was "
                     f"pulled, just after the save changed the file); on the disk: {len(text)} bytes, dist={values.get('dist')} m "
                     f"({shown_km(saved):.2f} km), rashod={values.get('rashod')} l; before the park drive: "
                     f"{' '.join(cut['before'].split())}; readings that went back: {len(steady.went_back)}")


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
    run.deb = deb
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
