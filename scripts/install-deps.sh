#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and only those that are missing.
# As root it uses apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libpulse-dev
  fonts-dseg fonts-liberation2
  xvfb xdotool imagemagick dbus-daemon at-spi2-core python3 python3-pyatspi
  clang libclang-rt-14-dev
  time
  acl
  pulseaudio pulseaudio-utils sox
  libsystemd-dev
  lintian devscripts dpkg-dev systemd xinit x11-xserver-utils x11-utils
  bash-completion
  qemu-system-x86 mmdebstrap e2fsprogs util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq -o DPkg::Lock::Timeout=900
apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${missing[@]}" >/dev/null
