#!/usr/bin/python3
"""A car on a wire: an FTDI FT232R serial adapter served over USB/IP, whose CTS and DSR inputs follow
a drive (speed-sensor pulses on CTS, injector openings on DSR).

The Linux kernel's USB/IP client (vhci-hcd) takes a connected stream socket and puts the device
behind it on a virtual USB port; ftdi_sio then binds to it as to a real adapter. This program is the
device end of that socket: it answers the control requests of enumeration and of ftdi_sio (reset,
modem control, flow control, baud rate, data format, latency timer, modem status, EEPROM), and
answers each bulk-in request the way the chip does when it has no data: a two-byte status packet
once per latency-timer interval, whose first byte carries the lines as they are at that moment
(CTS 0x10, DSR 0x20). An edge therefore reaches the host up to one interval late, and a level that
lasts less than one interval may never be sampled: exactly what a real adapter does to a car.

What it sent is logged, one line per event, so that a test can judge the counts against what
actually went over the wire and not against what the car did:
    packet-level edges    E <t> cts|dsr 0|1        (t: seconds from the drive's start)
    each opening sent     O <t closed> <length packet to packet> <the car's true length>
                            <gap before the opening's packet> <gap before the closing's packet>
    control requests      C <t> <request> <value>
    the interval          L <t> <ms>                (each latency-timer change and its origin)
    a drive begins        D <name> <start>
    a drive's summary     S {json}                  (when the next begins, and at the end)

    ftdi_device.py --stdio --drive FILE --log FOLDER     the socket on stdin (one connection)
    ftdi_device.py --listen PORT --drive FILE --log FOLDER  accept connections on 127.0.0.1

The drive file (JSON) is read at each connection, so one drive spans a pull and a plug-back: the
car goes on while the adapter is out, and what it did then is not in any packet.
"""

import argparse
import bisect
import json
import math
import os
import random
import select
import socket
import struct
import sys
import time

# USB/IP (drivers/usb/usbip in the kernel): 48-byte big-endian headers.
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
DIR_OUT, DIR_IN = 0, 1
HEADER = 48
ECONNRESET, EPIPE = 104, 32

CTS, DSR = 0x10, 0x20

VENDOR, PRODUCT, BCD_DEVICE = 0x0403, 0x6001, 0x0600  # FT232R
MANUFACTURER, PRODUCT_NAME = "FTDI", "FT232R USB UART"

DEVICE_DESCRIPTOR = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 8, VENDOR, PRODUCT, BCD_DEVICE,
                                1, 2, 3, 1)
CONFIG_DESCRIPTOR = (struct.pack("<BBHBBBBB", 9, 2, 32, 1, 1, 0, 0xA0, 45) +
                     struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2) +
                     struct.pack("<BBBBHB", 7, 5, 0x81, 2, 64, 0) +
                     struct.pack("<BBBBHB", 7, 5, 0x02, 2, 64, 0))

# ftdi_sio's vendor requests (bRequest).
REQUEST_NAMES = {0x00: "reset", 0x01: "modem_ctrl", 0x02: "flow_ctrl", 0x03: "baud", 0x04: "data",
                 0x05: "modem_status", 0x06: "event_char", 0x07: "error_char", 0x09: "set_latency",
                 0x0A: "get_latency", 0x0B: "bitmode", 0x0C: "read_pins", 0x90: "read_eeprom"}


def string_descriptor(text):
    data = text.encode("utf-16-le")
    return bytes([2 + len(data), 3]) + data


# ---------------------------------------------------------------------------------------------
# The drive: the two lines as functions of time

class Drive:
    """Edges of CTS and DSR from a list of stretches, each
    {"seconds": s, "pulses_hz": f, "injections_hz": g, "open_ms": o}: speed pulses at f per second
    (CTS high half of each period), injector openings at g per second, each open about o ms. Open
    times and gaps vary by a few per cent (seeded), so the edges fall at every phase of the
    adapter's interval, as a real engine's do."""

    def __init__(self, script):
        self.script = script
        self.start = float(script.get("start", 0.0))  # time.monotonic() of the drive's start
        self.fault_drop = int(script.get("fault_drop", 0))  # every Nth CTS pulse left out of the packets
        self.fixed_latency = script.get("fixed_latency_ms")  # an adapter that ignores latency requests
        self.name = script.get("name", "standing")
        rng = random.Random(script.get("seed", 1))
        self.cts, self.dsr, self.openings = [], [], []
        t = 0.0
        next_pulse = next_injection = None
        for stretch in script.get("stretches", []):
            end = t + float(stretch["seconds"])
            f, g = float(stretch.get("pulses_hz", 0)), float(stretch.get("injections_hz", 0))
            open_s = float(stretch.get("open_ms", 0)) / 1000.0
            if f > 0:
                next_pulse = t if next_pulse is None or next_pulse < t else next_pulse
                while next_pulse < end:
                    period = 1.0 / f * rng.uniform(0.98, 1.02)
                    self.cts += [next_pulse, next_pulse + period / 2]
                    next_pulse += period
            else:
                next_pulse = None
            if g > 0 and open_s > 0:
                next_injection = t if next_injection is None or next_injection < t else next_injection
                while next_injection < end:
                    period = 1.0 / g * rng.uniform(0.97, 1.03)
                    length = min(open_s * rng.uniform(0.95, 1.05), period * 0.9)
                    self.dsr += [next_injection, next_injection + length]
                    self.openings.append((next_injection, next_injection + length))
                    next_injection += period
            else:
                next_injection = None
            t = end
        self.length = t
        self.opening_starts = [a for a, _ in self.openings]

    @staticmethod
    def _level(edges, t):
        return bisect.bisect_right(edges, t) % 2

    def lines(self, t):
        """The status byte's line bits at t seconds from the drive's start."""
        return (CTS if self._level(self.cts, t) else 0) | (DSR if self._level(self.dsr, t) else 0)

    @classmethod
    def load(cls, path):
        try:
            with open(path) as f:
                return cls(json.load(f))
        except (OSError, ValueError):
            return cls({})  # no drive: a car standing with the engine off


# ---------------------------------------------------------------------------------------------
# The adapter

class Log:
    def __init__(self, path):
        self.file = open(path, "w", buffering=1 << 16) if path else None

    def write(self, text):
        if self.file:
            self.file.write(text + "\n")

    def flush(self):
        if self.file:
            self.file.flush()

    def close(self):
        if self.file:
            self.file.close()


class Ftdi:
    """The device's half of a USB/IP connection, independent of the transport: feed() takes the
    bytes the host sent, due() says when the next bulk-in packet is due, and output() returns what
    to send at `now` (time.monotonic())."""

    def __init__(self, drive, log, clock=time.monotonic, serial="VARNOK01"):
        self.drive, self.log, self.clock = drive, log, clock
        self.serial = serial
        self.buffer = b""
        self.out = []
        self.bulk_in = []         # pending bulk-in requests: (seqnum, length)
        self.latency_ms = 16      # the chip's reset value
        self.last_sent = None     # time of the latest bulk-in packet
        self.tick = 0.0           # when the latest packet was due on the chip's timer
        self.asked_latency_ms = 16  # what the driver last set
        self.sent_lines = 0       # lines in the latest packet (the host's starting view: 0)
        self.wire_lines = 0       # the same, as the wire carried them (with the fault)
        self.cts_rises_seen = 0   # CTS rises in the samples, before the fault
        self.suppressed = False   # a CTS pulse the fault is leaving out
        self.open_since = None    # when the packets showed the open injection begin
        self.open_gap = 0.0       # the gap before the packet that showed it
        self.drive = None
        self.log.write(f"L 0 {self.latency_ms} reset")
        self.new_drive(drive)

    def _count_afresh(self):
        # Per drive: what the packets carried while it ran.
        self.packets = 0
        self.intervals = []       # gaps between consecutive packets, seconds
        self.cts_pulses = 0       # CTS rises the packets carried
        self.dsr_openings = 0
        self.pulses_left_out = 0  # by the fault
        self.sent_open = 0.0      # seconds DSR was high from packet to packet
        self.true_open = 0.0      # the same openings' true lengths
        # The same openings as an adapter whose packets never wait for the host would carry them:
        # each edge in the first packet of a steady timer grid (from the drive's start) after it.
        self.grid_open = 0.0
        self.modem_status_reads = 0

    def new_drive(self, drive):
        """The next drive, on the same connection: the last one's summary goes to the log (and the
        log to its file, for a test reading it now); the lines go on from what the last packet
        showed."""
        if self.drive is not None:
            self.log.write("S " + json.dumps(self.summary()))
        self.drive = drive
        self._count_afresh()
        self.log.write(f"D {drive.name} {drive.start:.6f}")
        self.log.flush()
        if drive.fixed_latency:
            self.latency_ms = int(drive.fixed_latency)
            self.log.write(f"L {self.now():.6f} {self.latency_ms} fixed")
        elif self.latency_ms != self.asked_latency_ms:
            self.latency_ms = self.asked_latency_ms
            self.log.write(f"L {self.now():.6f} {self.latency_ms} as set")

    def now(self, at=None):
        return (self.clock() if at is None else at) - self.drive.start

    # -- the host's bytes
    def feed(self, data):
        self.buffer += data
        while len(self.buffer) >= HEADER:
            command, seqnum, devid, direction, ep = struct.unpack(">5I", self.buffer[:20])
            if command == CMD_SUBMIT:
                flags, length, start_frame, packets, interval = struct.unpack(">Ii3i", self.buffer[20:40])
                setup = self.buffer[40:48]
                extra = length if direction == DIR_OUT else 0
                if len(self.buffer) < HEADER + extra:
                    return
                payload = self.buffer[HEADER:HEADER + extra]
                self.buffer = self.buffer[HEADER + extra:]
                self.submit(seqnum, direction, ep, length, setup, payload)
            elif command == CMD_UNLINK:
                victim = struct.unpack(">I", self.buffer[20:24])[0]
                self.buffer = self.buffer[HEADER:]
                self.unlink(seqnum, victim)
            else:
                raise ValueError(f"USB/IP: unknown command {command:#x}")

    def ret_submit(self, seqnum, status=0, data=b"", actual=None):
        actual = len(data) if actual is None else actual
        self.out.append(struct.pack(">5I5i8x", RET_SUBMIT, seqnum, 0, 0, 0, status, actual, 0, 0, 0) + data)

    def submit(self, seqnum, direction, ep, length, setup, payload):
        if ep == 0:
            self.control(seqnum, direction, length, setup, payload)
        elif ep == 1 and direction == DIR_IN:
            self.bulk_in.append((seqnum, length))
        elif ep == 2 and direction == DIR_OUT:
            self.ret_submit(seqnum, actual=len(payload))  # nothing is wired to TXD
        else:
            self.ret_submit(seqnum, status=-EPIPE)

    def unlink(self, seqnum, victim):
        pending = [u for u in self.bulk_in if u[0] == victim]
        for u in pending:
            self.bulk_in.remove(u)
        self.out.append(struct.pack(">5Ii24x", RET_UNLINK, seqnum, 0, 0, 0, -ECONNRESET if pending else 0))

    def control(self, seqnum, direction, length, setup, payload):
        request_type, request, value, index, _ = struct.unpack("<BBHHH", setup)
        kind = request_type & 0x60
        if kind == 0x00:  # standard
            if request == 6:  # GET_DESCRIPTOR
                dtype, dindex = value >> 8, value & 0xFF
                data = None
                if dtype == 1:
                    data = DEVICE_DESCRIPTOR
                elif dtype == 2:
                    data = CONFIG_DESCRIPTOR
                elif dtype == 3:
                    data = {0: bytes([4, 3, 0x09, 0x04]), 1: string_descriptor(MANUFACTURER),
                            2: string_descriptor(PRODUCT_NAME), 3: string_descriptor(self.serial)}.get(dindex)
                if data is None:
                    return self.ret_submit(seqnum, status=-EPIPE)
                return self.ret_submit(seqnum, data=data[:length])
            if request == 0:  # GET_STATUS
                return self.ret_submit(seqnum, data=b"\x00\x00"[:length])
            if request == 8:  # GET_CONFIGURATION
                return self.ret_submit(seqnum, data=b"\x01"[:length])
            # SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE and the like: accepted.
            return self.ret_submit(seqnum, data=b"" if direction == DIR_OUT else bytes(length))
        name = REQUEST_NAMES.get(request, f"vendor_{request:#x}")
        t = self.now()
        self.log.write(f"C {t:.6f} {name} {value}")
        if kind != 0x40:
            return self.ret_submit(seqnum, status=-EPIPE)
        if request == 0x09:  # set latency timer
            self.asked_latency_ms = max(1, value & 0xFF)
            if self.drive.fixed_latency:
                self.log.write(f"L {t:.6f} {self.latency_ms} asked {value & 0xFF}, kept")
            else:
                self.latency_ms = self.asked_latency_ms
                self.log.write(f"L {t:.6f} {self.latency_ms} set")
            return self.ret_submit(seqnum)
        if request == 0x0A:  # get latency timer
            return self.ret_submit(seqnum, data=bytes([self.latency_ms])[:length])
        if request == 0x05:  # modem status
            # The lines as the latest packet carried them. The chip answers with its pins as they
            # are at that moment; on a host that keeps up that differs by less than one interval,
            # but a slow guest asks while the packets lag far behind, and a pulse it then saw only
            # here would be in no log of what was sent. So everything the host learns of the lines
            # goes through the packets the log counts.
            self.modem_status_reads += 1
            return self.ret_submit(seqnum, data=bytes([self.wire_lines | 0x01, 0x60])[:length])
        if request == 0x90:  # EEPROM word: a blank chip (no CBUS pins for GPIO)
            return self.ret_submit(seqnum, data=b"\xff\xff"[:length])
        if direction == DIR_IN:
            return self.ret_submit(seqnum, data=bytes(length))
        return self.ret_submit(seqnum)

    # -- the bulk-in packets
    def due(self):
        """When the next packet goes (time.monotonic()), or None when the host asks for none."""
        if not self.bulk_in:
            return None
        if self.last_sent is None:
            return 0.0  # the first one at once
        return self.tick + self.latency_ms / 1000.0

    def wire(self, lines):
        """The lines as the packet carries them: the true sample, unless the fault leaves this
        CTS pulse out (every fault_drop-th rise; the line then reads low until the pulse ends)."""
        if (lines & CTS) and not (self.sent_lines & CTS):
            self.cts_rises_seen += 1
            if self.drive.fault_drop and self.cts_rises_seen % self.drive.fault_drop == 0:
                self.pulses_left_out += 1
                self.suppressed = True
        if self.suppressed and not (lines & CTS):
            self.suppressed = False
        return lines & ~CTS if self.suppressed else lines

    def output(self, now=None):
        now = self.clock() if now is None else now
        due = self.due()
        while due is not None and now >= due:
            seqnum, length = self.bulk_in.pop(0)
            t = self.now(now)
            # What the log and the counts hold is the sample itself: the fault is on the wire only,
            # so a test judging against this log sees the pulses the fault took away.
            lines = self.drive.lines(t)
            wire = self.wire(lines)
            changed = lines ^ self.sent_lines
            if changed & CTS:
                self.log.write(f"E {t:.6f} cts {1 if lines & CTS else 0}")
                if lines & CTS:
                    self.cts_pulses += 1
            gap = now - self.last_sent if self.last_sent is not None else 0.0
            if changed & DSR:
                self.log.write(f"E {t:.6f} dsr {1 if lines & DSR else 0}")
                if lines & DSR:
                    self.dsr_openings += 1
                    self.open_since = t
                    self.open_gap = gap
                elif self.open_since is not None:
                    # The opening the car made: the latest to begin before the packet that showed it.
                    i = bisect.bisect_right(self.drive.opening_starts, self.open_since) - 1
                    true = self.drive.openings[i][1] - self.drive.openings[i][0] if i >= 0 else 0.0
                    period = self.latency_ms / 1000.0
                    self.grid_open += ((math.ceil(self.drive.openings[i][1] / period) -
                                        math.ceil(self.drive.openings[i][0] / period)) * period if i >= 0 else 0.0)
                    self.log.write(f"O {t:.6f} {t - self.open_since:.6f} {true:.6f} {self.open_gap:.6f} {gap:.6f}")
                    self.sent_open += t - self.open_since
                    self.true_open += true
                    self.open_since = None
            if self.last_sent is not None:
                self.intervals.append(now - self.last_sent)
            self.sent_lines = lines
            self.last_sent = now
            # The chip's timer runs on its own: the next packet is due one interval after this one
            # was due, not after it went, unless the host was a whole interval late in asking.
            self.tick = due if due and now - due < self.latency_ms / 1000.0 else now
            self.packets += 1
            self.wire_lines = wire
            self.ret_submit(seqnum, data=bytes([wire | 0x01, 0x60])[:length])
            due = self.due()
        out, self.out = b"".join(self.out), []
        return out

    def summary(self):
        gaps = sorted(self.intervals)

        def pct(p):
            return round(gaps[min(len(gaps) - 1, int(p * len(gaps)))] * 1000, 3) if gaps else None
        return {"drive": self.drive.name, "packets": self.packets, "cts_pulses_sent": self.cts_pulses, "dsr_openings_sent": self.dsr_openings,
                "sent_open_s": round(self.sent_open, 6), "true_open_s": round(self.true_open, 6), "grid_open_s": round(self.grid_open, 6), "pulses_left_out": self.pulses_left_out,
                "latency_ms": self.latency_ms,
                "interval_ms": {"mean": round(sum(gaps) / len(gaps) * 1000, 3) if gaps else None,
                                "median": pct(0.5), "p99": pct(0.99), "max": pct(1.0) if gaps else None},
                "modem_status_reads": self.modem_status_reads}


def serve(sock, drive, log_path, clock=time.monotonic, drive_path=None):
    """One connection, until the host closes it (a detach, a pull, the machine gone). A drive file
    that changes is taken up within a tenth of a second."""
    log = Log(log_path)
    device = Ftdi(drive, log, clock)
    sock.setblocking(False)

    def stamp():
        try:
            return os.stat(drive_path).st_mtime_ns
        except OSError:
            return None
    seen = stamp() if drive_path else None
    looked = clock()
    try:
        while True:
            due = device.due()
            wait = None if due is None else max(0.0, due - clock())
            if drive_path:
                wait = 0.1 if wait is None else min(wait, 0.1)
                if clock() - looked >= 0.1:
                    looked = clock()
                    now_stamp = stamp()
                    if now_stamp != seen:
                        seen = now_stamp
                        device.new_drive(Drive.load(drive_path))
            readable, _, _ = select.select([sock], [], [], wait)
            if readable:
                data = sock.recv(65536)
                if not data:
                    break
                device.feed(data)
            out = device.output()
            if out:
                sock.setblocking(True)
                sock.sendall(out)
                sock.setblocking(False)
    except (ConnectionError, OSError):
        pass
    finally:
        log.write("S " + json.dumps(device.summary()))
        log.close()
    return device


def log_name(folder):
    os.makedirs(folder, exist_ok=True)
    stamp = time.strftime("%H%M%S")
    n = len([f for f in os.listdir(folder) if f.startswith("conn-") and f.endswith(".log")])
    return os.path.join(folder, f"conn-{n:02d}-{stamp}.log")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stdio", action="store_true", help="serve the connected socket on stdin")
    parser.add_argument("--listen", type=int, help="accept connections on this loopback port")
    parser.add_argument("--drive", required=True, help="the drive (JSON), read at each connection")
    parser.add_argument("--log", required=True, help="folder for one log per connection")
    args = parser.parse_args()
    if args.stdio:
        # QEMU's guestfwd hands the connection over as stdin, stdout and stderr: nothing but the
        # protocol may be written to them.
        name = log_name(args.log)
        errors = os.open(name + ".stderr", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(errors, 2)
        sock = socket.socket(fileno=os.dup(0))
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(sock, Drive.load(args.drive), name, drive_path=args.drive)
        return 0
    server = socket.create_server(("127.0.0.1", args.listen))
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(conn, Drive.load(args.drive), log_name(args.log), drive_path=args.drive)
        conn.close()


if __name__ == "__main__":
    sys.exit(main())
