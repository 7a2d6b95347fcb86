#!/usr/bin/env bash
# Builds the dashboard and starts it on the bundled demo drive root (simulated vehicle).
# The demo drive root is made in build/demo-root by the service tool (varnokctl init-root): the
# numbers of its settings are written in the decimal separator of the locale this runs under, as a
# driver's root would be, and a root already there keeps its totals (they are only rewritten in this
# locale's separator). The totals the dashboard saves there never touch the repository; delete that
# folder to start from zero again.
#
# With a display the window appears there. Without one (a server, a container) the dashboard runs
# on a virtual X server of its own, and a screenshot of it is written every few seconds to the file
# printed below. With arguments, the service tool runs them on the demo root instead
# (e.g. "run-demo.sh watch" for the live figures on the terminal, "run-demo.sh status").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Only the packages the demo builds and runs (the test command installs the rest), and the virtual
# screen's when there is no display for the window.
sets=(demo)
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  sets+=(screen)
fi
"$root/scripts/install-deps.sh" "${sets[@]}"
# Only what the demo runs: the dashboard and the service tool. The test command builds the rest
# (the tests) into the same folder.
echo "Building the dashboard (Release)..."
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release --target varnok varnokctl >/dev/null

demo_root=$root/build/demo-root
varnokctl=$root/build/release/varnokctl
"$varnokctl" init-root "$demo_root" --from "$root/demo" >/dev/null
# The cue sounds are made here rather than kept in the repository.
if [ ! -f "$demo_root/Welcome.wav" ] || [ ! -f "$demo_root/scroll.wav" ] || [ ! -f "$demo_root/Key 1.wav" ]; then
  "$root/scripts/make-demo-cues.sh" "$demo_root"
fi

export VARNOK_ROOT=$demo_root
echo "Drive root: $VARNOK_ROOT"

if [ $# -gt 0 ]; then
  exec "$varnokctl" "$@"
fi
varnok=$root/build/release/varnok
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$varnok"
fi

# No display: a virtual screen, the dashboard's design size or a panel's (VARNOK_DEMO_SCREEN=800x480
# for the common 7-inch one), and screenshots of it.
screen_size=${VARNOK_DEMO_SCREEN:-792x576}
if ! [[ $screen_size =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]]; then
  echo "VARNOK_DEMO_SCREEN must be WIDTHxHEIGHT in pixels, e.g. 800x480 (got '$screen_size')" >&2
  exit 2
fi
shot=$root/build/demo-screenshot.png
display_file=$(mktemp)
# -noreset: the server must not reset (and refuse connections) when its last client leaves.
Xvfb -displayfd 3 -noreset -screen 0 "${screen_size}x24" -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  kill "${shooter:-}" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$display_file")
echo "No display found: running on a virtual $screen_size screen ($DISPLAY)."
echo "Screenshot of the dashboard, renewed every 3 seconds: $shot"
echo "Ctrl+C ends the dashboard; the demo saves the totals then (term_save=1), as the exit picture does."
(
  while sleep 3; do
    import -window root "$shot.part.png" 2>/dev/null && mv -f "$shot.part.png" "$shot"
  done
) &
shooter=$!
status=0
"$varnok" || status=$?
exit "$status"
