#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds one configuration in build/DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/$1
shift
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)"
