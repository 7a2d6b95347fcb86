#!/bin/sh
# Makes the README's pictures of the three screens: the real dashboard (Release build) on the
# bundled demo (its highway drive) under a virtual X server of the design's 792 x 576, screenshot by
# tests/integration/dashboard/screens.py, then the three side by side at half size.
#
# Writes docs/images/main.png, trips.png, service.png (792 x 576 each) and screens.png (the three
# in a row, 1188 x 288). The figures are whatever the simulated car shows after a few seconds.
#
# Usage: docs/images/make-screens.sh [BUILD_DIR]   (default build/release; under a minute)
# Needs what the Xvfb integration tests need (Xvfb, xdotool, a screenshot tool) and ImageMagick.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$repo/build/release}
out=$repo/docs/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The demo's highway drive, 20 s in (5 s standing, then on its way to 130 km/h), so the pictures
# show a moving car rather than one at the kerb.
cp -R "$repo/demo" "$work/root"
sed -i 's/^port=.*/port=sim:highway/' "$work/root/VARNOK.ini"
SCREENS_SETTLE=20 /usr/bin/python3 "$repo/tests/integration/dashboard/screens.py" "$bin/varnok" "$work/root" "$work" 792x576 >/dev/null
for screen in main trips service; do
  # -strip: no time stamps in the files, so an unchanged picture gives an unchanged file.
  convert "$work/792x576-$screen.png" -strip "$out/$screen.png"
done
convert "$out/main.png" "$out/trips.png" "$out/service.png" +append -resize 50% -strip "$out/screens.png"
ls -l "$out"/*.png
