#!/usr/bin/python3
"""How soon a touch is heard: the dashboard's cue against `paplay` started at the same moment.

Starts a PulseAudio server of its own with a null sink split in two halves (two remap sinks on the
null sink's left and right channel), the real varnok on a virtual X server playing into the left
half, and one recording of the null sink's monitor. Each round touches the reset-all picture
(xdotool) and, at the same moment, starts `paplay` of a click into the right half. The recording
then holds both onsets on one clock: the cue's in the left channel, paplay's in the right.

Prints, over the rounds, the cue's onset minus paplay's (negative: the cue was heard first): median,
worst and best. paplay's own start (a process, a connection, a stream) is the yardstick: a cue heard
no later than it is heard as the touch's own sound.

Usage: cue_latency.py BUILD_DIR DEMO_DIR [rounds]     (as any user; Xvfb, pulseaudio, sox needed)
"""
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "integration", "dashboard"))
from xvfb_harness import XServer, find_window, point_at, wait_for, window_origin, x_env  # noqa: E402

build, demo = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
varnok = os.path.join(build, "varnok")
make_cues = os.path.join(here, "..", "scripts", "make-demo-cues.sh")


def onsets(samples, channels, channel, rate, threshold=1000, gap=0.4):
    """Times (s) where the channel rises above the threshold after at least `gap` of quiet."""
    found, last_loud = [], -gap
    for i in range(channel, len(samples), channels):
        if abs(samples[i]) > threshold:
            t = (i // channels) / rate
            if t - last_loud >= gap:
                found.append(t)
            last_loud = t
    return found


def main():
    base = tempfile.mkdtemp(prefix="varnok-latency-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    audio = dict(os.environ, HOME=base, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(base, ".config"),
                 PULSE_SERVER="unix:" + os.path.join(runtime, "pulse", "native"))
    audio.pop("DBUS_SESSION_BUS_ADDRESS", None)
    x = XServer()
    recorder = dash = None
    try:
        subprocess.run(["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--system=false",
                        "--use-pid-file=yes", "--load=module-null-sink sink_name=both",
                        "--load=module-remap-sink sink_name=cue_half master=both channels=1 "
                        "master_channel_map=front-left channel_map=mono",
                        "--load=module-remap-sink sink_name=paplay_half master=both channels=1 "
                        "master_channel_map=front-right channel_map=mono",
                        "--load=module-native-protocol-unix"], env=audio, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: subprocess.run(["pactl", "info"], env=audio, stdout=subprocess.DEVNULL).returncode == 0, 10)

        root = os.path.join(base, "root")
        shutil.copytree(demo, root)
        subprocess.run([make_cues, root], check=True)
        # The touch-to-sound time of the original single touch: a hold would add its own second.
        ini = os.path.join(root, "VARNOK.ini")
        with open(ini, "rb") as f:
            settings = f.read()
        with open(ini, "wb") as f:
            f.write(settings.replace(b"hold_ms=1000", b"hold_ms=0", 1))
        click = os.path.join(root, "scroll.wav")  # the same kind of file for paplay

        recording = os.path.join(base, "recording.wav")
        recorder = subprocess.Popen(["parecord", "--device=both.monitor", "--latency-msec=10", "--file-format=wav",
                                     "--format=s16le", "--channels=2", recording], env=audio)
        assert wait_for(lambda: os.path.exists(recording) and os.path.getsize(recording) > 4096, 10)

        env = dict(x_env(x.display), VARNOK_ROOT=root, LC_NUMERIC="C.UTF-8", PULSE_SINK="cue_half",
                   PULSE_SERVER=audio["PULSE_SERVER"], HOME=base, XDG_CONFIG_HOME=audio["XDG_CONFIG_HOME"])
        dash = subprocess.Popen([varnok], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = find_window(env, "Varnok115")
        assert window, "no dashboard window"
        wx, wy, _, _ = window_origin(env, window)
        point_at(env, wx + 48, wy + 544)
        time.sleep(2)  # the welcome cue sounds out

        for _ in range(rounds):
            toucher = subprocess.Popen(["xdotool", "click", "1"], env=env)
            player = subprocess.Popen(["paplay", "--device=paplay_half", click], env=audio)
            toucher.wait()
            player.wait()
            time.sleep(1.0)
        time.sleep(0.5)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(10)
        recorder = None

        with open(recording, "rb") as f:
            data = f.read()
        fmt = data.find(b"fmt ")
        channels, rate = struct.unpack_from("<HI", data, fmt + 10)
        at = data.find(b"data") + 8
        count = (len(data) - at) // 2
        samples = struct.unpack_from("<%dh" % count, data, at)
        cue = onsets(samples, channels, 0, rate)[1:]  # the first is the welcome cue
        ref = onsets(samples, channels, 1, rate)
        pairs = []
        for r in ref:
            near = [c for c in cue if abs(c - r) < 0.4]
            if near:
                pairs.append((near[0] - r) * 1000)
        print(f"rounds: {rounds}; cues heard {len(cue)}, paplay heard {len(ref)}, paired {len(pairs)}")
        if pairs:
            print(f"cue onset minus paplay onset: median {statistics.median(pairs):+.1f} ms, "
                  f"worst {max(pairs):+.1f} ms, best {min(pairs):+.1f} ms")
    finally:
        if recorder:
            recorder.kill()
        if dash:
            dash.kill()
            dash.wait()
        pid_file = os.path.join(runtime, "pulse", "pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        x.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
