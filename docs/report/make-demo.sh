#!/bin/sh
# Makes the README's fuel report picture from a drive of the bundled demo: the real dashboard
# drives the demo's simulated car (offscreen, sim:highway) leg by leg, each leg ended by a
# shutdown that saves the totals (term_save=1), and the service tool logs a fill-up after each.
#
# The simulated car has no tank, so the pump's litres are stand-ins: the board's litres of the
# leg (its injector seconds at k_rashod) times the factor given below, as if the board read a few
# per cent low. Everything else (distances, injector times, the log, the table, the picture) is
# what the programs made.
#
# Usage: docs/report/make-demo.sh [BUILD_DIR]   (default build/release; about five minutes)
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$repo/build/release}
out=$repo/docs/report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VARNOK_ROOT="$work/root" LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen
"$bin/varnokctl" init-root "$VARNOK_ROOT" --from "$repo/demo" >/dev/null
sed -i 's/^port=.*/port=sim:highway/' "$VARNOK_ROOT/VARNOK.ini"

tim() { sed -n 's/^tim=//p' "$VARNOK_ROOT/VARNOK.ini"; }
last=0

# drive SECONDS: one leg with the real dashboard, ended as a shutdown ends it.
drive() {
  "$bin/varnok" >"$work/varnok.log" 2>&1 &
  pid=$!
  sleep "$1"
  kill -TERM "$pid"
  wait "$pid" || true
}

# fill FACTOR PRICE [fillup options]: the pump's litres for what the board counted since the last fill-up.
fill() {
  factor=$1 price=$2
  shift 2
  now=$(tim)
  litres=$(awk -v a="$last" -v b="$now" -v f="$factor" 'BEGIN { printf "%.3f", (b - a) * 0.02455 * f }')
  "$bin/varnokctl" fillup "$litres" --price "$price" "$@" >/dev/null
  last=$now
}

"$bin/varnokctl" fillup 40 --price 55.90 --odometer 48210 >/dev/null
drive 40; fill 1.04 56.20
drive 60; fill 1.03 56.50
drive 30; fill 1.05 56.80 --partial
drive 30; fill 1.05 56.80
drive 50; fill 1.02 57.10
drive 70; fill 1.04 57.30

cp "$VARNOK_ROOT/trips.csv" "$out/demo-trips.csv"
"$bin/varnokctl" report --png "$out/demo-report.png" --csv "$out/demo-fillups.csv" >"$out/demo-report.txt"
cat "$out/demo-report.txt"
