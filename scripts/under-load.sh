#!/usr/bin/env bash
# under-load.sh [--repeat N [CTEST ARGS...]]: the tests on a busy machine, as a car PC is one.
#
# Two busy loops (each wants a whole core) run beside the tests and are killed when the run ends,
# however it ends. Without options: the whole test command (scripts/test.sh). With --repeat N: the
# Release build's tests whose verdict depends on time or scheduling (the labels below, or
# $VARNOK_LOAD_LABELS), each run up to N times until it fails; CTEST ARGS go to ctest (-R NAME to
# pick tests). Not part of CI's run; scripts/test.sh --under-load [...] calls this.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

repeat=""
if [ "${1:-}" = --repeat ]; then
  repeat=${2:?"--repeat needs a count"}
  shift 2
fi
labels=${VARNOK_LOAD_LABELS:-widget|sound|integration|xvfb|stress|trip|unprivileged}

loops=()
stop_loops() {
  if [ ${#loops[@]} -gt 0 ]; then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
  fi
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  loops+=($!)
done
echo "== Under load: busy loops ${loops[*]} beside the run"

if [ -z "$repeat" ]; then
  "$root/scripts/test.sh" "$@"
  exit
fi

"$root/scripts/install-deps.sh" test
export QT_QPA_PLATFORM=offscreen
echo "== Release: tests labelled $labels, each up to $repeat times until it fails"
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release
cd "$root/build/release"
ctest --no-tests=error --output-on-failure --parallel "$(nproc)" --repeat until-fail:"$repeat" -L "$labels" -LE fuzz "$@"
