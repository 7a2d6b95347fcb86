#!/usr/bin/env bash
# Builds and runs every test: the Release build, a second build under AddressSanitizer and
# UndefinedBehaviorSanitizer, a third under ThreadSanitizer, and the fuzzers (clang, libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# --under-load [--repeat N]: this run, or the timing-sensitive tests N times, with two busy loops
# beside it (scripts/under-load.sh). Not part of CI's run.
if [ "${1:-}" = --under-load ]; then
  shift
  exec "$root/scripts/under-load.sh" "$@"
fi

"$root/scripts/install-deps.sh"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

run_ctest() {
  local dir=$1
  shift
  (cd "$root/build/$dir" && ctest --output-on-failure --parallel "$jobs" "$@")
}

echo "== Release"
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release
run_ctest release -LE fuzz

# The sanitizer builds keep line tables and function names for their reports (-g1) without the
# full debug information, which costs about a fifth of their compile time.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# The package booted in a real Debian 12 under QEMU (tests/system/run.py), on its own after the
# Release tests so that it does not compete with their timing; the package comes from the Release
# build above. It needs root (mmdebstrap, chroot): without it the step says so and is skipped.
echo "== Car PC system test (QEMU)"
if [ "$(id -u)" = 0 ]; then
  /usr/bin/python3 "$root/tests/system/run.py" --package-from "$root/build/release"
else
  echo "skipped: the system test builds its disk image as root"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" asan "${checked[@]}" -DVARNOK_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest asan -LE 'fuzz|no-sanitizer'

echo "== ThreadSanitizer"
"$root/scripts/build.sh" tsan "${checked[@]}" -DVARNOK_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -LE 'fuzz|no-sanitizer|no-tsan'

echo "== Fuzzing (libFuzzer, ASan + UBSan)"
# Only the fuzzer: the other tests ran in the builds above.
CC=clang CXX=clang++ "$root/scripts/build.sh" fuzz "${checked[@]}" \
  -DVARNOK_SANITIZE=address -DVARNOK_FUZZ=ON -DVARNOK_BENCH=OFF --target settings_fuzz
run_ctest fuzz -L fuzz
