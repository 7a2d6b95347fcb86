#!/usr/bin/env bash
# Builds the dashboard and starts it on the bundled demo drive root (simulated vehicle).
# The demo files are copied once into build/demo-root, so the totals the dashboard saves there
# never touch the repository; delete that folder to start from zero again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
echo "Building the dashboard (Release)..."
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release >/dev/null

demo_root=$root/build/demo-root
if [ ! -d "$demo_root" ]; then
  mkdir -p "$demo_root"
  cp -a "$root/demo/." "$demo_root/"
fi

# The demo settings file writes its numbers with a decimal point.
if [ -n "${LC_ALL:-}" ]; then
  export LANG=$LC_ALL
  unset LC_ALL
fi
export LC_NUMERIC=C.UTF-8
export VARNOK_ROOT=$demo_root
echo "Drive root: $VARNOK_ROOT"
exec "$root/build/release/varnok" "$@"
