#!/usr/bin/env bash
# The main job: builds the real qelhost and talks to it as a browser does,
# printing the decoded replies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=${QELHOST_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELHOST_TESTS=OFF -DQELHOST_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qelhost qeltalk >/dev/null
# The host's diagnostics go to its standard error, which a browser keeps in its log.
# The photo goes as the extension sends it, a "processImage" request with a PNG
# data URL; the host keeps a grey copy of each graded photo (see README).
"$build/tools/qeltalk" --idle-ms 3000 "$build/host/qelhost" \
  '{"message":"isVersionVorlenSupported","callback":"onVersion"}' \
  photo:tests/data/sheets/type0-upright.png \
  '{"message":"scan","callback":"onScan"}' \
  '{"message":"getSerialNumberList","callback":"onList","data":0}' \
  '{"message":"stop"}' 2>"$build/qelhost-stderr.log"
echo "(the photo's ground truth: tests/data/sheets/type0-upright.json; the host's diagnostics: $build/qelhost-stderr.log)"
