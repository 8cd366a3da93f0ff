#!/usr/bin/env bash
# The tests that drop to another user (nobody) pass from a build that user
# cannot reach, as with root's clone under /root (mode 700). In a mount
# namespace of its own, the build's parent folder becomes one of mode 700 that
# holds only the build, at the same path: the test programs run unchanged.
#   usage: locked_checkout_test.sh BUILD_DIR PROGRAM=FILTER...
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "locked checkout test: $*; skipped"; exit 77; }

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root (a folder of mode 700 locks out only other users)"
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace to be had"
  exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
shift
build=$(realpath "$1"); shift
parent=$(dirname "$build")
case "$parent" in
  / | /tmp | "$(realpath "${TMPDIR:-/tmp}")") skip "the build's parent $parent is shared with the tests' own folders" ;;
esac
keep=$(mktemp -d /tmp/qelhost-locked-XXXXXX)
trap 'umount "$keep" 2>/dev/null; rmdir "$keep"' EXIT
mount --bind "$build" "$keep"
mount -t tmpfs -o mode=700 qelhost-locked "$parent"
mkdir "$parent/$(basename "$build")"
mount --bind "$keep" "$build"
probe=$build/CMakeCache.txt
[[ -f "$probe" ]] || fail "the build is not in place under the locked folder"
# The folder does lock the user out.
! setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'test -r "$0"' "$probe" \
  || fail "nobody can read $probe: the folder does not lock them out"

passed=0
for run in "$@"; do
  program=${run%%=*} filter=${run#*=}
  out=$("$program" --gtest_filter="$filter" 2>&1) || { echo "$out" >&2; fail "$(basename "$program") $filter"; }
  # A filter that matches nothing passes too: count what ran.
  ran=$(grep -oE '^\[  PASSED  \] [0-9]+ tests?' <<<"$out" | grep -oE '[0-9]+' || true)
  [[ -n "$ran" && "$ran" -gt 0 ]] || { echo "$out" >&2; fail "$(basename "$program") ran no test for $filter"; }
  ! grep -q '^\[  SKIPPED \]' <<<"$out" || { echo "$out" >&2; fail "$(basename "$program") skipped a test"; }
  passed=$((passed + ran))
done
echo "locked checkout test: $passed passed, 0 failed"
