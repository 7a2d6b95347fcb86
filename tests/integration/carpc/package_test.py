#!/usr/bin/python3
"""The Debian package as an integrator gets it: built by CPack from the build folder, checked by
lintian, installed into a scratch root over an empty dpkg database (nothing on the machine
changes), and its installed files, their hardening, modes, fields, udev rule and systemd units looked at.

Usage: package_test.py BUILD_DIR HAS_VARNOKCTL(0|1)
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build/release"
HAS_CTL = len(sys.argv) > 2 and sys.argv[2] == "1"

# Installed path -> (mode, what its first bytes are); None: any content.
FILES = {
    "/usr/bin/varnok": (0o755, b"\x7fELF"),
    "/usr/share/varnok/drive-root/VARNOK.ini": (0o644, b";"),
    "/usr/share/varnok/drive-root/Welcome.wav": (0o644, b"RIFF"),
    "/usr/share/varnok/drive-root/scroll.wav": (0o644, b"RIFF"),
    "/usr/share/varnok/drive-root/Key 1.wav": (0o644, b"RIFF"),
    "/usr/share/varnok/drive-root/NIGHTTONE.exe": (0o755, b"#!"),
    "/usr/share/varnok/drive-root/DAYTONE.exe": (0o755, b"#!"),
    "/usr/share/varnok/tools/backlight-night": (0o755, b"#!"),
    "/usr/share/varnok/tools/backlight-day": (0o755, b"#!"),
    "/usr/lib/systemd/system/varnok-session@.service": (0o644, None),
    "/usr/lib/systemd/system/varnok-sessions.target": (0o644, None),
    "/usr/lib/systemd/system/session-.scope.d/varnok.conf": (0o644, None),
    "/usr/lib/systemd/user/varnok.service": (0o644, None),
    "/usr/libexec/varnok/session": (0o755, b"#!/bin/sh"),
    "/usr/libexec/varnok/xsession": (0o755, b"#!/bin/sh"),
    "/etc/security/limits.d/varnok.conf": (0o644, b"#"),
    "/usr/lib/sysusers.d/varnok.conf": (0o644, b"#"),
    "/usr/lib/udev/rules.d/60-varnok-serial.rules": (0o644, None),
    "/usr/share/man/man1/varnok.1.gz": (0o644, b"\x1f\x8b"),
    "/usr/share/doc/varnok/copyright": (0o644, b"Format: "),
    "/usr/share/doc/varnok/changelog.gz": (0o644, b"\x1f\x8b"),
}
if HAS_CTL:
    FILES["/usr/bin/varnokctl"] = (0o755, b"\x7fELF")
    FILES["/usr/share/man/man1/varnokctl.1.gz"] = (0o644, b"\x1f\x8b")
    FILES["/usr/share/bash-completion/completions/varnokctl"] = (0o644, b"# bash completion")


# lintian's tags for Debian's hardening flags missing from a program (info level, shown with -I).
HARDENING_TAGS = ("hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-pie",
                  "hardening-no-relro")


def show(title, text):
    """What the test saw, for the log of the test command (ctest --output-on-failure / -V)."""
    sys.stderr.write("\n== %s\n%s" % (title, text if text.endswith("\n") or not text else text + "\n"))


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="varnok-package-")
        out = os.path.join(cls.tmp, "out")
        made = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("expected one package, found %s" % debs)
        cls.deb = os.path.join(out, debs[0])
        # A scratch root with an empty dpkg database: the install touches nothing outside it.
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(os.path.join(cls.root, "var/lib/dpkg/info"))
        os.makedirs(os.path.join(cls.root, "var/lib/dpkg/updates"))
        open(os.path.join(cls.root, "var/lib/dpkg/status"), "w").close()
        # The maintainer script runs outside the scratch root, told where it is by $DPKG_ROOT.
        cls.install = run("dpkg", "--root=" + cls.root, "--force-not-root", "--force-depends",
                          "--force-script-chrootless", "--log=/dev/null", "-i", cls.deb)
        # One lintian run (the slowest step) for all its checks, info tags shown too.
        cls.lintian = run("lintian", "-I", "--fail-on", "error,warning", cls.deb)
        show("lintian -I --fail-on error,warning %s: exit %d" % (os.path.basename(cls.deb), cls.lintian.returncode),
             cls.lintian.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_file_name_and_lintian(self):
        version = self.field("Version")
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "varnok_%s_%s.deb" % (version, arch))
        checked = self.lintian
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotRegex(checked.stdout, r"(?m)^[EW]: ", checked.stdout)

    def test_programs_are_hardened(self):
        # Debian's hardening flags, as lintian sees them at info level and as hardening-check
        # (devscripts) reads each program: fortified libc calls, stack protector, read-only
        # relocations bound at start, position-independent executable.
        found = [line for line in self.lintian.stdout.splitlines() if any(tag in line for tag in HARDENING_TAGS)]
        self.assertEqual(found, [])
        programs = [p for p in FILES if p.startswith("/usr/bin/")]
        if not shutil.which("hardening-check"):
            self.skipTest("hardening-check (devscripts) is not installed")
        for path in programs:
            with self.subTest(path=path):
                report = run("hardening-check", self.installed(path)).stdout
                show("hardening-check %s" % path, report)
                found = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:] if ": " in line)
                for check in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                              "Read-only relocations", "Immediate binding"):
                    self.assertRegex(found.get(check, "missing"), r"^yes", check)

    def test_fields(self):
        self.assertEqual(self.field("Package"), "varnok")
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        # The fonts and the audio library (loaded at run time) by name; the rest found by
        # dpkg-shlibdeps in the binary.
        for needed in ("fonts-dseg", "fonts-liberation2", "libc6", "libstdc++6", "libqt6core6",
                       "libqt6widgets6", "libpulse0", "libsystemd0"):
            self.assertIn(needed, depends)
        self.assertRegex(self.field("Depends"), r"libqt6widgets6 \(>= [0-9.]+\)")
        recommends = self.field("Recommends").split(", ")
        for wanted in ("xinit", "xserver-xorg-core", "xserver-xorg-input-libinput", "x11-xserver-utils",
                       "pulseaudio | pipewire-pulse", "brightness-udev", "unclutter"):
            self.assertIn(wanted, recommends)

    def test_scratch_root_install_files_and_modes(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        status = run("dpkg", "--root=" + self.root, "-s", "varnok").stdout
        self.assertIn("Status: install ok installed", status)
        listing = run("dpkg", "--root=" + self.root, "-L", "varnok").stdout
        show("dpkg --root=R -L varnok (scratch root)", listing)
        listed = set(listing.splitlines())
        for path, (mode, head) in FILES.items():
            with self.subTest(path=path):
                self.assertIn(path, listed)
                info = os.lstat(self.installed(path))
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual(oct(stat.S_IMODE(info.st_mode)), oct(mode))
                if head:
                    with open(self.installed(path), "rb") as f:
                        self.assertEqual(f.read(len(head)), head)
        # Nothing is enabled: no unit links; under /etc only the real-time grant, for a group
        # nobody is in until the integrator adds the driver.
        self.assertEqual([p for p in listed if p.startswith("/etc") and not os.path.isdir(self.installed(p))],
                         ["/etc/security/limits.d/varnok.conf"])

    def test_real_time_grant_for_group_varnok(self):
        # pam_limits gives members of the group the limit the monitor thread's priority needs (10)
        # and the user unit's LimitRTPRIO= asks for; the group exists once the package is configured.
        with open(self.installed("/etc/security/limits.d/varnok.conf")) as f:
            grants = [l.split() for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertEqual(grants, [["@varnok", "-", "rtprio", "20"]])
        self.assertEqual(run("dpkg-deb", "-I", self.deb, "conffiles").stdout.split(),
                         ["/etc/security/limits.d/varnok.conf"])
        with open(self.installed("/etc/group")) as f:
            groups = {l.split(":")[0]: l.split(":") for l in f.read().splitlines()}
        self.assertIn("varnok", groups, "postinst made no group: " + self.install.stdout + self.install.stderr)
        self.assertLess(int(groups["varnok"][2]), 1000, "a system group")

    def test_compressed_docs_carry_no_name_or_time(self):
        # gzip -9n: header flags without FNAME (0x08), MTIME 0; and they read back.
        for path in ("/usr/share/doc/varnok/changelog.gz", "/usr/share/man/man1/varnok.1.gz"):
            with self.subTest(path=path):
                with open(self.installed(path), "rb") as f:
                    header = f.read(10)
                self.assertEqual(header[3] & 0x08, 0)
                self.assertEqual(header[4:8], b"\0\0\0\0")
        with gzip.open(self.installed("/usr/share/doc/varnok/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("varnok (%s) " % self.field("Version")))

    def man_page(self, name):
        with gzip.open(self.installed("/usr/share/man/man1/%s.1.gz" % name), "rb") as f:
            return f.read()

    def rendered(self, name):
        """The page as plain text on a wide terminal, hyphens and minus signs as typed."""
        text = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=250n"], input=self.man_page(name),
                              capture_output=True, timeout=60, check=True).stdout.decode()
        return text.replace("\u2010", "-").replace("\u2212", "-")

    def test_man_pages_render_without_warnings(self):
        # groff's own warnings (all of them), and man-db's as lintian runs it.
        for name in ("varnok", "varnokctl") if HAS_CTL else ("varnok",):
            with self.subTest(page=name):
                groff = subprocess.run(["groff", "-man", "-ww", "-z"], input=self.man_page(name),
                                       capture_output=True, timeout=60)
                self.assertEqual((groff.returncode, groff.stderr.decode()), (0, ""))
                path = self.installed("/usr/share/man/man1/%s.1.gz" % name)
                man = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path,
                          env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((man.returncode, man.stderr), (0, ""))

    def test_service_tool_page_covers_every_command_and_option(self):
        if not HAS_CTL:
            self.skipTest("built without varnokctl")
        page = self.rendered("varnokctl")
        show("varnokctl(1) rendered", page)
        headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", page)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT", "FILES",
                        "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
            with self.subTest(heading=heading):
                self.assertIn(heading, headings)
        # Each form of each command, as its --help writes it, is one heading line of the page (a
        # tag that breaks over two lines is not), and every option its --help lists is explained.
        tags = {" ".join(line.split()) for line in page.splitlines() if line.startswith("       ")
                and not line.startswith("        ")}
        tool = self.installed("/usr/bin/varnokctl")
        commands = re.findall(r"(?m)^  ([a-z-]+) ", run(tool, "--help").stdout)
        self.assertEqual(len(set(commands)), 9, commands)
        for command in sorted(set(commands)):
            with self.subTest(command=command):
                help_text = run(tool, command, "--help").stdout
                forms = [" ".join(re.sub(r"^(usage:)? *varnokctl ", "", l).split()) for l in help_text.splitlines()
                         if re.match(r"^(usage:| ) +varnokctl ", l)]
                self.assertTrue(forms, help_text)
                for form in forms:
                    self.assertIn(form, tags)
                for option in re.findall(r"(?m)^  (?:-\w, )?(--[a-z-]+)", help_text):
                    self.assertTrue(option in page, "%s is not in the page" % option)
        for exit_status in ("0", "1", "2"):
            with self.subTest(exit_status=exit_status):
                self.assertTrue(re.search(r"(?m)^ +%s +\S" % exit_status, page.split("EXIT STATUS")[-1]),
                                "exit status %s is not explained" % exit_status)

    def test_drive_root_template(self):
        with open(self.installed("/usr/share/varnok/drive-root/VARNOK.ini"), "rb") as f:
            lines = f.read().decode("ascii").splitlines()
        for line in ("[const]", "port=", "park_save=60", "term_save=1", "[data]", "dist=0"):
            self.assertIn(line, lines)

    def test_udev_rule(self):
        with open(self.installed("/usr/lib/udev/rules.d/60-varnok-serial.rules")) as f:
            rules = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertIn('ACTION=="add", SUBSYSTEM=="usb-serial", DRIVER=="ftdi_sio", ATTR{latency_timer}="1"', rules)
        self.assertIn('ACTION=="add|change", SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", '
                      'ENV{ID_MM_DEVICE_IGNORE}="1"', rules)

    def test_units_verify_clean(self):
        units = [self.installed("/usr/lib/systemd/system/varnok-session@.service"),
                 self.installed("/usr/lib/systemd/system/varnok-sessions.target"),
                 self.installed("/usr/lib/systemd/user/varnok.service")]
        # The units name programs in /usr/bin and /usr/libexec which only the scratch root has: a
        # private mount namespace lays the scratch root's folders over the machine's while they are
        # checked. (The user unit is checked in system mode: a user manager is not needed for the file.)
        env = dict(os.environ, MANPATH=self.installed("/usr/share/man"))
        os.makedirs("/usr/libexec", exist_ok=True)
        overlays = ["lowerdir=%s:%s" % (self.installed(d), d) for d in ("/usr/bin", "/usr/libexec")]
        checked = run("unshare", "--map-root-user", "--mount", "sh", "-c",
                      'mount -t overlay overlay -o "$0" /usr/bin && mount -t overlay overlay -o "$1" /usr/libexec'
                      ' && shift && exec systemd-analyze verify "$@"',
                      *overlays, *units, env=env)
        show("systemd-analyze verify (both units): exit %d" % checked.returncode, checked.stdout + checked.stderr)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

    def test_units_say_what_the_kiosk_needs(self):
        def keys(path):
            with open(self.installed(path)) as f:
                return dict(l.split("=", 1) for l in f.read().splitlines() if re.match(r"^[A-Za-z]+=", l))
        user = keys("/usr/lib/systemd/user/varnok.service")
        for key, value in (("Type", "notify"), ("Restart", "on-failure"), ("RestartSec", "2"),
                           ("ExecStart", "/usr/bin/varnok"), ("StandardError", "journal")):
            self.assertEqual(user.get(key), value, key)
        for key in ("WatchdogSec", "LimitRTPRIO", "StartLimitBurst", "StartLimitIntervalSec"):
            self.assertIn(key, user)
        session = keys("/usr/lib/systemd/system/varnok-session@.service")
        self.assertEqual(session.get("User"), "%i")
        self.assertEqual(session.get("PAMName"), "login")
        self.assertTrue(session.get("ExecStart", "").startswith("/usr/libexec/varnok/session :0 vt7 "))
        # A power-off stops the kiosk session before the login scope that holds its X server.
        with open(self.installed("/usr/lib/systemd/system/varnok-session@.service")) as f:
            ordering = [l for l in f.read().splitlines() if re.match(r"^(Wants|After)=varnok-sessions\.target$", l)]
        self.assertEqual(len(ordering), 2, "session unit: Wants= and After=varnok-sessions.target")
        self.assertIn("Before=varnok-sessions.target",
                      open(self.installed("/usr/lib/systemd/system/session-.scope.d/varnok.conf")).read().splitlines())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
