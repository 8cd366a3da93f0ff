#!/bin/bash
# Times qelhost's browser channel and start-up against cat and a minimal C
# echo, in one run on this machine; prints each as a ratio.
# Usage: bench/channel.sh [BUILD_DIR] [REPS]   (BUILD_DIR defaults to build-bench, a Release build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
reps="${2:-5}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQELHOST_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target qelhost qel-bench-echo qel-channel-timing >/dev/null
exec "$build/bench/qel-channel-timing" --host "$build/host/qelhost" --echo "$build/bench/qel-bench-echo" \
  --cat "$(command -v cat)" --reps "$reps"
