#!/usr/bin/env bash
# The sanitizer and fuzzing part of CI, with clang 14:
# - build/asan: everything under AddressSanitizer and UndefinedBehaviorSanitizer,
#   with the libFuzzer targets; the whole suite runs there but the real-browser
#   test (its own run is in the plain build), the burst (timing-bound: it needs
#   an unloaded machine at full speed) and the soak; then each fuzz target for
#   a fixed number of executions (stage fuzz);
# - build/tsan: the threaded test programs under ThreadSanitizer.
# Findings fail the run. Usage: bash tools/ci-sanitize.sh [asan] [fuzz] [tsan]
# (all three when none is named).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QELHOST_JOBS:-$(nproc)}
root=${QELHOST_SANITIZE_BUILD_ROOT:-build}  # its builds go to ROOT/asan and ROOT/tsan
stages=("$@")
[[ ${#stages[@]} -eq 0 ]] && stages=(asan fuzz tsan)
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
       -DQELHOST_WERROR=ON -DQELHOST_BENCH=OFF)
# The host relies on a failed nothrow allocation returning null (a huge frame).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:allocator_may_return_null=1}
export QELHOST_BROWSER_TEST=skip

# Test programs with threads of their own: the reader thread, the writer lock,
# timers, read threads, the stop, the receivers end to end.
threaded=(host_channel_test host_entry_test host_stop_test host_process_test host_topmost_test
          platform_streams_test platform_hid_uart_test platform_timer_queue_test platform_window_test
          receivers_pelm_link_test receivers_pelm_rf_test receivers_middleware_test receivers_pelm_host_test
          receivers_gen3_test receivers_gen3_host_test
          receivers_qelir_test receivers_serial_test receivers_eiir_test receivers_ir_host_test
          receivers_vote_faults_test scanner_threads_test host_answer_sheet_test)

for stage in "${stages[@]}"; do
  case "$stage" in
    asan | fuzz)
      cmake -S . -B "$root"/asan "${clang[@]}" -DQELHOST_SANITIZE=address,undefined -DQELHOST_FUZZ=ON >/dev/null
      cmake --build "$root"/asan -j"$jobs"
      if [[ "$stage" == asan ]]; then
        ctest --test-dir "$root"/asan --output-on-failure -j"$jobs" -LE 'soak|fuzz$|receivers_pelm_burst_test' \
          -E '^browser'
      else
        ctest --test-dir "$root"/asan --output-on-failure -j"$jobs" -L '^fuzz$'
      fi
      ;;
    tsan)
      cmake -S . -B "$root"/tsan "${clang[@]}" -DQELHOST_SANITIZE=thread >/dev/null
      cmake --build "$root"/tsan -j"$jobs" --target qelhost qelhost-devbench "${threaded[@]}"
      labels=$(IFS='|'; echo "^(${threaded[*]})\$")
      ctest --test-dir "$root"/tsan --output-on-failure -j"$jobs" -L "$labels"
      ;;
    *) echo "ci-sanitize: unknown stage '$stage'" >&2; exit 2 ;;
  esac
done
