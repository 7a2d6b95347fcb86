#!/usr/bin/env bash
# Builds and runs every test: the Release build, a second build under AddressSanitizer and
# UndefinedBehaviorSanitizer, a third under ThreadSanitizer, and the fuzzers (clang, libFuzzer).
# Ends with the list of everything skipped and why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# --under-load [--repeat N]: this run, or the timing-sensitive tests N times, with two busy loops
# beside it (scripts/under-load.sh). Not part of CI's run.
if [ "${1:-}" = --under-load ]; then
  shift
  exec "$root/scripts/under-load.sh" "$@"
fi

"$root/scripts/install-deps.sh" test
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# Nothing is skipped in silence: every skip is noted with its reason and listed again at the end,
# however the run ends. Under CI (CI=true) a run that skipped the system test or an unprivileged
# run (a test labelled unprivileged: checks run again as nobody with setpriv, or as other users)
# fails: both need root, and CI must have seen what a car PC's ordinary user meets.
skips=()
ci_refuses=()

note_skip() {  # note_skip STEP WHAT WHY [must-run]
  skips+=("$1: $2: $3")
  if [ "${4:-}" = must-run ]; then
    ci_refuses+=("$1: $2")
  fi
}

summary() {
  local status=$?
  echo
  echo "== Skipped"
  if [ ${#skips[@]} -eq 0 ]; then
    echo "nothing"
  else
    printf '%s\n' "${skips[@]}"
  fi
  if [ "${CI:-}" = true ] && [ ${#ci_refuses[@]} -gt 0 ]; then
    echo "CI=true: these must run (as root), and did not:"
    printf '  %s\n' "${ci_refuses[@]}"
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
trap summary EXIT

# run_ctest DIR STEP [CTEST ARGS...]: no test selected is an error, not a pass. What ctest skipped
# (SKIP_RETURN_CODE 77, GTEST_SKIP), and tests that passed with cases skipped, are noted.
run_ctest() {
  local dir=$1 step=$2
  shift 2
  local junit=$root/build/$dir/ctest-junit.xml
  local status=0
  rm -f "$junit"
  (cd "$root/build/$dir" && ctest --no-tests=error --output-on-failure --parallel "$jobs" \
    --output-junit "$junit" "$@") || status=$?
  if [ -f "$junit" ]; then
    local name kind label reason
    while IFS=$'\t' read -r name kind label reason; do
      if [ "$kind" = skipped ] && [ "$label" = unprivileged ]; then
        note_skip "$step" "$name ($kind)" "$reason" must-run
      else
        note_skip "$step" "$name ($kind)" "$reason"
      fi
    done < <(/usr/bin/python3 "$root/scripts/ctest-skips.py" "$root/build/$dir" "$junit")
  fi
  return "$status"
}

echo "== Release"
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release
run_ctest release Release -LE fuzz

# The sanitizer builds keep line tables and function names for their reports (-g1) without the
# full debug information, which costs about a fifth of their compile time.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# The package booted in a real Debian 12 under QEMU (tests/system/run.py), on its own after the
# Release tests so that it does not compete with their timing; the package comes from the Release
# build above. It needs root (mmdebstrap, chroot): without it the step is skipped, and noted. Should
# it find it cannot run here, it exits with 77 after a line "skipped: WHY".
echo "== Car PC system test (QEMU)"
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$root/build"
  system_log=$root/build/system-test.log
  system_status=0
  /usr/bin/python3 -u "$root/tests/system/run.py" --package-from "$root/build/release" 2>&1 | tee "$system_log" \
    || system_status=$?
  if [ "$system_status" = 77 ]; then
    why=$(sed -n 's/^skipped: //p' "$system_log" | tail -n 1)
    note_skip "System test" "tests/system/run.py" "${why:-it could not run here}" must-run
  elif [ "$system_status" != 0 ]; then
    exit "$system_status"
  fi
else
  echo "skipped: the system test builds its disk image as root"
  note_skip "System test" "tests/system/run.py" "not root: it builds its disk image as root (mmdebstrap, chroot)" \
    must-run
fi

# Each sanitizer build runs its canaries first (label canary): faults its sanitizers must catch. A
# folder that lost its sanitizer fails there, before its other tests could pass unchecked.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" asan "${checked[@]}" -DVARNOK_SANITIZE=address
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest asan ASan -L canary
run_ctest asan ASan -LE 'fuzz|no-sanitizer|canary'

echo "== ThreadSanitizer"
"$root/scripts/build.sh" tsan "${checked[@]}" -DVARNOK_SANITIZE=thread
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_ctest tsan TSan -L canary
run_ctest tsan TSan -LE 'fuzz|no-sanitizer|no-tsan|canary'

echo "== Fuzzing (libFuzzer, ASan + UBSan)"
# Only the fuzzer and the canaries: the other tests ran in the builds above.
CC=clang CXX=clang++ "$root/scripts/build.sh" fuzz "${checked[@]}" \
  -DVARNOK_SANITIZE=address -DVARNOK_FUZZ=ON -DVARNOK_BENCH=OFF --target settings_fuzz sanitizer_canary
run_ctest fuzz Fuzzing -L canary
run_ctest fuzz Fuzzing -L fuzz
