#!/usr/bin/env bash
# build.sh DIR [cmake options...] [--target TARGET...]: configures and builds one configuration in
# build/DIR: everything, or only the targets named after --target.
#
# The folder is configured with the options given on every call, and a folder configured earlier
# with other options (or other compilers, CC/CXX) is refused rather than reused: an option left out
# now would otherwise live on from the old cache, and a sanitizer build could run without its
# sanitizer. The options a folder was made with are kept in build/DIR/build-options.
#
# CMAKE_C_COMPILER_LAUNCHER and CMAKE_CXX_COMPILER_LAUNCHER (e.g. ccache) are taken from the
# environment on every call when set; without them the compilers run directly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=$1
dir=$root/build/$name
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

# What makes this folder what it is: the options, one a line, and the compilers asked for.
wanted=$(printf '%s\n' "${options[@]+"${options[@]}"}" "CC=${CC:-}" "CXX=${CXX:-}")
record=$dir/build-options
if [ -f "$dir/CMakeCache.txt" ]; then
  if [ ! -f "$record" ] || [ "$(cat "$record")" != "$wanted" ]; then
    {
      echo "build/$name was configured with other options than these:"
      printf '  %s\n' "${options[@]+"${options[@]}"}" "CC=${CC:-}" "CXX=${CXX:-}"
      if [ -f "$record" ]; then
        echo "but with:"
        sed 's/^/  /' "$record"
      else
        echo "but by hand or by an older build.sh (no build/$name/build-options)."
      fi
      echo "Remove build/$name (rm -rf build/$name) to build it afresh with these options."
    } >&2
    exit 2
  fi
fi

launchers=(
  "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-}"
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}"
)
cmake -S "$root" -B "$dir" -G Ninja "${options[@]+"${options[@]}"}" "${launchers[@]}" >/dev/null
printf '%s\n' "$wanted" >"$record"
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]+"${targets[@]}"}"
