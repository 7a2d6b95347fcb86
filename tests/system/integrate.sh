#!/bin/sh
# integrate.sh DEB: run inside the car PC's root (as root, in a chroot), after the base system.
# The README's "On a car PC", step by step as an integrator types it, for the account `driver`;
# only the editor is replaced by the edit an integrator would make, and the service is enabled
# without --now since nothing runs in a chroot.
set -eux
deb=$1
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

# The driver's account exists before the README starts.
useradd --create-home --shell /bin/bash driver

cd "$(dirname "$deb")"
# sudo apt install ./varnok_0.1_amd64.deb
sudo apt-get install -y "./$(basename "$deb")"
# sudo usermod -aG dialout,audio,video driver
sudo usermod -aG dialout,audio,video driver
# sudo -iu driver varnokctl init-root
sudo -iu driver varnokctl init-root
# sudo -iu driver editor .local/share/varnok/VARNOK.ini: the simulated car, both unattended saves,
# and a park save soon enough for the test.
sudo -iu driver sed -i -e 's/^port=.*/port=sim/' -e 's/^park_save=.*/park_save=10/' \
  -e 's/^term_save=.*/term_save=1/' .local/share/varnok/VARNOK.ini
sudo -iu driver cat .local/share/varnok/VARNOK.ini
# sudo systemctl enable --now varnok-session@driver.service
sudo systemctl enable varnok-session@driver.service
# Real-time priority: sudo systemctl edit user@$(id -u driver).service with [Service] and
# LimitRTPRIO=20 (what `systemctl edit` writes).
mkdir -p "/etc/systemd/system/user@$(id -u driver).service.d"
printf '[Service]\nLimitRTPRIO=20\n' >"/etc/systemd/system/user@$(id -u driver).service.d/override.conf"
