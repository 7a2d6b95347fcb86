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

# A folder configured before build.sh kept its record: adopted when its cache holds every -D option
# given, the project's sanitizer and fuzzing switches at their defaults unless given, and the C++
# compiler asked for; otherwise it is refused below.
cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"
}
matches_cache() {
  local option name value given=" "
  for option in "${options[@]+"${options[@]}"}"; do
    case "$option" in
      -D*=*) ;;
      *) return 1 ;;
    esac
    name=${option#-D}
    name=${name%%=*}
    name=${name%%:*}
    value=${option#*=}
    [ "$(cached "$name")" = "$value" ] || return 1
    given="$given$name "
  done
  case "$given" in *" VARNOK_SANITIZE "*) ;; *) [ -z "$(cached VARNOK_SANITIZE)" ] || return 1 ;; esac
  case "$given" in *" VARNOK_FUZZ "*) ;; *) [ "$(cached VARNOK_FUZZ)" = OFF ] || return 1 ;; esac
  local compiler
  compiler=$(command -v "${CXX:-c++}") || return 1
  [ "$(readlink -f "$(cached CMAKE_CXX_COMPILER)")" = "$(readlink -f "$compiler")" ]
}
if [ -f "$dir/CMakeCache.txt" ] && [ ! -f "$record" ] && matches_cache; then
  printf '%s\n' "$wanted" >"$record"
fi

if [ -f "$dir/CMakeCache.txt" ]; then
  if [ ! -f "$record" ] || [ "$(cat "$record")" != "$wanted" ]; then
    {
      echo "build/$name was configured with other options than these:"
      printf '  %s\n' "${options[@]+"${options[@]}"}" "CC=${CC:-}" "CXX=${CXX:-}"
      if [ -f "$record" ]; then
        echo "but with:"
        sed 's/^/  /' "$record"
      else
        echo "but by hand or by an older build.sh (no build/$name/build-options), with others."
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
