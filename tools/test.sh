#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and runs
# every test, in phases: each prints a header, and one line at the end sums
# them up (what each phase counted, how long it took).
#   QELHOST_BROWSER_TEST=skip  leaves out the real browsers (Debian's chromium and firefox-esr)
#   QELHOST_SANITIZERS=skip    leaves out the sanitizer builds and the fuzzing (clang 14)
#   QELHOST_WINDOWS=skip       leaves out the Windows build and its tests under Wine
#   QELHOST_BUILD_DIR          the plain build (build/ci unless told)
#   QELHOST_JOBS               parallel jobs of the builds and ctest (all cores unless told)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QELHOST_BUILD_DIR:-build/ci}
jobs=${QELHOST_JOBS:-$(nproc)}
browsers=${QELHOST_BROWSER_TEST:-required}
sanitizers=${QELHOST_SANITIZERS:-run}
windows=${QELHOST_WINDOWS:-run}
logs=$(mktemp -d /tmp/qelhost-test-XXXXXX)
trap 'rm -rf "$logs"' EXIT

# What a phase counted, from its output: the tests ctest ran (summed over its
# runs), else the targets built.
counted() {
  local n
  n=$(grep -oE 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | awk '{ s += $NF } END { if (NR) print s }')
  if [[ -n "$n" ]]; then echo "$n tests"; return; fi
  n=$(grep -cE '^\[ *[0-9]+%\] Built target ' "$1" || true)
  echo "$n targets"
}

summary=()
number=0
total_start=$SECONDS
print_summary() {
  local took=$((SECONDS - total_start))
  printf 'test.sh: '
  printf '%s; ' "${summary[@]}"
  echo "total $((took / 60))m$((took % 60))s"
}

# phase NAME WHAT COMMAND...: one phase; a phase that is left out is
# `skipped NAME WHY`. A failed phase ends the run, with the summary so far.
phase() {
  local name=$1 what=$2; shift 2
  number=$((number + 1))
  echo
  echo "==== test.sh phase $number: $name: $what ===="
  local start=$SECONDS status=0
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  local took=$((SECONDS - start))
  if [[ $status -ne 0 ]]; then
    summary+=("$name FAILED after $((took / 60))m$((took % 60))s")
    print_summary
    exit "$status"
  fi
  summary+=("$name $(counted "$logs/$name.log") in $((took / 60))m$((took % 60))s")
}
skipped() {
  number=$((number + 1))
  echo
  echo "==== test.sh phase $number: $1: skipped ($2) ===="
  summary+=("$1 skipped")
}

# Phases run where errexit does not hold: each is one command or a chain of &&.
build_all() {
  local groups=(browser)
  [[ "$browsers" != skip ]] || groups=()
  bash tools/install-deps.sh "${groups[@]}" &&
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELHOST_WERROR=ON >/dev/null &&
    cmake --build "$build" -j"$jobs"
}
# The soak is run by hand (ctest -L soak), not on every commit.
unit_tests() { ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE 'soak|^browser_test$'; }
browser_tests() { QELHOST_BROWSER_TEST=required ctest --test-dir "$build" --output-on-failure -j"$jobs" -L '^browser_test$'; }

phase build "install what is missing, build $build" build_all
phase tests "every test but the real browsers and the soak" unit_tests
if [[ "$browsers" == skip ]]; then skipped browsers "QELHOST_BROWSER_TEST=skip"
else phase browsers "the host under a real headless Chromium and Firefox ESR" browser_tests; fi
if [[ "$sanitizers" == skip ]]; then
  skipped sanitizers "QELHOST_SANITIZERS=skip"
  skipped fuzzing "QELHOST_SANITIZERS=skip"
else
  phase sanitizers "the suite under ASan+UBSan, the threaded tests under TSan (clang 14)" bash tools/ci-sanitize.sh asan tsan
  phase fuzzing "each libFuzzer target for a fixed number of runs" bash tools/ci-sanitize.sh fuzz
fi
# qelhost.exe cross-built with MinGW-w64, its tests under Wine (README, "Windows build").
if [[ "$windows" == skip ]]; then skipped windows "QELHOST_WINDOWS=skip"
else phase windows "qelhost.exe cross-built with MinGW-w64, its tests under Wine" env QELHOST_WIN_JOBS="$jobs" bash tools/windows/ci.sh "$build"; fi
print_summary
