#!/usr/bin/env bash
# The per-user installer under Wine, in a prefix made for this test alone:
#   msi_test.sh WINE MSI BROWSER_LOOKUP_EXE PIPE_RELAY_EXE VERSION
# - msiexec refuses to install without an extension id, and a bad id rolls
#   the install back;
# - msiexec /qn EXTENSIONID=... FIREFOXID=... installs under
#   %LOCALAPPDATA%\Programs\qelhost, and each browser finds the host as it
#   does on Windows (key -> manifest -> qelhost.exe) and gets the version reply
#   through Windows pipes; the wrong extension and the machine-wide keys do not;
# - msiexec /x leaves the user's registry and files as they were before.
set -euo pipefail
wine=$1 msi=$2 lookup=$3 relay=$4 version=$5
chrome_id=ghmhihgabaogcjmodnpaegmpiphpobcd
firefox_id=quiz@quelmoor.example

work=$(mktemp -d /tmp/qelhost-msi-test.XXXXXX)
prefix_script=$(dirname "$0")/../../tools/windows/wine-prefix.sh
cleanup() { bash "$prefix_script" --stop "$work/prefix" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
bash "$prefix_script" "$work/prefix" >/dev/null
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
unset DISPLAY

fails=0
check() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
w() { "$wine" "$@" </dev/null; }
winpath() { local p; p=$(readlink -f "$1"); echo "Z:${p//\//\\}"; }

user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -1)
programs=$user_dir/Programs
installed=$programs/qelhost
snapshot() {  # NAME: the user's registry below Software, and the user's files
  w reg export 'HKCU\Software' "$(winpath "$work")\\$1.reg" /y >/dev/null 2>&1
  (cd "$user_dir/../.." && find . | sort) > "$work/$1.files"
}
registry_as_before() { diff <(tr -d '\0\r' < "$work/before.reg") <(tr -d '\0\r' < "$work/$1.reg"); }
files_as_before() { diff "$work/before.files" "$work/$1.files"; }
msi_win=$(winpath "$msi")
snapshot before

# Without an extension id nothing is installed.
rc=0; w msiexec /i "$msi_win" /qn >/dev/null 2>&1 || rc=$?
check "msiexec without EXTENSIONID fails (exit $rc)" test "$rc" -ne 0
check "and installs nothing" test ! -e "$installed"

# A bad id: qelhost-install refuses it, and the install is rolled back.
rc=0; w msiexec /i "$msi_win" /qn EXTENSIONID=not-an-id >"$work/bad.out" 2>&1 || rc=$?
check "msiexec with a bad EXTENSIONID fails (exit $rc)" test "$rc" -ne 0
check "qelhost-install told why" grep -q "'not-an-id' is not an extension id" "$work/bad.out"
snapshot bad
check "and the rollback leaves no file" files_as_before bad
check "and no key" registry_as_before bad

rc=0
w msiexec /i "$msi_win" /qn EXTENSIONID=$chrome_id FIREFOXID=$firefox_id >"$work/install.out" 2>&1 || rc=$?
check "msiexec /i /qn EXTENSIONID FIREFOXID (exit $rc)" test "$rc" -eq 0
for f in qelhost.exe qelhost-install.exe com.quelmoor.qelhost.{chrome,chromium,edge,firefox}.json; do
  check "installed $f" test -f "$installed/$f"
done

IFS=. read -r major minor patch tweak <<< "$version"
expected=$(printf '{"callback":"v","results":"QELExtension-WIN-%s.%s.%s.%04d"}' "$major" "$minor" "$patch" "${tweak:-0}")
# The version request, framed: a 4-byte little-endian length, then the JSON.
request='{"message":"isVersionVorlenSupported","callback":"v"}'
frame() { local n=${#1}; printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8 & 255)))\\x00\\x00%s" "$1"; }
for browser in chrome chromium edge firefox; do
  id=$chrome_id; [[ $browser == firefox ]] && id=$firefox_id
  out=$(w "$lookup" $browser $id 2>&1 | tr -d '\r') || true
  check "$browser: the key names the installed manifest" \
    grep -qF "manifest: C:\\users\\" <<< "$out"
  host=$(sed -n 's/^host: //p' <<< "$out")
  check "$browser: the manifest's relative path is the installed host" \
    grep -qE '^C:\\users\\[^\\]+\\AppData\\Local\\Programs\\qelhost\\qelhost.exe$' <<< "$host"
  # Started as the browser starts it, with Windows pipes; it ends when its input does.
  args=("chrome-extension://$id/" --parent-window=0)
  [[ $browser == firefox ]] && args=("$(sed -n 's/^manifest: //p' <<< "$out")" "$id")
  rc=0; frame "$request" | "$wine" "$relay" "$host" "${args[@]}" > "$work/reply" 2>/dev/null || rc=$?
  check "$browser: the host started through Windows pipes gives the version reply" \
    test "$(tail -c +5 "$work/reply")" = "$expected"
  check "$browser: its frame's length is right" \
    test "$(head -c 4 "$work/reply" | od -An -tu4 | tr -d ' ')" -eq "$(( $(stat -c %s "$work/reply") - 4 ))"
  check "$browser: and ends with 0 when its input closes (exit $rc)" test "$rc" -eq 0
done
rc=0; w "$lookup" chrome abcdefghijklmnopabcdefghijklmnop >/dev/null 2>&1 || rc=$?
check "another extension is refused by the manifest (exit $rc)" test "$rc" -eq 4
rc=0; w "$lookup" chrome $chrome_id HKLM >/dev/null 2>&1 || rc=$?
check "nothing was written for every user (exit $rc)" test "$rc" -eq 3

rc=0; w msiexec /x "$msi_win" /qn >"$work/remove.out" 2>&1 || rc=$?
check "msiexec /x /qn (exit $rc)" test "$rc" -eq 0
snapshot after
check "no file or folder of the host is left" files_as_before after
check "no key is left" registry_as_before after
rc=0; w "$lookup" chrome $chrome_id >/dev/null 2>&1 || rc=$?
check "the browser finds no host any more (exit $rc)" test "$rc" -eq 3

if (( fails )); then
  echo "--- msiexec output of the install:"; cat "$work/install.out"
  echo "--- and of the removal:"; cat "$work/remove.out"
  echo "$fails checks failed"
  exit 1
fi
echo "all checks passed"
