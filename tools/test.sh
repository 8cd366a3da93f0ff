#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real-browser tests need Debian's chromium and firefox-esr; QELHOST_BROWSER_TEST=skip
# neither installs nor requires them.
if [[ "${QELHOST_BROWSER_TEST:-required}" == skip ]]; then
  bash tools/install-deps.sh
else
  bash tools/install-deps.sh browser
  export QELHOST_BROWSER_TEST=required
fi
build=${QELHOST_BUILD_DIR:-build/ci}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELHOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# The soak is run by hand (ctest -L soak), not on every commit.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE soak
# Sanitizers and fuzzing (clang 14); QELHOST_SANITIZERS=skip leaves them out.
[[ "${QELHOST_SANITIZERS:-run}" == skip ]] || bash tools/ci-sanitize.sh

# ---- Windows: qelhost.exe cross-built with MinGW-w64, its tests under Wine
# (tools/windows/ci.sh; README, "Windows build"). QELHOST_WINDOWS=skip leaves it out.
if [[ "${QELHOST_WINDOWS:-run}" != skip ]]; then
  bash tools/windows/ci.sh "$build"
fi
