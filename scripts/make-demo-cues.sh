#!/usr/bin/env bash
# make-demo-cues.sh DIR: writes the three cue sounds into DIR (created when missing) as short
# 16-bit mono PCM WAV files, each recognisably different:
#   Welcome.wav  (cue 2) a rising two-note chime, 0.6 s
#   Key 1.wav    (cue 3) a short click, 0.08 s
#   scroll.wav   (cue 1) a falling sweep, 0.25 s
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
fmt=(-r 44100 -c 1 -b 16 -e signed-integer)
# Each file is written beside its final name and moved into place, so a reader never sees half.
sox -n "${fmt[@]}" "$dir/.Welcome.wav.tmp.wav" synth 0.3 sine 660 sine 880 : synth 0.3 sine 880 \
  fade q 0.01 0.3 0.05 vol 0.6
sox -n "${fmt[@]}" "$dir/.Key 1.wav.tmp.wav" synth 0.08 square 1200 fade q 0.005 0.08 0.03 vol 0.4
sox -n "${fmt[@]}" "$dir/.scroll.wav.tmp.wav" synth 0.25 sine 1500-500 fade q 0.01 0.25 0.05 vol 0.5
mv -f "$dir/.Welcome.wav.tmp.wav" "$dir/Welcome.wav"
mv -f "$dir/.Key 1.wav.tmp.wav" "$dir/Key 1.wav"
mv -f "$dir/.scroll.wav.tmp.wav" "$dir/scroll.wav"
