#!/usr/bin/env bash
# install-deps.sh [SET...]: installs the Debian 12 packages the sets named need, and only those
# that are missing. As root it uses apt-get; otherwise it prints the command to run and fails.
#
#   demo    what ./scripts/run-demo.sh builds and runs: the compiler and build tools, the toolkit,
#           the audio client's and libsystemd's headers, GoogleTest (the build folder is the test
#           command's too, whose configuration wants it), the dashboard's fonts, and sox for the
#           demo's cue sounds
#   screen  the demo without a display: a virtual X server, and ImageMagick for its screenshots
#   test    what ./scripts/test.sh needs: the demo's and the screen's, and every tool the tests,
#           the sanitizer and fuzzing builds, the package and the system test in QEMU use
#
# Without a set: test, everything.
set -euo pipefail

demo=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libpulse-dev libsystemd-dev
  libgtest-dev
  fonts-dseg fonts-liberation2
  sox
)
screen=(xvfb imagemagick)
test=(
  "${demo[@]}" "${screen[@]}"
  libgmock-dev libbenchmark-dev
  xdotool dbus-daemon at-spi2-core python3 python3-pyatspi
  clang libclang-rt-14-dev
  time
  acl
  pulseaudio pulseaudio-utils
  lintian devscripts dpkg-dev systemd xinit x11-xserver-utils x11-utils
  bash-completion
  qemu-system-x86 mmdebstrap e2fsprogs util-linux
)

[ $# -gt 0 ] || set -- test
packages=()
for set in "$@"; do
  case $set in
    demo) packages+=("${demo[@]}") ;;
    screen) packages+=("${screen[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *)
      echo "usage: $0 [demo|screen|test]..." >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if [[ " ${missing[*]-} " == *" $p "* ]]; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages ($*): ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing ($*): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq -o DPkg::Lock::Timeout=900
apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${missing[@]}" >/dev/null
