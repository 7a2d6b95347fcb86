#!/usr/bin/env bash
# build.sh DIR [cmake options...] [--target TARGET...]: configures (once) and builds one
# configuration in build/DIR: everything, or only the targets named after --target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/$1
shift
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ]; then
    shift
    targets=(--target "$@")
    break
  fi
  options+=("$1")
  shift
done
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
