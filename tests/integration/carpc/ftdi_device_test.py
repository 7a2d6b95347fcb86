#!/usr/bin/python3
"""The system test's FTDI adapter (tests/system/ftdi_device.py) against a small USB/IP host in this
process: what the kernel's vhci-hcd and ftdi_sio would ask of it, and whether the packets it sends
carry the drive's edges as a real adapter's would. Without QEMU, so the device's sampling is checked
on every run; the booted car PC is the system test's.

    ftdi_device_test.py SYSTEM_TEST_FOLDER
"""

import os
import socket
import struct
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.abspath(sys.argv[1]))
import ftdi_device as fd  # noqa: E402

failures = []


def check(name, ok, detail=""):
    print(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)


class FakeClock:
    def __init__(self):
        self.t = 100.0

    def __call__(self):
        return self.t


def cmd_submit(seqnum, direction, ep, length, setup=bytes(8), payload=b""):
    return struct.pack(">5I5i", fd.CMD_SUBMIT, seqnum, 0x10002, direction, ep, 0, length, 0, 0, 0) + setup + payload


def cmd_unlink(seqnum, victim):
    return struct.pack(">5II24x", fd.CMD_UNLINK, seqnum, 0x10002, 0, 0, victim)


def replies(data):
    """(command, seqnum, status, payload) of each reply in `data`."""
    out = []
    while data:
        command, seqnum = struct.unpack(">II", data[:8])
        status, actual = struct.unpack(">ii", data[20:28])
        payload = b""
        if command == fd.RET_SUBMIT and actual > 0 and len(data) > fd.HEADER:
            payload = data[fd.HEADER:fd.HEADER + actual]
        # Only IN transfers carry data back; OUT replies say how much was taken, and nothing follows.
        if command == fd.RET_SUBMIT and len(data) >= fd.HEADER + actual and payload:
            data = data[fd.HEADER + actual:]
        else:
            data = data[fd.HEADER:]
        out.append((command, seqnum, status, payload))
    return out


def ftdi_host(device, clock, seconds, urbs=2):
    """ftdi_sio's reading as the kernel does it: `urbs` bulk-in requests in flight, each resubmitted
    as soon as its packet arrives; every change of the status byte against the previous packet is
    an edge, timed when the packet arrives. Returns (CTS rises, openings' lengths)."""
    seq = 1000
    for _ in range(urbs):
        device.feed(cmd_submit(seq, fd.DIR_IN, 1, 64))
        seq += 1
    end = clock.t + seconds
    previous, rises, opened, openings = 0, 0, None, []
    while clock.t < end:
        clock.t = max(clock.t, device.due())
        for command, _, status, payload in replies(device.output()):
            lines = payload[0] & 0xF0
            if lines & fd.CTS and not previous & fd.CTS:
                rises += 1
            if lines & fd.DSR and not previous & fd.DSR:
                opened = clock.t
            if previous & fd.DSR and not lines & fd.DSR and opened is not None:
                openings.append(clock.t - opened)
            previous = lines
            device.feed(cmd_submit(seq, fd.DIR_IN, 1, 64))
            seq += 1
    return rises, openings


KMH_PER_HZ = 0.39174208 * 3.6   # the demo's calibration: metres a pulse, as km/h per pulse a second


def drive(stretches, **extra):
    return fd.Drive({"start": 100.0, "seed": 7, "stretches": stretches, **extra})


def set_latency(device, ms):
    device.feed(cmd_submit(1, fd.DIR_OUT, 0, 0, struct.pack("<BBHHH", 0x40, 0x09, ms, 0, 0)))
    device.output()


# Each case: a drive, the latency the driver sets (the device may keep its own), and what the
# host must count.
FAST = {"seconds": 4, "pulses_hz": 250 / KMH_PER_HZ, "injections_hz": 8000 / 120, "open_ms": 8}
TOWN = {"seconds": 4, "pulses_hz": 40 / KMH_PER_HZ, "injections_hz": 2000 / 120, "open_ms": 3}
CASES = [
    ("town at 1 ms", [TOWN], {}, 1),
    ("250 km/h at 8000 rpm, 1 ms", [FAST], {}, 1),
    ("250 km/h with the latency kept at 16 ms", [FAST], {"fixed_latency_ms": 16}, 1),
    ("250 km/h, every 100th pulse left out", [FAST], {"fault_drop": 100}, 1),
]


def sampling():
    for name, stretches, extra, latency in CASES:
        clock = FakeClock()
        d = drive([{"seconds": 0.5}] + stretches + [{"seconds": 0.5}], **extra)
        device = fd.Ftdi(d, fd.Log(None), clock)
        set_latency(device, latency)
        rises, openings = ftdi_host(device, clock, d.length + 0.5)
        car_pulses, car_openings = len(d.cts) // 2, len(d.openings)
        interval = device.latency_ms / 1000.0
        s = device.summary()
        errors = [m - t for m, t in zip(openings, [o[1] - o[0] for o in d.openings])]
        detail = (f"car {car_pulses} pulses, {car_openings} openings; sent {s['cts_pulses_sent']}, "
                  f"{s['dsr_openings_sent']}; host counted {rises}, {len(openings)}; "
                  f"packets {s['packets']} every {s['interval_ms']['median']} ms")
        if extra.get("fault_drop"):
            # The fault is on the wire only: the log still says what should have been counted.
            check(f"{name}: the log keeps the pulses the wire lost",
                  s["cts_pulses_sent"] == car_pulses and rises == car_pulses - s["pulses_left_out"]
                  and s["pulses_left_out"] == car_pulses // 100, detail)
        elif extra.get("fixed_latency_ms"):
            check(f"{name}: pulses are lost, and the log says which were sent",
                  device.latency_ms == 16 and rises == s["cts_pulses_sent"] < car_pulses
                  and len(openings) == s["dsr_openings_sent"] < car_openings, detail)
        else:
            worst = max(abs(e) for e in errors)
            check(f"{name}: every pulse and opening in the packets, each opening within one interval",
                  rises == car_pulses == s["cts_pulses_sent"] and len(openings) == car_openings
                  and worst < interval + 1e-9 and s["interval_ms"]["max"] == latency
                  and abs(s["sent_open_s"] - sum(openings)) < 1e-6
                  and abs(s["true_open_s"] - sum(o[1] - o[0] for o in d.openings)) < 1e-6,
                  f"{detail}; worst opening error {worst * 1000:.3f} ms")


def drives_in_turn():
    """A drive file replaced on a live connection: the finished drive's summary goes to the log
    with what it sent, and the next drive counts afresh, on its own clock."""
    clock = FakeClock()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "conn.log")
        log = fd.Log(path)
        first = drive([TOWN])
        device = fd.Ftdi(first, log, clock)
        set_latency(device, 1)
        rises, _ = ftdi_host(device, clock, first.length + 0.2)
        second = fd.Drive({"name": "second", "start": clock.t + 0.5, "stretches": [{"seconds": 1, "pulses_hz": 10}]})
        device.new_drive(second)
        more, _ = ftdi_host(device, clock, 2.0)
        log.close()
        with open(path) as f:
            summaries = [fd.json.loads(line[2:]) for line in f if line.startswith("S ")]
        check("a drive replaced on a live connection: its summary logged, the next counted afresh",
              len(summaries) == 1 and summaries[0]["drive"] == "standing" and
              summaries[0]["cts_pulses_sent"] == rises == len(first.cts) // 2 and
              device.summary()["cts_pulses_sent"] == more == len(second.cts) // 2 > 0,
              f"summaries {[(s['drive'], s['cts_pulses_sent']) for s in summaries]}, host counted {rises} then {more}")


def over_a_socket():
    """Enumeration, the driver's requests, unlinks and the end of the connection, through serve()
    on a real socket pair as the kernel's side of the connection would see them."""
    host, dev = socket.socketpair()
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "conn.log")
        d = drive([{"seconds": 5, "pulses_hz": 10}])
        d.start = fd.time.monotonic()
        worker = threading.Thread(target=fd.serve, args=(dev, d, log))
        worker.start()
        host.settimeout(5)
        buffer = b""

        def ask(message, count=1):
            nonlocal buffer
            host.sendall(message)
            got = []
            while len(got) < count:
                chunk = host.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                got = replies(buffer)
                # A reply split across reads parses short: wait for the rest.
                if got and got[-1][0] == fd.RET_SUBMIT and got[-1][2] == 0 and len(buffer) < fd.HEADER:
                    got = []
            buffer = b""
            return got

        def control(seq, request_type, request, value, index, length, direction):
            return ask(cmd_submit(seq, direction, 0, length, struct.pack("<BBHHH", request_type, request, value,
                                                                         index, length)))[0]

        device = control(1, 0x80, 6, 0x0100, 0, 18, fd.DIR_IN)[3]
        vendor, product, bcd = struct.unpack("<HHH", device[8:14])
        serial = control(2, 0x80, 6, 0x0303, 0x0409, 255, fd.DIR_IN)[3][2:].decode("utf-16-le")
        config = control(3, 0x80, 6, 0x0200, 0, 255, fd.DIR_IN)[3]
        check("enumeration: an FT232R (0403:6001, bcdDevice 0x0600) with its serial and two bulk endpoints",
              (vendor, product, bcd) == (0x0403, 0x6001, 0x0600) and serial and len(config) == 32
              and config[-14 + 2] == 0x81 and config[-7 + 2] == 0x02,
              f"{vendor:04x}:{product:04x} bcdDevice {bcd:#06x}, serial {serial!r}, config {len(config)} bytes")
        control(4, 0x40, 0x09, 1, 0, 0, fd.DIR_OUT)
        latency = control(5, 0xC0, 0x0A, 0, 0, 1, fd.DIR_IN)[3]
        unknown = control(6, 0x80, 6, 0x0399, 0, 255, fd.DIR_IN)
        check("the latency timer set by the driver reads back; an unknown descriptor stalls",
              latency == b"\x01" and unknown[2] == -fd.EPIPE, f"latency {latency!r}, status {unknown[2]}")
        # A bulk-in request answered after one interval, then one left pending and unlinked, then an
        # unlink of one already answered.
        first = ask(cmd_submit(10, fd.DIR_IN, 1, 64))[0]
        host.sendall(cmd_submit(11, fd.DIR_IN, 1, 64))
        got = []
        host.sendall(cmd_unlink(12, 11) + cmd_unlink(13, 10))
        while len(got) < 2:
            buffer += host.recv(65536)
            got = [r for r in replies(buffer) if r[0] == fd.RET_UNLINK]
        statuses = {r[1]: r[2] for r in got}
        answered_11 = [r for r in replies(buffer) if r[0] == fd.RET_SUBMIT and r[1] == 11]
        ok = (first[0] == fd.RET_SUBMIT and len(first[3]) == 2 and first[3][1] == 0x60 and
              (statuses.get(12) == -fd.ECONNRESET) != bool(answered_11) and statuses.get(13) == 0)
        check("bulk-in: a status packet; unlink of a pending request resets it, of an answered one is 0", ok,
              f"packet {first[3].hex()}, unlink statuses {statuses}")
        host.close()
        worker.join(5)
        with open(log) as f:
            lines = f.read().splitlines()
        check("the host's close ends the connection and the log's summary is written",
              not worker.is_alive() and lines and lines[-1].startswith("S ")
              and any(line.startswith("C ") and " set_latency 1" in line for line in lines),
              f"{len(lines)} log lines, last {lines[-1][:60] if lines else '-'}")


sampling()
drives_in_turn()
over_a_socket()
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
