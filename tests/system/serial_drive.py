"""A car on a wire, in the booted car PC: the FTDI adapter of ftdi_device.py plugged in over USB/IP,
the dashboard switched to it the README's way (`port=` its /dev/serial/by-id name, the driver's
account in `dialout`), and drives whose every sent edge is known judged against what the dashboard
saved.

The device runs on the host, at native speed, one process per connection: QEMU's user network
(restricted: nothing leaves QEMU) forwards the guest's connections to 10.0.2.100:3240 to
`ftdi_device.py --stdio`. In the guest a connected TCP socket is handed to vhci-hcd's attach file;
the kernel then speaks USB/IP over it and ftdi_sio binds the device as a real adapter.
"""

import gzip
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import screen
import wire_trace
from machine import poll

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = "/home/driver/.local/share/varnok/VARNOK.ini"
ADDRESS, PORT = "10.0.2.100", 3240
VHCI = "/sys/devices/platform/vhci_hcd.0"
BY_ID = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_VARNOK01-if00-port0"
PARK_SAVE = 10            # seconds without an edge before the dashboard saves, as integrate.sh sets it
K_DIST, K_RASHOD = 0.39174208, 0.02455   # the demo's calibration (demo/VARNOK.ini)
KMH_PER_HZ = K_DIST * 3.6


def qemu_options(out):
    """The QEMU options every boot gets (one shape for all boots): a restricted user network whose
    only way out is the adapter's socket."""
    command = (f"cmd:{sys.executable} {os.path.join(HERE, 'ftdi_device.py')} --stdio "
               f"--drive {drive_file(out)} --log {os.path.join(out, 'ftdi-device')}")
    return ["-nic", f"user,model=virtio-net-pci,restrict=on,guestfwd=tcp:{ADDRESS}:{PORT}-{command}"]


def drive_file(out):
    return os.path.join(out, "ftdi-drive.json")


def stretch(seconds, kmh=0, rpm=0, open_ms=0):
    return {"seconds": seconds, "pulses_hz": kmh / KMH_PER_HZ, "injections_hz": rpm / 120, "open_ms": open_ms}


# The drives. Each ends with the engine off, so that the dashboard's park save writes the totals.
TOWN = [stretch(4, 0, 800, 2.5), stretch(10, 30, 1800, 3.5), stretch(12, 50, 2500, 4.5),
        stretch(6, 20, 1500, 3), stretch(4, 0, 800, 2.5)]
FAST = [stretch(20, 250, 8000, 9)]
# Pulled at 12 s (the car standing, engine off), driven on while out, plugged back at 31 s.
REPLUG = [stretch(10, 50, 2500, 4.5), stretch(8), stretch(12, 50, 2500, 4.5), stretch(30), stretch(10, 50, 2500, 4.5)]
PULL_AT, PLUG_AT = 12, 31


class Wire:
    def __init__(self, run, g, fault_drop=0):
        self.run, self.g = run, g
        self.out = run.out
        self.fault_drop = fault_drop
        self.logs = os.path.join(self.out, "ftdi-device")
        self.figures = []

    # -- the drive file the device follows
    def drive(self, name, stretches, lead=1.0, **extra):
        import ftdi_device
        script = {"name": name, "start": time.monotonic() + lead, "seed": len(self.figures) + 1,
                "stretches": stretches, **extra}
        if self.fault_drop:
            script["fault_drop"] = self.fault_drop
        tmp = drive_file(self.out) + ".part"
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, drive_file(self.out))
        return ftdi_device.Drive(script)

    def stand(self, name="standing"):
        self.drive(name, [])

    # -- the guest's end
    def network(self):
        g = self.g
        # systemd-networkd (part of systemd) gives the adapter's network its one address; the
        # file is in /run, so nothing of it stays in the image.
        code, out, err = g.agent.run(
            "mkdir -p /run/systemd/network && printf '[Match]\\nDriver=virtio_net\\n[Network]\\n"
            "Address=10.0.2.15/24\\nLinkLocalAddressing=no\\nIPv6AcceptRA=no\\n' "
            "> /run/systemd/network/50-car-wire.network && systemctl start systemd-networkd && modprobe vhci-hcd")
        if code != 0:
            raise RuntimeError(f"guest network: {err.strip() or out.strip()}")
        poll("the guest's address", 60, 1, lambda: "10.0.2.15" in g.agent.out(
            "cat /proc/net/fib_trie 2>/dev/null | grep -m1 -o 10.0.2.15"))

    def plug(self):
        script = ("use Socket qw(:all); socket(my $s, PF_INET, SOCK_STREAM, IPPROTO_TCP) or die \"socket: $!\\n\"; "
                  "setsockopt($s, IPPROTO_TCP, TCP_NODELAY, 1); "
                  f"connect($s, pack_sockaddr_in({PORT}, inet_aton('{ADDRESS}'))) or die \"connect: $!\\n\"; "
                  f"open(my $a, '>', '{VHCI}/attach') or die \"attach: $!\\n\"; "
                  "syswrite($a, '0 ' . fileno($s) . ' 65538 2') or die \"attach: $!\\n\";")
        code, out, err = self.g.agent.run(f"perl -e '{script.replace(chr(39), chr(39) + chr(92) + chr(39) + chr(39))}'")
        if code != 0:
            raise RuntimeError(f"plug: {err.strip()}")
        return poll("the by-id link", 120, 0.5, lambda: self.g.agent.out(f"readlink -f {BY_ID} 2>/dev/null || true")
                    .startswith("/dev/ttyUSB") and self.g.agent.out(f"readlink -f {BY_ID}"))

    def pull(self):
        self.g.agent.run(f"echo 0 > {VHCI}/detach")
        poll("the adapter gone", 60, 0.5, lambda: self.g.agent.run(f"test -e {BY_ID}")[0] != 0)

    def settings(self):
        values = {}
        for line in self.g.agent.out(f"cat {SETTINGS}").splitlines():
            if "=" in line and not line.lstrip().startswith(";"):
                k, v = line.split("=", 1)
                values[k.strip()] = v.strip()
        return values

    def totals(self):
        v = self.settings()

        def num(k):
            return float(v.get(k, "nan").replace(",", "."))
        return {"impuls_speed": int(v.get("impuls_speed", "-1")), "tim": num("tim"), "rashod": num("rashod"),
                "dist": num("dist")}

    def saved_after(self, drive):
        """The totals once the park save after `drive` has written them: the drive over, the lines
        still for the park save's time, and the file unchanged between two looks."""
        end = drive.start + drive.length + PARK_SAVE + 2
        time.sleep(max(0.0, end - time.monotonic()))
        last = [None]

        def settled():
            now = self.totals()
            same = now == last[0]
            last[0] = now
            return now if same else None
        return poll("the park save", 90, 3, settled)

    def holding(self):
        """(process id, user, tty) of the dashboard that has the adapter open, or None."""
        pid = self.g.unit().get("MainPID", "0")
        if pid in ("", "0"):
            return None
        user = self.g.agent.out(f"ps -o user= -p {pid}")
        tty = self.g.agent.out(f"ls -l /proc/{pid}/fd 2>/dev/null | grep -o '/dev/ttyUSB[0-9]*' | head -1")
        return (pid, user, tty) if tty else None

    def switch_dashboard(self, port, zero):
        """`port=` in the driver's file and a fresh dashboard reading it (the old one killed, so it
        saves nothing over the edit; the user manager starts it again)."""
        pid = self.g.unit()["MainPID"]
        edits = f"-e 's|^port=.*|port={port}|'"
        if zero:
            edits += " -e 's/^\\(dist\\|rashod\\|tim\\|impuls_speed\\)=.*/\\1=0/'"
        code, _, err = self.g.user(f"sed -i {edits} {SETTINGS} && kill -KILL {pid}")
        if code != 0:
            raise RuntimeError(f"switching the dashboard to {port}: {err.strip()}")
        return poll("the dashboard back", 180, 1, lambda: (lambda u: u if u.get("ActiveState") == "active" and
                                                          u.get("MainPID") not in (pid, "0") else None)(self.g.unit()))

    # -- what the device sent
    def sent(self, name):
        """The summaries of drive `name` over every connection, added up, and the openings' errors
        (packet to packet against the car's). The device writes a drive's summary when it takes up
        the next drive file: waited for."""
        def summarised():
            # Every connection that ran the drive has written its summary of it.
            for f in os.listdir(self.logs):
                if f.endswith(".log"):
                    with open(os.path.join(self.logs, f)) as log:
                        text = log.read()
                    if f"\nD {name} " in text and f'"drive": "{name}"' not in text:
                        return False
            return True
        poll(f"the device's summary of the drive {name}", 30, 0.3, summarised)
        total = {"cts_pulses_sent": 0, "dsr_openings_sent": 0, "sent_open_s": 0.0, "true_open_s": 0.0, "grid_open_s": 0.0,
                 "packets": 0, "pulses_left_out": 0, "modem_status_reads": 0, "interval_ms": [], "latency_ms": []}
        errors = []
        for f in sorted(os.listdir(self.logs)):
            if not f.endswith(".log"):
                continue
            current = None
            with open(os.path.join(self.logs, f)) as log:
                for line in log:
                    kind, _, rest = line.rstrip("\n").partition(" ")
                    if kind == "D":
                        current = rest.split()[0]
                    elif kind == "O" and current == name:
                        _, measured, true = rest.split()[:3]
                        errors.append(float(measured) - float(true))
                    elif kind == "S":
                        s = json.loads(rest)
                        if s["drive"] != name:
                            continue
                        for k in ("cts_pulses_sent", "dsr_openings_sent", "sent_open_s", "true_open_s",
                                  "grid_open_s", "packets",
                                  "pulses_left_out", "modem_status_reads"):
                            total[k] += s[k]
                        total["interval_ms"].append(s["interval_ms"])
                        total["latency_ms"].append(s["latency_ms"])
        return total, errors


def bound_s(openings, interval_s):
    """The adapter's own part of the total open time's error: each edge reaches the driver in the
    first packet after it, late by 0 to one interval T, so an opening's length is off by the
    difference of two such delays (within ±T, variance T²/6 at any phase of the interval). Over N
    openings of independent phase the errors add up: five standard deviations of the sum."""
    return 5 * interval_s * math.sqrt(openings / 6)


def clock_probe(deb):
    """(the program's path in the guest, the file offset of its clock read) for the guest's
    tracer, from the unstripped program the package was made from (its build folder), or a
    reason there is none. The two must be one build: a probe at a wrong offset would break the
    program it is put in."""
    binary = os.path.join(os.path.dirname(deb), "varnok") if deb else ""
    if not os.path.isfile(binary):
        return None, f"no unstripped program beside the package ({binary or 'no package'})"

    def build_id(path):
        notes = subprocess.run(["readelf", "-n", path], check=True, text=True, stdout=subprocess.PIPE).stdout
        return next((line.split(":", 1)[1].strip() for line in notes.splitlines() if "Build ID" in line), None)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        packaged = build_id(os.path.join(tmp, "usr", "bin", "varnok"))
    if packaged is None or packaged != build_id(binary):
        return None, f"{binary} is not the build the package holds"
    offset = wire_trace.file_offset(binary)
    if offset is None:
        return None, f"no {wire_trace.CLOCK_SYMBOL} in {binary}"
    return ("/usr/bin/varnok", offset), f"{wire_trace.CLOCK_SYMBOL} at file offset {offset:#x} of /usr/bin/varnok"


def trace_drive(wire, name):
    """The guest's trace of the drive just ended, replayed through the monitor's rules."""
    text = wire.trace.stop()
    with gzip.open(os.path.join(wire.out, f"ftdi-trace-{name}.txt.gz"), "wt") as f:
        f.write(text)
    reads, edges = wire_trace.reads(wire_trace.parse(text))
    replay = wire.replay
    replay.restart()
    low, high, measured, estimated = replay.low, replay.high, replay.measured, replay.estimated
    ambiguous = replay.ambiguous
    replay.longest = 0.0
    replay.feed(reads)
    kernel = wire_trace.kernel_openings(edges)
    wakes = wire_trace.wake_ups(edges, reads)

    def pct(p):
        return round(wakes[min(len(wakes) - 1, int(p * len(wakes)))] * 1000, 3) if wakes else None
    return {"low_s": replay.low - low, "high_s": replay.high - high, "measured": replay.measured - measured,
            "estimated": replay.estimated - estimated, "reads": len(reads), "kernel_openings": len(kernel),
            "clock_readings": sum(1 for r in reads if r.clock is not None),
            "ambiguous_counts": replay.ambiguous - ambiguous, "longest_timed_s": replay.longest,
            "kernel_open_s": sum(b - a for a, b in kernel),
            "wake_ms": {"median": pct(0.5), "p99": pct(0.99), "max": pct(1.0)}}


def judge(run, wire, name, drive, before, after, label, traced, verdict=True):
    sent, errors = wire.sent(name)
    car_pulses, car_openings = len(drive.cts) // 2, len(drive.openings)
    counted = after["impuls_speed"] - before["impuls_speed"]
    tim = after["tim"] - before["tim"]
    fuel = after["rashod"] - before["rashod"]
    medians = [i["median"] for i in sent["interval_ms"] if i.get("median")]
    worst_gap = max([i["max"] for i in sent["interval_ms"] if i.get("max")] or [0])
    interval = max(medians) if medians else float("nan")
    p99 = max([i["p99"] for i in sent["interval_ms"] if i.get("p99")] or [0])
    n = sent["dsr_openings_sent"]
    latency = max(sent["latency_ms"] or [1])
    bound = bound_s(n, latency / 1000)
    true, packets, grid = sent["true_open_s"], sent["sent_open_s"], sent["grid_open_s"]
    low, high = traced["low_s"], traced["high_s"]
    mid, half = (low + high) / 2, (high - low) / 2
    # tim - true, part by part: the adapter's timer grid (what a car PC's adapter does), then what
    # the emulation adds, each measured: the device waiting for the guest to ask for a packet, the
    # emulated wire (USB/IP through QEMU) to the guest's driver, the guest's wake-ups up to the
    # monitor's clock readings (the middle of their traced windows), and the monitor's own sum
    # against those readings.
    parts = {"grid": grid - true, "device_waiting": packets - grid, "wire": traced["kernel_open_s"] - packets,
             "wake_ups": mid - traced["kernel_open_s"], "monitor": tim - mid}
    emulation = mid - grid
    rest = tim - emulation - true
    per_opening = (max(abs(e) for e in errors) * 1000) if errors else float("nan")
    figures = {"drive": label, "latency_ms": sent["latency_ms"], "interval_ms_median": interval,
               "interval_ms_max": worst_gap, "interval_ms_p99": p99, "car_pulses": car_pulses, "pulses_sent": sent["cts_pulses_sent"],
               "pulses_counted": counted, "car_openings": car_openings, "openings_sent": n,
               "true_open_s": round(true, 6), "tim_s": tim, "tim_error_ms": round((tim - true) * 1000, 3),
               "parts_ms": {k: round(v * 1000, 3) for k, v in parts.items()}, "traced": traced,
               "rest_ms": round(rest * 1000, 3), "bound_ms": round(bound * 1000, 3), "window_ms": round(half * 1000, 3),
               "quantisation_worst_ms": round(per_opening, 3),
               "fuel_l": fuel, "fuel_error_l": fuel - true * K_RASHOD, "modem_status_reads": sent["modem_status_reads"]}
    wire.figures.append(figures)
    detail = (f"car {car_pulses} pulses, sent {sent['cts_pulses_sent']}, saved impuls_speed +{counted}; "
              f"{n} openings sent of {car_openings}, true open {true:.4f} s, tim +{tim:.4f} s "
              f"({(tim - true) * 1000:+.2f} ms = adapter's grid {parts['grid'] * 1000:+.2f}, emulation "
              f"{emulation * 1000:+.2f} [device waiting for the guest {parts['device_waiting'] * 1000:+.2f}, wire "
              f"{parts['wire'] * 1000:+.2f}, guest wake-ups {parts['wake_ups'] * 1000:+.2f}], monitor against its traced "
              f"readings {parts['monitor'] * 1000:+.2f} (window ±{half * 1000:.2f})), fuel +{fuel:.6f} l; "
              f"the guest's trace: {traced['reads']} reads ({traced['clock_readings']} with the monitor's clock reading), "
              f"{traced['kernel_openings']} openings reached the driver, "
              f"{traced['measured']} timed and {traced['estimated']} estimated, DSR edge to the monitor's clock "
              f"{traced['wake_ms']['median']} ms (p99 {traced['wake_ms']['p99']}, worst {traced['wake_ms']['max']}); "
              f"packets every {interval} ms (p99 {p99} ms, worst gap {worst_gap} ms), latency "
              f"{sorted(set(sent['latency_ms']))} ms; each opening's edges off by at most {per_opening:.3f} ms")
    if not verdict:
        run.say(f"figures {label}: {detail}")
        return figures
    run.check(f"{label}: saved impuls_speed equals the pulses sent", counted == sent["cts_pulses_sent"], detail)
    fuel_ok = abs(fuel - tim * K_RASHOD) <= 1e-6 * fuel + 1e-7
    # Within one opening: where the guest falls far behind (most openings passing between two
    # status reads), the monitor's estimates hang on which opening it timed last, and a read that
    # the trace leaves in doubt can move the total by one estimate.
    slack = 1e-6 + traced["longest_timed_s"]
    off = min(0.0, tim - low) + max(0.0, tim - high)
    run.check(f"{label}: tim and fuel are the monitor's timing of the reads the driver answered (the guest's trace)",
              abs(off) <= slack and fuel_ok,
              f"tim {tim:.6f} s, the replay [{low:.6f}, {high:.6f}] s ({off * 1000:+.3f} ms outside it; at most one "
              f"opening, {slack * 1000:.3f} ms); {traced['clock_readings']} clock readings traced, "
              f"{traced['ambiguous_counts']} counter reads in doubt; fuel {fuel:.7f} l = tim x k_rashod "
              f"{tim * K_RASHOD:.7f} l")
    run.check(f"{label}: tim and fuel within the packet interval's bound of what was sent, the emulation's "
              f"traced delays taken off", abs(rest) <= bound + half + 1e-6 and fuel_ok,
              f"tim - emulation - true {rest * 1000:+.2f} ms, bound ±{bound * 1000:.2f} ms "
              f"(5 T sqrt(N/6), T {latency} ms, N {n}) + window ±{half * 1000:.2f} ms; {detail}")
    return figures


def car_on_a_wire(run, g, fault_drop=0):
    """Plug the adapter in, switch the dashboard to it, drive, pull and plug back, switch back to
    the simulated car. Every judgement is its own PASS/FAIL line."""
    wire = Wire(run, g, fault_drop)
    if fault_drop:
        run.say(f"car on a wire: the device leaves every {fault_drop}th speed pulse out of its packets (a broken count)")
    wire.stand()
    wire.network()
    tty = wire.plug()
    latency = g.agent.out(f"cat /sys/bus/usb-serial/devices/{os.path.basename(tty)}/latency_timer")
    dash = wire.switch_dashboard(BY_ID, zero=True)
    held = poll("the dashboard holding the adapter", 120, 1, wire.holding)
    run.check("car on a wire: the dashboard, as the driver, holds the adapter by its by-id name",
              held[1] == "driver" and held[2] == tty,
              f"{BY_ID} -> {tty}, latency_timer {latency}; PID {held[0]} ({held[1]}) has {held[2]} open")
    tid = g.agent.out(f"grep -lx varnok-monitor /proc/{held[0]}/task/*/comm | head -1 | cut -d/ -f5")
    clock, said = clock_probe(run.deb)
    run.say(f"car on a wire: the guest's tracer reads the monitor's clock readings: {said}" if clock else
            f"car on a wire: the monitor's clock readings are known to their windows only: {said}")
    wire.trace = wire_trace.WireTrace(g.agent, clock=clock)
    wire.trace.prepare()
    wire.replay = wire_trace.Replay()
    before = wire.totals()
    for name, stretches, label, extra, verdict in (
            ("town", TOWN, "town drive, latency 1 ms", {}, True),
            ("fast", FAST, "250 km/h at 8000 rpm, latency 1 ms", {}, True),
            ("fast16", FAST, "250 km/h at 8000 rpm, latency 16 ms", {"fixed_latency_ms": 16}, False)):
        wire.trace.start(tid)
        drive = wire.drive(name, stretches, **extra)
        after = wire.saved_after(drive)
        wire.stand(f"after-{name}")
        judge(run, wire, name, drive, before, after, label, trace_drive(wire, name), verdict)
        before = after

    # Pulled while the car stands, driven on while out, plugged back while it stands again.
    wire.trace.start(tid)
    drive = wire.drive("replug", REPLUG)
    time.sleep(max(0.0, drive.start + PULL_AT - time.monotonic()))
    wire.pull()
    pulled = time.monotonic() - drive.start
    while_out = wire.totals()
    time.sleep(max(0.0, drive.start + PLUG_AT - time.monotonic()))
    tty_again = wire.plug()
    plugged = time.monotonic() - drive.start
    held_again = poll("the dashboard holding the adapter again", 60, 1, wire.holding)
    reopened = time.monotonic() - drive.start
    after = wire.saved_after(drive)
    wire.stand("after-replug")
    traced = trace_drive(wire, "replug")
    sent, _ = wire.sent("replug")
    counted = after["impuls_speed"] - before["impuls_speed"]
    out_edges = [t for t in drive.cts[::2] if pulled <= t < reopened]
    run.check("adapter pulled mid-drive and plugged back: counting resumes on the same by-id name, "
              "nothing counted for the gap",
              counted == sent["cts_pulses_sent"] and held_again[0] == held[0] and held_again[2] == tty_again
              and while_out["impuls_speed"] <= after["impuls_speed"],
              f"pulled {pulled:.1f} s into the drive, plugged back at {plugged:.1f} s ({tty_again}), "
              f"the dashboard (PID {held_again[0]}, same process: {held_again[0] == held[0]}) held it again at "
              f"{reopened:.1f} s; the car made {len(drive.cts) // 2} pulses, {len(out_edges)} of them while out; "
              f"sent {sent['cts_pulses_sent']}, saved impuls_speed +{counted}")
    judge(run, wire, "replug", drive, before, after, "pulled and plugged back", traced)

    # At a standstill the screen shows what the file holds.
    img, png = g.screendump(keep="boot1-car-on-a-wire.png")
    origin = screen.centred_window(img)
    shown = screen.read_field(img, origin, "dist_km") if origin else None
    speed = screen.read_field(img, origin, "speed_kmh") if origin else None
    saved = wire.totals()
    in_file = math.trunc(saved["dist"] * 0.001 * 100) / 100
    run.check("car on a wire: standing, the screen shows the distance the file holds",
              shown is not None and float(shown) == in_file and speed == "0",
              f"screen {shown} km at {speed} km/h; file dist={saved['dist']} m ({in_file:.2f} km), "
              f"impuls_speed={saved['impuls_speed']}; {png}")
    with open(os.path.join(run.out, "ftdi-figures.json"), "w") as f:
        json.dump(wire.figures, f, indent=1)

    # Back to the simulated car for the rest of the boot, the adapter out.
    wire.pull()
    wire.switch_dashboard("sim", zero=False)
    return wire.figures
