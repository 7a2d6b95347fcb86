#!/usr/bin/python3
"""scripts/install-deps.sh and the demo's start as a user who is not root meets them, on a machine
where some packages are missing. dpkg-query and id are stand-ins on PATH (a package is installed
unless $MISSING names it; the user is uid 1000), so nothing is ever installed; run-demo.sh runs from
a copy of the scripts whose build, cue maker and programs are stand-ins that say they ran.

Usage: install_deps_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1])

STUBS = {
    "dpkg-query": '#!/bin/sh\nfor p; do :; done\ncase " $MISSING " in *" $p "*) exit 1 ;; esac\n'
                  'printf "install ok installed"\n',
    "id": "#!/bin/sh\necho 1000\n",
    "apt-get": "#!/bin/sh\necho apt-get must not run >&2\nexit 99\n",
}
# The tool chain of the tests alone: the system test's, the package checks', the fuzzers', the
# accessibility and audio tests'.
TEST_TOOLS = ["qemu-system-x86", "mmdebstrap", "lintian", "devscripts", "clang", "libclang-rt-14-dev", "xdotool",
              "python3-pyatspi", "pulseaudio", "libgmock-dev", "libbenchmark-dev"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Dependencies(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="install-deps-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name, text in STUBS.items():
            write(os.path.join(self.dir, "bin", name), text)
        # A copy of the scripts the demo runs, with stand-ins for what would build and start programs.
        self.tree = os.path.join(self.dir, "tree")
        for name in ("install-deps.sh", "run-demo.sh"):
            write(os.path.join(self.tree, "scripts", name), open(os.path.join(SOURCE, "scripts", name)).read())
        write(os.path.join(self.tree, "scripts", "build.sh"), '#!/bin/sh\necho "$*" > "$(dirname "$0")/../built"\n')
        write(os.path.join(self.tree, "scripts", "make-demo-cues.sh"), "#!/bin/sh\n")
        for program in ("varnok", "varnokctl"):
            write(os.path.join(self.tree, "build", "release", program), '#!/bin/sh\necho "%s ran: $*"\n' % program)

    def run_script(self, script, *args, missing=(), display=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["PATH"] = os.path.join(self.dir, "bin") + ":" + env["PATH"]
        env["MISSING"] = " ".join(missing)
        if display:
            env["DISPLAY"] = display
        return subprocess.run([os.path.join(self.tree, "scripts", script), *args], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_each_set_asks_only_for_its_own_missing_packages(self):
        # (sets, missing, exit status, named in the message)
        cases = [
            (["demo"], TEST_TOOLS, 0, []),
            (["demo", "screen"], TEST_TOOLS, 0, []),
            (["test"], TEST_TOOLS, 1, TEST_TOOLS),
            ([], TEST_TOOLS, 1, TEST_TOOLS),
            (["demo"], ["qt6-base-dev", "xvfb"], 1, ["qt6-base-dev"]),
            (["demo", "screen"], ["qt6-base-dev", "xvfb"], 1, ["qt6-base-dev", "xvfb"]),
            (["test"], ["fonts-dseg"], 1, ["fonts-dseg"]),
        ]
        for sets, missing, status, named in cases:
            with self.subTest(sets=sets, missing=missing):
                result = self.run_script("install-deps.sh", *sets, missing=missing)
                self.assertEqual(result.returncode, status, result.stderr)
                asked = result.stderr.partition("sudo apt-get install -y ")[2].split()
                self.assertEqual(sorted(asked), sorted(named), result.stderr)
        self.assertEqual(self.run_script("install-deps.sh", "everything").returncode, 2)

    def test_the_demo_starts_with_the_demos_packages_alone(self):
        result = self.run_script("run-demo.sh", "status", missing=TEST_TOOLS + ["xvfb", "imagemagick"])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.tree, "built")) as f:
            self.assertTrue(f.read().startswith("release "), "the build ran")
        self.assertIn("varnokctl ran: status", result.stdout)
        # The window on a display needs no virtual screen; without one the demo asks for it.
        result = self.run_script("run-demo.sh", missing=TEST_TOOLS + ["xvfb"], display=":5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("varnok ran: ", result.stdout)
        result = self.run_script("run-demo.sh", missing=TEST_TOOLS + ["xvfb"])
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stderr.partition("sudo apt-get install -y ")[2].split(), ["xvfb"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
