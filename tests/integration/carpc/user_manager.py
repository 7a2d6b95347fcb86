"""A real user service manager (`systemd --user`) for the tests of the dashboard's unit.

systemd runs as a user manager only on a system booted with it (it looks for /run/systemd/system).
A test program that calls `run_in_private_namespace(__file__)` first is run again in a mount
namespace of its own, where an empty /run/systemd/system exists; nothing outside it changes.
There it starts UserManager(), which keeps its units and sockets in a runtime folder of its own.
Needs root (for the namespace); otherwise the program says why and exits with 77, which the test
command reports as skipped.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

MARK = "VARNOK_USER_MANAGER_NAMESPACE"
SYSTEMD = next((p for p in ("/usr/lib/systemd/systemd", "/lib/systemd/systemd") if os.path.exists(p)), None)


def run_in_private_namespace(script):
    """Returns in the namespace; outside it, runs `script` there and exits with its status."""
    if os.environ.get(MARK):
        return
    if os.geteuid() != 0 or not SYSTEMD:
        print("skipped: a user service manager needs root (a mount namespace) and systemd")
        sys.exit(77)
    prepare = ('target=/run; [ -d /run/systemd ] && target=/run/systemd; '
               'mount -t tmpfs tmpfs "$target" && mkdir -p /run/systemd/system && exec "$@"')
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", prepare, "sh",
               sys.executable, "-W", "ignore", os.path.abspath(script)] + sys.argv[1:]
    sys.exit(subprocess.run(command, env=dict(os.environ, **{MARK: "1"})).returncode)


class UserManager:
    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="varnok-user-manager-")
        os.chmod(self.runtime, 0o700)
        self.units = os.path.join(self.runtime, "systemd", "user")
        os.makedirs(self.units)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        # A car PC's manager has no toolkit platform set; the test command sets offscreen for the widget tests.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", "NOTIFY_SOCKET", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        self.log = open(os.path.join(self.runtime, "manager.log"), "w+")
        self.proc = subprocess.Popen([SYSTEMD, "--user", "--log-target=console", "--log-level=info"],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while self.systemctl("is-system-running").stdout.strip() not in ("running", "degraded"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the user manager did not come up:\n" + self.output())
            time.sleep(0.2)

    def systemctl(self, *args, timeout=120):
        return subprocess.run(["systemctl", "--user", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def show(self, unit, prop):
        return self.systemctl("show", "-p", prop, "--value", unit).stdout.strip()

    def install(self, name, text):
        path = os.path.join(self.units, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        self.systemctl("daemon-reload")

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)
