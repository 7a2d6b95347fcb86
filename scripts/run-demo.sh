#!/usr/bin/env bash
# Builds the dashboard and starts it on the bundled demo drive root (simulated vehicle).
# The demo files are copied into build/demo-root (files already there are kept), so the totals the
# dashboard saves there never touch the repository; delete that folder to start from zero again.
#
# With a display the window appears there. Without one (a server, a container) the dashboard runs
# on a virtual X server of its own, and a screenshot of it is written every few seconds to the file
# printed below. Arguments are passed on (e.g. --console for the live figures on the terminal).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
echo "Building the dashboard (Release)..."
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release >/dev/null

demo_root=$root/build/demo-root
mkdir -p "$demo_root"
cp -a -n "$root/demo/." "$demo_root/"
# The cue sounds are made here rather than kept in the repository.
if [ ! -f "$demo_root/Welcome.wav" ] || [ ! -f "$demo_root/scroll.wav" ] || [ ! -f "$demo_root/Key 1.wav" ]; then
  "$root/scripts/make-demo-cues.sh" "$demo_root"
fi

# The demo settings file writes its numbers with a decimal point.
if [ -n "${LC_ALL:-}" ]; then
  export LANG=$LC_ALL
  unset LC_ALL
fi
export LC_NUMERIC=C.UTF-8
export VARNOK_ROOT=$demo_root
echo "Drive root: $VARNOK_ROOT"

varnok=$root/build/release/varnok
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [[ " $* " == *" --console "* ]]; then
  exec "$varnok" "$@"
fi

# No display: a virtual screen exactly the dashboard's size, and screenshots of it.
shot=$root/build/demo-screenshot.png
display_file=$(mktemp)
# -noreset: the server must not reset (and refuse connections) when its last client leaves.
Xvfb -displayfd 3 -noreset -screen 0 792x576x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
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
echo "No display found: running on a virtual screen ($DISPLAY)."
echo "Screenshot of the dashboard, renewed every 3 seconds: $shot"
echo "Ctrl+C ends the dashboard (without saving; the exit picture saves)."
(
  while sleep 3; do
    import -window root "$shot.part.png" 2>/dev/null && mv -f "$shot.part.png" "$shot"
  done
) &
shooter=$!
status=0
"$varnok" "$@" || status=$?
exit "$status"
