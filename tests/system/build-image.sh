#!/usr/bin/env bash
# build-image.sh DEB OUT CACHE: a Debian 12 car PC on a raw ext4 disk (OUT/disk.img, with the
# kernel and initrd beside it in OUT/), the package installed and set up the way the README's
# "On a car PC" tells an integrator, plus what the system test needs from inside (the guest agent,
# a journal that survives power-off, xwininfo).
#
# The base system (everything but the package) depends only on the package list and the apt
# sources: it is made once with mmdebstrap and kept in CACHE as a tarball, with apt's downloaded
# files beside it, so a later run unpacks it and installs only the package.
set -euo pipefail
deb=$(realpath "$1")
out=$2
cache=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out" "$cache/archives"
out=$(realpath "$out")
cache=$(realpath "$cache")

sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -f "$sources" ] || { echo "build-image: no apt sources file on this machine" >&2; exit 1; }

# A kiosk that boots: systemd as init, udev, logind (libpam-systemd), the kernel, and the sudo the
# README's steps use. The package's own Depends and Recommends come in too, so that installing
# it later needs nothing from the network, as "apt install ./varnok….deb" would fetch it.
packages=(systemd-sysv udev dbus libpam-systemd kmod procps linux-image-amd64 initramfs-tools sudo
          qemu-guest-agent x11-utils)
deps=$(dpkg-deb -f "$deb" Depends Recommends | sed -e 's/^[A-Za-z-]*: //' | tr ',' '\n' |
       sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
for p in $deps; do
  packages+=("$p")
done
# systemd-resolved, networking and the like are not in minbase; ifupdown would wait for a network.
list=$(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')
key=$( { echo "$list"; cat "$sources"; dpkg-query -W -f='${Version}' mmdebstrap; } | sha256sum | cut -c1-16)
base=$cache/base-$key.tar

if [ ! -f "$base" ]; then
  echo "build-image: base system (${#packages[@]} packages asked for) -> $base"
  started=$(date +%s)
  # apt's downloads are kept across runs: a changed package list downloads only what is new.
  mmdebstrap --variant=minbase --mode=root --format=tar --skip=download/empty \
    --include="$(echo "$list" | tr ' ' ',' | sed 's/,$//')" \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in $cache/archives /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $cache/archives" \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    bookworm "$base.part" "$sources" >"$out/mmdebstrap.log" 2>&1 ||
    { tail -30 "$out/mmdebstrap.log" >&2; exit 1; }
  mv "$base.part" "$base"
  # Older bases are of no use once the list or the sources changed.
  find "$cache" -maxdepth 1 -name 'base-*.tar' ! -name "base-$key.tar" -delete
  echo "build-image: base system made in $(( $(date +%s) - started )) s"
else
  echo "build-image: base system from the cache ($base)"
fi

root=$out/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$base"

# The integrator's steps run in the image as root, in a private mount namespace so that nothing
# stays mounted when they end, whatever happens.
cp "$deb" "$root/root/"
cp "$here/integrate.sh" "$root/root/integrate.sh"
unshare --mount --propagation private sh -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  chroot "$root" /bin/sh /root/integrate.sh "/root/$2"
' sh "$root" "$(basename "$deb")" >"$out/integrate.log" 2>&1 || { tail -40 "$out/integrate.log" >&2; exit 1; }
rm -f "$root/root/integrate.sh" "$root/root/$(basename "$deb")"

# What the test needs that an integrator would not do.
echo carpc >"$root/etc/hostname"
# The disk holds written data in memory as long as it may (commits every ten minutes, no flush
# of a file replaced by a rename, dirty pages kept ten minutes): only what the dashboard syncs
# itself survives the power cord, so the power-cut check sees a missing fsync.
echo '/dev/vda / ext4 rw,errors=remount-ro,commit=600,noauto_da_alloc 0 1' >"$root/etc/fstab"
mkdir -p "$root/etc/sysctl.d"
printf '%s\n' vm.dirty_expire_centisecs=60000 vm.dirty_writeback_centisecs=60000 \
  >"$root/etc/sysctl.d/90-system-test-dirty.conf"
mkdir -p "$root/var/log/journal"

cp -L "$root/vmlinuz" "$out/vmlinuz"
cp -L "$root/initrd.img" "$out/initrd.img"
rm -f "$out/disk.img"
size=$(( $(du -sm "$root" | cut -f1) + 1536 ))
truncate -s "${size}M" "$out/disk.img"
mkfs.ext4 -q -F -L carpc -d "$root" "$out/disk.img"
rm -rf "$root"
echo "build-image: $out/disk.img (${size} MiB)"
