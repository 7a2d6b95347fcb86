"""What the car PC's own kernel saw of a drive: its trace of the adapter's packets and of the
dashboard's monitor thread, and the open time the monitor must have made of them.

Under emulation the guest wakes late, and later for a closing that comes while the monitor is still
busy with the opening: its open times then carry the guest's delays besides the adapter's packet
interval. Those delays are measured here, inside the guest, with the kernel's tracer (tracefs, no
package): a kprobe on ftdi_sio's packet handler gives the moment and the status byte of every
packet the driver took, a return probe on its TIOCMGET handler what each status read answered,
and the system-call events of the monitor thread when it read the lines and the edge counters. The
monitor reads its clock after a status read and before its next system call, so each read's clock
reading is known to lie between the two: replaying the monitor's rules over those reads gives the
open time it must have saved, as an interval a few microseconds wide per opening.

    trace = WireTrace(agent); trace.prepare(); trace.start(monitor_tid)
    ... the drive ...
    events = parse(trace.stop())
    replay = Replay(); replay.feed(events)   # replay.low, replay.high: the open time in seconds
"""

import base64
import bisect
import gzip
import re

TRACING = "/sys/kernel/tracing"
TIOCMGET, TIOCGICOUNT, TIOCMIWAIT, TIOCEXCL = 0x5415, 0x545D, 0x545C, 0x540C
STATUS_DSR = 0x20      # in the first byte of an FTDI packet
TIOCM_DSR = 0x100      # in what TIOCMGET answers
# struct urb on Linux 6.1 (x86-64): transfer_buffer at 96, actual_length at 132.
PACKET_PROBE = ("p:carpc/packet ftdi_sio:ftdi_process_read_urb status=+0(+96(%di)):u8 "
                "length=+132(%di):u32")
STATUS_PROBE = "r:carpc/lines ftdi_sio:ftdi_tiocmget ret=$retval:s32"


class WireTrace:
    """The guest's tracer, set up for one thread at a time (the monitor of the dashboard now
    running)."""

    def __init__(self, agent, buffer_kb=32768):
        self.agent, self.buffer_kb = agent, buffer_kb

    def _run(self, command):
        code, out, err = self.agent.run(command)
        if code != 0:
            raise RuntimeError(f"guest tracer: {err.strip() or out.strip()} ({command})")
        return out

    def prepare(self):
        """The probes (ftdi_sio must be loaded: after the adapter's first plug-in)."""
        t = TRACING
        self._run(f"echo 0 > {t}/tracing_on && echo > {t}/trace && echo mono > {t}/trace_clock && "
                  f"echo {self.buffer_kb} > {t}/buffer_size_kb && "
                  f"(grep -q '^p:carpc/packet' {t}/kprobe_events || echo '{PACKET_PROBE}' >> {t}/kprobe_events) && "
                  f"(grep -q '^r[0-9]*:carpc/lines' {t}/kprobe_events || echo '{STATUS_PROBE}' >> {t}/kprobe_events) && "
                  f"echo 1 > {t}/events/carpc/enable")

    def start(self, tid):
        t = TRACING
        filters = " && ".join(f"echo 'common_pid == {int(tid)}' > {t}/events/syscalls/{e}/filter && "
                              f"echo 1 > {t}/events/syscalls/{e}/enable" for e in ("sys_enter_ioctl", "sys_exit_ioctl"))
        self._run(f"echo 0 > {t}/tracing_on && {filters} && echo > {t}/trace && echo 1 > {t}/tracing_on")

    def stop(self):
        """The trace since start(), as text; raises when the buffer lost events."""
        t = TRACING
        self._run(f"echo 0 > {t}/tracing_on")
        text = gzip.decompress(base64.b64decode(self._run(f"gzip -c {t}/trace | base64 -w0"))).decode()
        m = re.search(r"entries-in-buffer/entries-written: (\d+)/(\d+)", text)
        if m and m.group(1) != m.group(2):
            raise RuntimeError(f"guest tracer: the buffer kept {m.group(1)} of {m.group(2)} events")
        return text


_LINE = re.compile(r"^\s*(?P<task>.+?)-(?P<pid>\d+)\s+\[\d+\]\s+\S+\s+(?P<t>\d+\.\d+): (?P<what>\S+?):? (?P<rest>.*)$")


def parse(text):
    """The trace as (seconds, thread, kind, value) in time order. Kinds: "packet" (status byte),
    "lines" (TIOCMGET's answer), "enter" ((cmd, arg)), "exit" (return value)."""
    events = []
    for line in text.splitlines():
        m = None if line.startswith("#") else _LINE.match(line)
        if not m:
            continue
        t, pid, what, rest = float(m.group("t")), int(m.group("pid")), m.group("what"), m.group("rest")
        if what == "packet":
            fields = dict(f.split("=", 1) for f in rest.split() if "=" in f)
            if int(fields.get("length", "0")) >= 2:
                events.append((t, pid, "packet", int(fields["status"])))
        elif what == "lines":
            events.append((t, pid, "lines", int(re.search(r"ret=(-?\d+)", rest).group(1))))
        elif what.startswith("sys_ioctl"):
            if "->" in rest:
                value = int(rest.split("->")[-1].strip(), 16)
                events.append((t, pid, "exit", value - (1 << 64) if value >= 1 << 63 else value))
            else:
                call = re.search(r"cmd: ([0-9a-f]+), arg: ([0-9a-f]+)", rest)
                events.append((t, pid, "enter", (int(call.group(1), 16), int(call.group(2), 16))))
    events.sort(key=lambda e: e[0])
    return events


class Read:
    """One status read of the monitor: what it saw and when its clock could have been read."""
    __slots__ = ("dsr", "count", "earliest", "latest", "baseline")

    def __init__(self, dsr, count, earliest, latest, baseline):
        self.dsr, self.count, self.earliest, self.latest, self.baseline = dsr, count, earliest, latest, baseline


class Call:
    __slots__ = ("cmd", "start", "end", "ret", "lines")

    def __init__(self, cmd, start):
        self.cmd, self.start, self.end, self.ret, self.lines = cmd, start, None, None, None


def reads(events):
    """The monitor's status reads and the driver's DSR edges ((time, level) pairs).

    A read is a TIOCMGET between two TIOCGICOUNTs, taken again when the counters moved in between
    (then only the last try counts). It saw DSR as the return probe gives it, and as many DSR
    changes as the driver had taken when the TIOCGICOUNT before it ran. The monitor's clock was
    read after the return of the read's last ioctl and before the start of its next one. The first
    read after TIOCEXCL (a reopen) is a baseline."""
    dsr_edges, changed_at = [], []
    level, calls = None, []
    for t, pid, kind, value in events:
        if kind == "packet":
            high = bool(value & STATUS_DSR)
            if level is not None and high != level:
                dsr_edges.append((t, high))
                changed_at.append(t)
            level = high
        elif kind == "enter":
            calls.append(Call(value[0], t))
            if value[0] == TIOCEXCL:
                level = False  # a new port, whose driver state starts with every line low
        elif kind == "exit" and calls and calls[-1].end is None:
            calls[-1].end, calls[-1].ret = t, value
        elif kind == "lines" and calls and calls[-1].cmd == TIOCMGET and calls[-1].end is None:
            calls[-1].lines = value

    def cmd(i):
        return calls[i].cmd if 0 <= i < len(calls) else None

    # readStatus: up to three tries of TIOCGICOUNT, TIOCMGET, TIOCGICOUNT, the next try only when
    # the counters moved; the third try reads no closing counters. Then the monitor steps (and
    # reads its clock) and waits: a TIOCGICOUNT, then TIOCMIWAIT unless the counters had moved.
    out, baseline, attempt = [], False, 0
    for i, c in enumerate(calls):
        if c.cmd == TIOCEXCL:
            baseline = True
        if c.cmd != TIOCMGET or cmd(i - 1) != TIOCGICOUNT:
            continue
        last = i if attempt == 2 else i + 1   # the read's last ioctl
        if attempt < 2 and cmd(i + 1) == TIOCGICOUNT and cmd(i + 2) == TIOCGICOUNT and cmd(i + 3) == TIOCMGET:
            attempt += 1
            continue  # the counters moved: the read is taken again
        attempt = 0
        counters, closing = calls[i - 1], calls[last] if last < len(calls) else None
        if (c.ret is None or c.ret < 0 or c.lines is None or c.lines < 0 or closing is None or closing.end is None
                or last + 1 >= len(calls)):
            continue  # a failed read: the monitor steps over it
        out.append(Read(bool(c.lines & TIOCM_DSR), bisect.bisect_right(changed_at, counters.end or counters.start),
                        closing.end, calls[last + 1].start, baseline))
        baseline = False
    return out, dsr_edges


class Replay:
    """The monitor's rules for the injector, replayed over its reads with each clock reading an
    interval: [low, high] bounds the open time it must have added up. A read that shows DSR other
    than the last one is an edge timed at that read; edges the counters show beyond the reads are
    openings it could not time, which take the latest timed one (an interval too). An opening
    already under way at a baseline counts nothing."""

    def __init__(self):
        self.low = self.high = 0.0
        self.measured = self.estimated = 0
        self.level = False
        self.base = None
        self.opening = "measured"
        self.open_at = None
        self.last = (0.0, 0.0)

    def _open(self, at, replayed):
        self.open_at = at
        self.opening = "estimated" if replayed else "measured"

    def _close(self, at, replayed):
        opening, self.opening = self.opening, "measured"
        if opening == "unseen":
            return
        if opening == "estimated" or replayed or self.open_at is None:
            lo, hi = self.last
            self.estimated += 1
        else:
            lo, hi = max(0.0, at[0] - self.open_at[1]), at[1] - self.open_at[0]
            self.last = (lo, hi)
            self.measured += 1
        self.low += lo
        self.high += hi

    def _apply(self, dsr, at, replayed):
        if dsr and not self.level:
            self._open(at, replayed)
        elif self.level and not dsr:
            self._close(at, replayed)
        self.level = dsr

    def restart(self):
        """A new trace: its counts start from zero (the lines stood still in between)."""
        self.base = None

    def feed(self, reads_):
        for r in reads_:
            if r.baseline:
                self.level, self.base = r.dsr, r.count
                self.opening = "unseen" if r.dsr else "measured"
                continue
            changed = r.dsr != self.level
            toggles = 0
            if self.base is None:
                self.base = r.count
            else:
                extra = r.count - self.base - (1 if changed else 0)
                if extra < -1 or (extra == -1 and not changed):
                    self.base = r.count
                else:
                    toggles = extra // 2 if extra > 0 else 0
                    self.base += (1 if changed else 0) + 2 * toggles
            at = (r.earliest, r.latest)
            previous = self.level
            for _ in range(toggles):
                self._apply(not previous, at, True)
                self._apply(previous, at, True)
            self._apply(r.dsr, at, False)
        return self


def kernel_openings(dsr_edges):
    """The openings as the driver received them: (rise, fall) pairs of kernel times."""
    out, rise = [], None
    for t, high in dsr_edges:
        if high:
            rise = t
        elif rise is not None:
            out.append((rise, t))
            rise = None
    return out


def wake_ups(dsr_edges, reads_):
    """For each DSR edge the driver took, how long until the monitor's clock reading for it at
    the latest (the first read that began after it): seconds, sorted."""
    starts = [r.earliest for r in reads_]
    out = []
    for t, _ in dsr_edges:
        i = bisect.bisect_right(starts, t)
        if i < len(reads_):
            out.append(reads_[i].latest - t)
    return sorted(out)
