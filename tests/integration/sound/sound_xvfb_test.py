#!/usr/bin/python3
"""The real dashboard on a real X server beside a real audio server that misbehaves.

A PulseAudio server with a null sink is started by each test (its monitor recorded with parecord),
then stopped with SIGSTOP, started only after the dashboard, or restarted, while a driver touches
the real window. Whatever the server does, the figures keep changing, the touches act, the exit
picture saves and ends the process, and a cue is heard whenever a server is there to play it.

Usage: sound_xvfb_test.py VARNOK_BINARY DEMO_DIR MAKE_CUES_SCRIPT   (it starts its own D-Bus session)
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard"))

import xvfb_harness as h  # noqa: E402
from xvfb_harness import (DashboardCase, accessible_app, find_window, label_texts, touch, wait_for,  # noqa: E402
                          window_origin)

MAKE_CUES = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "scripts/make-demo-cues.sh"


def loud_seconds(path):
    """How long the recording at `path` holds sound: its 10 ms windows whose peak stands clearly
    above silence, added up. Reads a recording that is still being written."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0.0
    at = data.find(b"data")
    if at < 0 or not data.startswith(b"RIFF"):
        return 0.0
    fmt = data.find(b"fmt ")
    channels, rate = struct.unpack_from("<HI", data, fmt + 10)
    samples = data[at + 8:]
    frame = 2 * channels
    window = rate // 100
    count = len(samples) // frame
    values = struct.unpack_from("<%dh" % (count * channels), samples)
    loud = 0
    for start in range(0, count - window + 1, window):
        peak = max(abs(values[i * channels]) for i in range(start, start + window))
        if peak > 1000:
            loud += 1
    return loud / 100.0


class AudioServer:
    """A PulseAudio server of the test's own, in its own folders, with a null sink to record."""

    def __init__(self, base):
        self.base = base
        self.runtime = os.path.join(base, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.makedirs(os.path.join(base, "home"), exist_ok=True)
        self.env = dict(os.environ, HOME=os.path.join(base, "home"), XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(base, "home", ".config"),
                        PULSE_SERVER="unix:" + os.path.join(self.runtime, "pulse", "native"))
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.recorder = None
        self.recording = None
        self.recordings = 0

    def client_env(self, env):
        """`env` for a client of this server (the dashboard keeps its own runtime folder, where its
        accessibility bus lives)."""
        return dict(env, PULSE_SERVER=self.env["PULSE_SERVER"], HOME=self.env["HOME"],
                    XDG_CONFIG_HOME=self.env["XDG_CONFIG_HOME"])

    def start(self):
        subprocess.run(["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--system=false",
                        "--use-pid-file=yes", "--log-target=stderr", "--load=module-null-sink sink_name=cue_sink",
                        "--load=module-native-protocol-unix"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode == 0, 10), \
            "the audio server did not answer"

    def pid(self):
        try:
            with open(os.path.join(self.runtime, "pulse", "pid")) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def stop(self):
        self.stop_recording()
        pid = self.pid()
        if pid:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return

            def gone():
                try:
                    os.kill(pid, 0)
                    return False
                except ProcessLookupError:
                    return True
            wait_for(gone, 10)

    def record(self):
        """Starts a new recording of everything the server plays; returns its path."""
        self.stop_recording()
        self.recordings += 1
        self.recording = os.path.join(self.base, "recording%d.wav" % self.recordings)
        self.recorder = subprocess.Popen(["parecord", "--device=cue_sink.monitor", "--latency-msec=20",
                                          "--file-format=wav", "--format=s16le", self.recording], env=self.env)
        assert wait_for(lambda: os.path.exists(self.recording) and os.path.getsize(self.recording) > 4096, 10), \
            "nothing recorded from the sink's monitor"
        return self.recording

    def stop_recording(self):
        if self.recorder and self.recorder.poll() is None:
            self.recorder.send_signal(signal.SIGINT)
            try:
                self.recorder.wait(10)
            except subprocess.TimeoutExpired:
                self.recorder.kill()
                self.recorder.wait()
        self.recorder = None


class SoundOnTheDashboard(DashboardCase):
    def setUp(self):
        super().setUp()
        self.audio_base = tempfile.mkdtemp(prefix="varnok-audio-")
        self.audio = AudioServer(self.audio_base)
        # The dashboard's environment for this test: a client of this test's audio server.
        self.env = self.audio.client_env(type(self).env)

    def tearDown(self):
        self.audio.stop()
        super().tearDown()
        shutil.rmtree(self.audio_base, ignore_errors=True)

    def start_dashboard(self):
        shutil.copytree(h.DEMO, self.root, dirs_exist_ok=True)
        subprocess.run([MAKE_CUES, self.root], check=True)
        env = self.start(with_settings=False)
        window = find_window(env, "Varnok115")
        self.assertIsNotNone(window, "the dashboard window did not appear" + self.what_happened())
        app = accessible_app()
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        return env, window, app

    def figures(self, app):
        """The figure labels' texts as a screen reader reads them; None when the program does not
        answer (its UI thread is held)."""
        try:
            return sorted(name for name in label_texts(app) if name[:1].isdigit())
        except Exception:  # the accessibility call timed out
            return None

    def assert_figures_change(self, app, what):
        before = self.figures(app)
        self.assertIsNotNone(before, "the dashboard did not answer " + what + self.what_happened())
        changed = wait_for(lambda: self.figures(app) not in (None, before), 10)
        self.assertTrue(changed, "the figures stood still " + what + self.what_happened())

    def leave_through_the_exit_picture(self, env, window):
        x, y, _, _ = window_origin(env, window)
        h.hold(env, x + 760, y + 544)
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the exit picture did not end the process" + self.what_happened())
        self.assertEqual(status, 0, self.what_happened())
        values = dict(line.split("=", 1) for line in self.settings().decode("ascii").splitlines() if "=" in line)
        return {key: float(values[key]) for key in ("dist", "rashod", "tim", "impuls_speed")}

    def test_a_stopped_audio_server_never_holds_the_dashboard(self):
        self.audio.start()
        recording = self.audio.record()
        env, window, app = self.start_dashboard()
        # The welcome chime (0.6 s) once the window is there.
        self.assertTrue(wait_for(lambda: loud_seconds(recording) >= 0.4, 10), "no welcome cue was heard")

        self.audio.stop_recording()
        self.audio.signal(signal.SIGSTOP)
        x, y, _, _ = window_origin(env, window)
        # The reset-all picture: its cue cannot play, the totals are cleared all the same.
        h.hold(env, x + 48, y + 544)
        self.assert_figures_change(app, "while the audio server was stopped")
        h.hold(env, x + 48, y + 544)
        self.assert_figures_change(app, "after a second cue to the stopped server")
        totals = self.leave_through_the_exit_picture(env, window)
        # Reset twice, then a few seconds of the simulated drive at most.
        self.assertLess(totals["dist"], 2000, totals)
        self.assertLess(totals["impuls_speed"], 5000, totals)

    def test_an_audio_server_started_late_or_restarted_is_heard_by_the_next_cue(self):
        env, window, app = self.start_dashboard()
        x, y, _, _ = window_origin(env, window)
        self.assert_figures_change(app, "with no audio server")

        # Boot order: the server comes up after the dashboard.
        self.audio.start()
        recording = self.audio.record()
        h.hold(env, x + 48, y + 544)
        self.assertTrue(wait_for(lambda: loud_seconds(recording) >= 0.15, 10),
                        "the reset-all cue was not heard from a server started late")

        # The server restarts: the next cue finds the new one.
        self.audio.stop()
        self.audio.start()
        recording = self.audio.record()
        h.hold(env, x + 48, y + 544)
        self.assertTrue(wait_for(lambda: loud_seconds(recording) >= 0.15, 10),
                        "the reset-all cue was not heard from a restarted server")
        self.assert_figures_change(app, "after the restart")
        self.leave_through_the_exit_picture(env, window)


if __name__ == "__main__":
    h.main(__file__)
