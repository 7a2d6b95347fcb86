#!/usr/bin/python3
"""The guest trace's reading and the replay of the monitor's injector rules, on small traces written
in the tracer's own format: what the monitor must have added up, as an interval."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_trace as W  # noqa: E402

MONITOR, RX = 508, 464
COUNTS, LINES, WAIT, EXCL = "545d", "5415", "545c", "540c"


class Trace:
    """A trace built event by event, times in milliseconds."""

    def __init__(self):
        self.lines = ["# tracer: nop", "# entries-in-buffer/entries-written: 0/0   #P:2"]
        self.packet(0, False)  # the adapter's packets come all the time; the car stands at first

    def _at(self, ms, task, pid, text):
        self.lines.append(f"  {task}-{pid}     [001] ...1.   {ms / 1000:.6f}: {text}")

    def packet(self, ms, dsr, handled=0.005):
        self._at(ms, "vhci_rx", RX, "packet: (ftdi_process_read_urb+0x0/0x450 [ftdi_sio]) "
                 f"status={0x21 if dsr else 0x01} length=2")
        if handled is not None:
            self.handled(ms + handled)

    def handled(self, ms):
        self._at(ms, "vhci_rx", RX, "handled: (usb_serial_generic_read_bulk_callback+0x4e/0x130 [usbserial] "
                 "<- ftdi_process_read_urb)")

    def call(self, ms, cmd, took=0.01, answer=None):
        self._at(ms, "varnok-monitor", MONITOR, f"sys_ioctl(fd: d, cmd: {cmd}, arg: 7ffd0)")
        if answer is not None:
            self._at(ms + took / 2, "varnok-monitor", MONITOR, "lines: (serial_tiocmget+0x76/0xb0 [usbserial] "
                     f"<- ftdi_tiocmget) ret={0x126 if answer else 0x26}")
        self._at(ms + took, "varnok-monitor", MONITOR, "sys_ioctl -> 0x0")

    def read(self, ms, dsr, tries=1, wait=True):
        """A status read at `ms` (taken `tries` times), then the monitor's next wait 0.1 ms later:
        the clock window of the read is [end of its last ioctl, that wait]."""
        t = ms
        for attempt in range(tries):
            self.call(t, COUNTS)
            self.call(t + 0.02, LINES, took=0.5, answer=dsr)
            t += 0.6
            if attempt < 2:
                self.call(t - 0.06, COUNTS, took=0.02)
        end = t - 0.04 if tries < 3 else t - 0.08
        self.call(end + 0.1, COUNTS)
        if wait:
            self.call(end + 0.15, WAIT, took=0)
        return end, end + 0.1

    def clock(self, ms, reading_ms):
        """The monitor's counter reading (the clock probe's return) at `ms`."""
        self._at(ms, "varnok-monitor", MONITOR, f"clock: (0x5646e4a3e6f0 <- 0x5646e4a2a1a0) ns={round(reading_ms * 1e6)}")

    def timed_opening(self, ms):
        """An opening the monitor sees at both edges: up at `ms`, down 4 ms later, each read 1 ms
        after the packet. The clock windows of its two reads."""
        self.packet(ms, True)
        rise = self.read(ms + 1, True)
        self.packet(ms + 4, False)
        return rise, self.read(ms + 5, False)

    def events(self):
        return W.parse("\n".join(self.lines))


def replay(trace, replay=None):
    reads, edges = W.reads(trace.events())
    return (replay or W.Replay()).feed(reads), reads, edges


class ReplayTest(unittest.TestCase):
    def test_timed_opening_is_the_span_of_the_two_clock_windows(self):
        t = Trace()
        t.read(0, False)
        rise, fall = t.timed_opening(10)
        r, reads, edges = replay(t)
        self.assertEqual((r.measured, r.estimated), (1, 0))
        self.assertAlmostEqual(r.low, (fall[0] - rise[1]) / 1000, delta=1e-7)
        self.assertAlmostEqual(r.high, (fall[1] - rise[0]) / 1000, delta=1e-7)
        self.assertEqual([high for _, high in edges], [True, False])
        self.assertEqual(W.kernel_openings(edges), [(0.010, 0.014)])

    def test_the_traced_clock_readings_make_the_open_time_exact(self):
        t = Trace()
        t.read(0, False)
        t.packet(10, True)
        rise = t.read(11, True)
        t.clock(rise[0] + 0.02, 11.6123)
        t.packet(14, False)
        fall = t.read(15, False)
        t.clock(fall[0] + 0.03, 15.6088)
        r, reads, edges = replay(t)
        self.assertEqual([x.clock is not None for x in reads], [False, True, True])
        self.assertAlmostEqual(r.low, 0.0039965, delta=1e-9)
        self.assertAlmostEqual(r.high, 0.0039965, delta=1e-9)
        self.assertAlmostEqual(W.wake_ups(edges, reads)[0], 0.0016088, delta=1e-9)

    def test_a_change_still_being_counted_at_the_counters_read_is_settled_by_the_clock(self):
        # An opening passes between two reads; its closing packet's handler has begun but not
        # returned when the second read asks for the counters: they show one change or two.
        for clocked in (True, False):
            with self.subTest(clocked=clocked):
                t = Trace()
                t.read(0, False)
                rise, fall = t.timed_opening(10)
                t.clock(rise[0], 11.6)
                t.clock(fall[0], 15.6)
                t.packet(30, True)
                t.packet(33.9, False, handled=None)
                end = t.read(33.95, False)       # the counters at 33.95-33.96
                t.handled(34.2)
                # The monitor read its clock where it saw the opening: at once, or at the next read.
                if clocked:
                    t.clock(end[0], 34.6)
                later = t.read(40, False)
                if not clocked:
                    t.clock(later[0], 40.6)
                reads, _ = W.reads(t.events())
                self.assertEqual(list(reads[3].counts), [3, 4])
                r = W.Replay()
                r.clocked = True
                r.feed(reads[:4])
                self.assertEqual((r.ambiguous, r.estimated), (1, 1 if clocked else 0))
                r.feed(reads[4:])
                self.assertEqual((r.measured, r.estimated), (1, 1))

    def test_retried_reads_count_once_and_a_third_try_ends_at_its_status_read(self):
        for tries in (2, 3):
            with self.subTest(tries=tries):
                t = Trace()
                t.read(0, False)
                t.packet(10, True)
                # The counters moved again before the wait: the next read follows at once.
                rise = t.read(11, True, tries=tries, wait=False)
                t.packet(12.5, False)
                fall = t.read(13, False)
                r, reads, _ = replay(t)
                self.assertEqual(len(reads), 3)
                self.assertEqual(r.measured, 1)
                self.assertAlmostEqual(r.high, (fall[1] - rise[0]) / 1000, delta=1e-7)

    def test_an_opening_between_two_reads_takes_the_latest_timed_one(self):
        t = Trace()
        t.read(0, False)
        rise, fall = t.timed_opening(10)
        t.packet(30, True)       # opened and closed again before the next read: counters +2
        t.packet(33, False)
        t.read(40, False)
        r, _, _ = replay(t)
        self.assertEqual((r.measured, r.estimated), (1, 1))
        self.assertAlmostEqual(r.low, 2 * (fall[0] - rise[1]) / 1000, delta=1e-7)
        self.assertAlmostEqual(r.high, 2 * (fall[1] - rise[0]) / 1000, delta=1e-7)

    def test_after_a_reopen_an_opening_under_way_counts_nothing_and_the_next_is_timed(self):
        t = Trace()
        t.read(0, False)
        t.call(5, COUNTS)
        t.call(5.05, LINES)              # the adapter pulled: the status read fails
        t.lines[-1] = t.lines[-1].replace("-> 0x0", "-> 0xfffffffffffffffb")
        t.call(1000, EXCL)
        t.packet(1001, True)             # plugged back with the injector open
        t.read(1002, True, wait=False)   # the baseline: read at once, no wait before it
        t.packet(1004, False)
        t.read(1005, False)
        rise, fall = t.timed_opening(1010)
        r, reads, _ = replay(t)
        self.assertEqual([x.baseline for x in reads], [False, True, False, False, False])
        self.assertEqual((r.measured, r.estimated), (1, 0))
        self.assertAlmostEqual(r.high, (fall[1] - rise[0]) / 1000, delta=1e-7)

    def test_a_trace_with_lost_events_is_refused(self):
        class Agent:
            def run(self, command, bound=120):
                import base64
                import gzip
                text = "# entries-in-buffer/entries-written: 10/12   #P:2\n"
                return 0, base64.b64encode(gzip.compress(text.encode())).decode(), ""
        with self.assertRaisesRegex(RuntimeError, "kept 10 of 12"):
            W.WireTrace(Agent()).stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
