#!/usr/bin/env bash
# Regenerates the example photos and their ground truth in this folder.
# Usage: bash tests/data/sheets/make-examples.sh BUILD_DIR
set -euo pipefail
gen="$(cd "$1" && pwd)/tools/sheetgen/qel-sheetgen"
cd "$(dirname "$0")"
"$gen" --out type0-upright.png --type 0 --student S1024 --random-answers 11 --size 540x720 --angle 1.5 \
  --fill 0.85 --paper-margin 16 --noise 0 --blur 0.9 --gradient 0.15 --seed 11
"$gen" --out type1-quarter-turn.png --type 1 --student 20240917 --random-answers 12 --size 720x576 --turns 1 \
  --angle 3 --fill 0.86 --paper-margin 16 --noise 0 --blur 0.9 --gradient 0.2 --light-angle 120 --seed 12
"$gen" --out type15-upside-down.png --type 15 --student "Ada L" --random-answers 13 --coverage 0.6:1 \
  --darkness 0.55:1 --size 620x620 --turns 2 --angle -5 --tilt-x 0.12 --tilt-y -0.08 --fill 0.84 \
  --paper-margin 14 --noise 0 --blur 1 --shadow 0.25 --vignette 0.25 --seed 13
"$gen" --out type10-mirrored.png --type 10 --student M-77 --random-answers 14 --size 520x800 --mirror \
  --angle -2 --fill 0.88 --paper-margin 14 --noise 0 --blur 0.8 --seed 14
