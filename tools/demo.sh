#!/usr/bin/env bash
# Both jobs of the host, talked to as a browser does, with the decoded replies:
# 1. the real qelhost: its version, a photographed answer sheet graded, and a
#    scan for the receivers plugged into this computer;
# 2. the host's test build (qelhost-devbench) with a simulated PELM RF base:
#    the scan finds the receiver, voting starts, keypad presses arrive as
#    votes, voting stops.
# QELHOST_DEMO_BUILT=1 runs it on the build in QELHOST_BUILD_DIR as it is (the test of
# the demo does); QELHOST_DEMO_DATA is where the graded photo goes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QELHOST_BUILD_DIR:-build/demo}
if [[ "${QELHOST_DEMO_BUILT:-0}" != 1 ]]; then
  bash tools/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELHOST_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target qelhost qelhost-devbench qeltalk >/dev/null
fi
# Graded photos are kept under the data folder; the demo uses a folder of its own.
data=${QELHOST_DEMO_DATA:-$PWD/$build/demo-data}
mkdir -p "$data"

echo "== 1. the real qelhost: version, an answer sheet, the receivers of this computer"
# The host's diagnostics go to its standard error, which a browser keeps in its log.
XDG_DATA_HOME=$data "$build/tools/qeltalk" "$build/host/qelhost" \
  '{"message":"isVersionVorlenSupported","callback":"onVersion"}' \
  photo:tests/data/sheets/type0-upright.png \
  '{"message":"scan","callback":"onScan"}' \
  '{"message":"getSerialNumberList","callback":"onList","data":0}' \
  '{"message":"stop"}' 2>"$build/qelhost-stderr.log"
echo "(the photo's ground truth: tests/data/sheets/type0-upright.json; the graded photo was kept in"
echo " $data/Quelmoor/BubbleSheet Scans/: $(ls "$data/Quelmoor/BubbleSheet Scans/" | tail -1))"

echo
echo "== 2. the test build with a simulated PELM RF base: scan, start, three presses, stop"
XDG_DATA_HOME=$data "$build/tools/qeltalk" --bench attach --bench "keypad 00abcd 1" --bench "keypad def012 2" \
  "$build/tools/devbench/qelhost-devbench" \
  '{"message":"scan","callback":"onScan"}' \
  '{"message":"start","callback":"onVote"}' \
  'bench:press 00abcd 1' 'bench:press def012 3' 'bench:press 00abcd 2' \
  '{"message":"stop"}' 2>"$build/qelhost-devbench-stderr.log"
echo "(keys 1 to 7 are A to E, R and L; the hosts' diagnostics:"
echo " $build/qelhost-stderr.log, $build/qelhost-devbench-stderr.log)"
