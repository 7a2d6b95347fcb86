"""What the car PC's own kernel saw of a drive: its trace of the adapter's packets and of the
dashboard's monitor thread, and the open time the monitor must have made of them.

Under emulation the guest wakes late, and later for a closing that comes while the monitor is still
busy with the opening: its open times then carry the guest's delays besides the adapter's packet
interval. Those delays are measured here, inside the guest, with the kernel's tracer (tracefs, no
package): a kprobe on ftdi_sio's packet handler gives the moment and the status byte of every
packet the driver took (and its return, when the change was counted), a return probe on its
TIOCMGET handler what each status read answered, the system-call events of the monitor thread when
it read the lines and the edge counters, and a return probe on the dashboard's clock read the
readings themselves. Replaying the monitor's rules over those reads gives the open time it must
have saved; without the clock probe each reading is known to lie between the read's last ioctl
and the thread's next one, and the replay gives an interval.

    trace = WireTrace(agent, clock=(path, offset)); trace.prepare(); trace.start(monitor_tid)
    ... the drive ...
    status_reads, dsr_edges = reads(parse(trace.stop()))
    replay = Replay().feed(status_reads)   # replay.low, replay.high: the open time in seconds
"""

import base64
import bisect
import gzip
import re
import subprocess

TRACING = "/sys/kernel/tracing"
TIOCMGET, TIOCGICOUNT, TIOCEXCL = 0x5415, 0x545D, 0x540C
STATUS_DSR = 0x20      # in the first byte of an FTDI packet
TIOCM_DSR = 0x100      # in what TIOCMGET answers
# struct urb on Linux 6.1 (x86-64): transfer_buffer at 96, actual_length at 132.
PACKET_PROBE = ("p:carpc/packet ftdi_sio:ftdi_process_read_urb status=+0(+96(%di)):u8 "
                "length=+132(%di):u32")
# The handler counts a change after the probe above fired: its return says the count is done.
PACKET_DONE_PROBE = "r:carpc/handled ftdi_sio:ftdi_process_read_urb"
STATUS_PROBE = "r:carpc/lines ftdi_sio:ftdi_tiocmget ret=$retval:s32"
# The dashboard's clock reading for an edge: a return probe on SystemClock::counter() in the
# installed program, at the function's file offset (taken from the unstripped build of the same
# binary); its return value is the counter reading itself, in nanoseconds of CLOCK_MONOTONIC.
CLOCK_SYMBOL = "SystemClock::counter()"
CLOCK_PROBE = "r:carpcu/clock {path}:{offset:#x} ns=$retval:s64"


def file_offset(binary, symbol=CLOCK_SYMBOL):
    """Where `symbol` starts in the file `binary` (what a uprobe is given), or None."""
    symbols = subprocess.run(["readelf", "-sW", "-C", binary], check=True, text=True, stdout=subprocess.PIPE).stdout
    value = next((int(f[1], 16) for f in (line.split(None, 7) for line in symbols.splitlines())
                  if len(f) == 8 and f[7] == symbol and f[3] == "FUNC"), None)
    if value is None:
        return None
    segments = subprocess.run(["readelf", "-lW", binary], check=True, text=True, stdout=subprocess.PIPE).stdout
    for line in segments.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            offset, vaddr, size = int(f[1], 16), int(f[2], 16), int(f[4], 16)
            if vaddr <= value < vaddr + size:
                return value - vaddr + offset
    return None


class WireTrace:
    """The guest's tracer, set up for one thread at a time (the monitor of the dashboard now
    running)."""

    def __init__(self, agent, buffer_kb=32768, clock=None):
        """`clock`: (program path in the guest, file offset of its clock read), or None: the clock
        readings are then known only to their windows."""
        self.agent, self.buffer_kb, self.clock = agent, buffer_kb, clock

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
                  f"(grep -q '^r[0-9]*:carpc/handled' {t}/kprobe_events || echo '{PACKET_DONE_PROBE}' >> {t}/kprobe_events) && "
                  f"(grep -q '^r[0-9]*:carpc/lines' {t}/kprobe_events || echo '{STATUS_PROBE}' >> {t}/kprobe_events) && "
                  f"echo 1 > {t}/events/carpc/enable")
        if self.clock:
            probe = CLOCK_PROBE.format(path=self.clock[0], offset=self.clock[1])
            self._run(f"(grep -q 'carpcu/clock' {t}/uprobe_events || echo '{probe}' >> {t}/uprobe_events) && "
                      f"echo 1 > {t}/events/carpcu/enable")

    def start(self, tid):
        t = TRACING
        filters = " && ".join(f"echo 'common_pid == {int(tid)}' > {t}/events/syscalls/{e}/filter && "
                              f"echo 1 > {t}/events/syscalls/{e}/enable" for e in ("sys_enter_ioctl", "sys_exit_ioctl"))
        if self.clock:
            filters += f" && echo 'common_pid == {int(tid)}' > {t}/events/carpcu/clock/filter"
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
    "handled" (its handler returned), "lines" (TIOCMGET's answer), "enter" ((cmd, arg)), "exit"
    (return value), "clock" (the monitor's counter reading, ns)."""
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
        elif what == "handled":
            events.append((t, pid, "handled", None))
        elif what == "clock":
            events.append((t, pid, "clock", int(re.search(r"ns=(-?\d+)", rest).group(1))))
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
    __slots__ = ("dsr", "counts", "earliest", "latest", "baseline", "clock")

    def __init__(self, dsr, counts, earliest, latest, baseline, clock=None):
        self.dsr, self.earliest, self.latest, self.baseline = dsr, earliest, latest, baseline
        # The DSR changes the driver had counted: one number, or the few it may have been when a
        # packet was being handled while the counters were read (a range, lowest first).
        self.counts = counts
        self.clock = clock  # the counter reading taken in the window (seconds), when traced


class Call:
    __slots__ = ("cmd", "start", "end", "ret", "lines")

    def __init__(self, cmd, start):
        self.cmd, self.start, self.end, self.ret, self.lines = cmd, start, None, None, None


def reads(events):
    """The monitor's status reads and the driver's DSR edges ((time, level) pairs).

    A read is a TIOCMGET between two TIOCGICOUNTs, taken again when the counters moved in between
    (then only the last try counts). It saw DSR as the return probe gives it, and as many DSR
    changes as the driver had taken when the TIOCGICOUNT before it ran. The monitor's clock was
    read after the return of the read's last ioctl and before the start of its next one; with the
    clock probe, that reading itself. The first read after TIOCEXCL (a reopen) is a baseline."""
    dsr_edges, changed_at, counted_by = [], [], []
    level, calls, clocks, pending = None, [], [], None
    for t, pid, kind, value in events:
        if kind == "packet":
            high = bool(value & STATUS_DSR)
            if level is not None and high != level:
                dsr_edges.append((t, high))
                changed_at.append(t)
                counted_by.append(None)
                pending = len(counted_by) - 1
            level = high
        elif kind == "handled":
            if pending is not None:
                counted_by[pending] = t
                pending = None
        elif kind == "enter":
            calls.append(Call(value[0], t))
            if value[0] == TIOCEXCL:
                level = False  # a new port, whose driver state starts with every line low
        elif kind == "exit" and calls and calls[-1].end is None:
            calls[-1].end, calls[-1].ret = t, value
        elif kind == "lines" and calls and calls[-1].cmd == TIOCMGET and calls[-1].end is None:
            calls[-1].lines = value
        elif kind == "clock":
            clocks.append((t, value / 1e9))
    clock_times = [c[0] for c in clocks]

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
        earliest, latest = closing.end, calls[last + 1].start
        k = bisect.bisect_left(clock_times, earliest)
        clock = clocks[k][1] if k < len(clocks) and clocks[k][0] <= latest else None
        # Surely counted: the changes whose handler had returned when the counters were asked
        # for; perhaps: those whose handler had begun before the answer.
        began = bisect.bisect_right(changed_at, counters.end or counters.start)
        done = began
        while done > 0 and (counted_by[done - 1] is None or counted_by[done - 1] > counters.start):
            done -= 1
        out.append(Read(bool(c.lines & TIOCM_DSR), range(done, began + 1), earliest, latest, baseline, clock))
        baseline = False
    return out, dsr_edges


class Replay:
    """The monitor's rules for the injector, replayed over its reads with each clock reading as
    traced, or as an interval where it was not: [low, high] bounds the open time it must have added
    up. A read that shows DSR other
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
        self.longest = 0.0      # the longest opening timed, seconds (at most)
        self.ambiguous = 0      # reads whose counters were read while a change was being counted
        self.clocked = False    # the trace has the monitor's clock readings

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
            self.longest = max(self.longest, hi)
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

    def _toggles(self, count, changed):
        """(missed openings, the new base) for a read with these counters: the monitor's rule."""
        extra = count - self.base - (1 if changed else 0)
        if extra < -1 or (extra == -1 and not changed):
            return 0, count
        toggles = extra // 2 if extra > 0 else 0
        return toggles, self.base + (1 if changed else 0) + 2 * toggles

    def _count(self, r, changed):
        """Which of the read's possible counts the monitor had: the one under which it reads its
        clock exactly when the trace shows it did (with the clock traced), else the highest."""
        if len(r.counts) == 1 or self.base is None:
            return r.counts[-1]
        self.ambiguous += 1
        if self.clocked:
            for count in reversed(r.counts):
                if (changed or self._toggles(count, changed)[0] > 0) == (r.clock is not None):
                    return count
        return r.counts[-1]

    def feed(self, reads_):
        self.clocked = self.clocked or any(r.clock is not None for r in reads_)
        for r in reads_:
            if r.baseline:
                self.level, self.base = r.dsr, r.counts[-1]
                self.opening = "unseen" if r.dsr else "measured"
                continue
            changed = r.dsr != self.level
            count = self._count(r, changed)
            toggles = 0
            if self.base is None:
                self.base = count
            else:
                toggles, self.base = self._toggles(count, changed)
            at = (r.clock, r.clock) if r.clock is not None else (r.earliest, r.latest)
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
    """For each DSR edge the driver took, how long until the monitor's clock reading for it (at
    the latest, where the reading itself was not traced): seconds, sorted."""
    starts = [r.earliest for r in reads_]
    out = []
    for t, _ in dsr_edges:
        i = bisect.bisect_right(starts, t)
        if i < len(reads_):
            out.append((reads_[i].clock if reads_[i].clock is not None else reads_[i].latest) - t)
    return sorted(out)
