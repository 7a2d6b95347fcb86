#!/bin/sh
# integrate.sh DEB: run inside the car PC's root (as root, in a chroot), after the base system.
# The README's "On a car PC", step by step as an integrator types it, for the account `driver`;
# only the editor is replaced by the edit an integrator would make.
set -eux
deb=$1
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

# The driver's account exists before the README starts.
useradd --create-home --shell /bin/bash driver

cd "$(dirname "$deb")"
# sudo apt install ./varnok_0.1_amd64.deb
sudo apt-get install -y "./$(basename "$deb")"
# sudo usermod -aG dialout,audio,video,varnok driver
sudo usermod -aG dialout,audio,video,varnok driver
# sudo -iu driver varnokctl init-root
sudo -iu driver varnokctl init-root
# ls -l /dev/serial/by-id/: no adapter yet (the test plugs one in later); the simulated car.
# sudo -iu driver editor .local/share/varnok/VARNOK.ini: the simulated car, both unattended saves,
# and a park save soon enough for the test.
sudo -iu driver sed -i -e 's/^port=.*/port=sim/' -e 's/^park_save=.*/park_save=10/' \
  -e 's/^term_save=.*/term_save=1/' .local/share/varnok/VARNOK.ini
sudo -iu driver cat .local/share/varnok/VARNOK.ini
# sudo systemctl enable varnok-session@driver.service
sudo systemctl enable varnok-session@driver.service
# sudo reboot: the test's first boot.
