"""The car PC under QEMU: the machine's monitor (QMP) and the guest agent, both JSON over unix
sockets, and the QEMU process itself."""

import base64
import json
import os
import socket
import subprocess
import time


class Timeout(Exception):
    pass


def poll(what, bound, step, probe):
    """probe() until it returns something true, for at most `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"{what}: not within {bound} s")
        time.sleep(step)


class JsonChannel:
    def __init__(self, path, bound=30):
        self.sock = poll(f"socket {path}", bound, 0.2, lambda: self._connect(path))
        self.buffer = b""

    @staticmethod
    def _connect(path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            return None

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def receive(self, bound):
        """One JSON message, or Timeout; EOFError when the other side has gone."""
        deadline = time.monotonic() + bound
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("no answer")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Timeout("no answer") from None
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        line = line.strip().lstrip(b"\xff")
        return json.loads(line) if line else self.receive(bound)

    def close(self):
        self.sock.close()


class Monitor(JsonChannel):
    """QMP: screendumps, the power button, the power cord, USB hot-plug."""

    def __init__(self, path):
        super().__init__(path)
        self.receive(30)  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, bound=60, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.send(message)
        while True:
            reply = self.receive(bound)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error'].get('desc')}")
            # An event: not what was asked.


class GuestAgent:
    """Commands as root in the guest (qemu-guest-agent on a virtio-serial port)."""

    def __init__(self, path):
        self.path = path
        self.channel = None

    def _sync(self, bound):
        # The agent answers a sync with its own id; anything older in the pipe is dropped first.
        if self.channel is None:
            self.channel = JsonChannel(self.path)
        token = int(time.monotonic() * 1000) % 2**31
        self.channel.send({"execute": "guest-sync-delimited", "arguments": {"id": token}})
        while True:
            reply = self.channel.receive(bound)
            if reply.get("return") == token:
                return True

    def ping(self, bound=5):
        try:
            return self._sync(bound)
        except (Timeout, OSError, EOFError, ValueError):
            if self.channel:
                self.channel.close()
            self.channel = None
            return False

    def call(self, name, bound=60, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.channel.send(message)
        reply = self.channel.receive(bound)
        if "error" in reply:
            raise RuntimeError(f"guest agent {name}: {reply['error'].get('desc')}")
        return reply["return"]

    def run(self, command, bound=120, as_user=None):
        """A shell command in the guest: (exit status, stdout, stderr)."""
        argv = ["/bin/sh", "-c", command]
        if as_user:
            # The user's own service manager and environment, as a login would have them.
            argv = ["/usr/sbin/runuser", "-u", as_user, "--", "/bin/sh", "-c",
                    'export XDG_RUNTIME_DIR=/run/user/$(id -u); ' + command]
        pid = self.call("guest-exec", path=argv[0], arg=argv[1:], **{"capture-output": True})["pid"]
        deadline = time.monotonic() + bound
        while True:
            status = self.call("guest-exec-status", pid=pid)
            if status.get("exited"):
                out = base64.b64decode(status.get("out-data", "")).decode(errors="replace")
                err = base64.b64decode(status.get("err-data", "")).decode(errors="replace")
                code = status.get("exitcode", -status.get("signal", 0) or -1)
                return code, out, err
            if time.monotonic() >= deadline:
                raise Timeout(f"guest command not done within {bound} s: {command}")
            time.sleep(0.2)

    def out(self, command, bound=120, as_user=None):
        return self.run(command, bound, as_user)[1].strip()


def use_kvm():
    """Real KVM when it is there and not the paravirtual kind that boots no stock kernel."""
    try:
        with open("/proc/modules") as f:
            if any(line.startswith("kvm_pvm ") for line in f):
                return False
    except OSError:
        pass
    return os.access("/dev/kvm", os.R_OK | os.W_OK)


class Qemu:
    def __init__(self, folder, disk, kernel, initrd, name, screen=None, tablet=False, extra=()):
        """screen: (width, height) of the display's preferred mode (its EDID), else QEMU's own
        (1280 x 800); tablet: a USB tablet, absolute coordinates, as a touch screen reports them;
        extra: further QEMU options (the emulated adapter's restricted network)."""
        self.folder = folder
        self.qmp_path = os.path.join(folder, f"{name}.qmp")
        self.qga_path = os.path.join(folder, f"{name}.qga")
        for p in (self.qmp_path, self.qga_path):
            if os.path.exists(p):
                os.unlink(p)
        accel = "kvm" if use_kvm() else "tcg,thread=multi"
        self.accel = accel
        argv = [
            "qemu-system-x86_64", "-name", "carpc", "-accel", accel,
            "-cpu", "host" if accel == "kvm" else "max", "-smp", "2", "-m", "2048",
            "-kernel", kernel, "-initrd", initrd,
            # Dirty data stays in memory for ten minutes (see build-image.sh): a save that is not
            # synced is lost to the power cord.
            "-append", "root=/dev/vda rw rootflags=commit=600,noauto_da_alloc console=ttyS0",
            "-drive", f"file={disk},format=raw,if=virtio,cache=writeback",
            "-nic", "none", *(["-vga", "std"] if not screen else
                              ["-vga", "none", "-device", f"VGA,edid=on,xres={screen[0]},yres={screen[1]}"]),
            "-display", "none",
            "-serial", f"file:{os.path.join(folder, name + '-console.log')}",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-device", "virtio-serial",
            "-chardev", f"socket,path={self.qga_path},server=on,wait=off,id=qga",
            "-device", "virtserialport,chardev=qga,name=org.qemu.guest_agent.0",
            "-device", "qemu-xhci,id=xhci",
            *(["-device", "usb-tablet,id=tablet,bus=xhci.0"] if tablet else []),
            *extra,
        ]
        self.log = open(os.path.join(folder, f"{name}-qemu.log"), "w")
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.monitor = Monitor(self.qmp_path)
        self.agent = GuestAgent(self.qga_path)

    def wait_exit(self, bound):
        try:
            return self.process.wait(bound)
        except subprocess.TimeoutExpired:
            raise Timeout(f"QEMU still running after {bound} s") from None

    def running(self):
        return self.process.poll() is None

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()
