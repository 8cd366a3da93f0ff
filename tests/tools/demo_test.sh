#!/usr/bin/env bash
# tools/demo.sh on this build: it shows both jobs, a graded sheet (and where
# its photo was kept) and votes arriving between start and stop.
#   usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/qelhost-demo-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$(QELHOST_DEMO_BUILT=1 QELHOST_BUILD_DIR="$2" QELHOST_DEMO_DATA="$work" bash "$1/tools/demo.sh" 2>&1) \
  || { echo "$out" >&2; fail "the demo failed"; }
echo "$out"
for text in '"results":"QELExtension-WIN-1.3.1.0000"' "a graded sheet" "student S1024, sheet type 0, 40 questions:" \
            "graded photo was kept in" '"type":"QEL RF"}],"status":"connected"' \
            '"callback":"onVote","results":[{"charge":"3","joined":"1","keyid":"A","padid":"1"' \
            '"keyid":"C","padid":"2"' '"keyid":"B","padid":"1"'; do
  grep -qF -- "$text" <<<"$out" || fail "the demo does not show: $text"
done
! grep -qF '!!' <<<"$out" || fail "the demo lost a reply or a vote"
photos=("$work/Quelmoor/BubbleSheet Scans/"Scan_*.png)
[[ ${#photos[@]} -eq 1 && -f "${photos[0]}" ]] || fail "no graded photo kept in $work"
grep -qF "$(basename "${photos[0]}")" <<<"$out" || fail "the demo does not name the kept photo"
# Votes come only between start and stop, in order.
votes=$(grep -n '^<- .*"callback":"onVote"' <<<"$out" | cut -d: -f1)
start=$(grep -n '^-> {"message":"start"' <<<"$out" | cut -d: -f1)
stop=$(grep -n '^-> {"message":"stop"}' <<<"$out" | tail -1 | cut -d: -f1)
[[ $(wc -l <<<"$votes") -eq 3 ]] || fail "expected three votes: $votes"
for v in $votes; do [[ $v -gt $start && $v -lt $stop ]] || fail "a vote outside start and stop (line $v)"; done
echo "demo test: 1 passed, 0 failed"
