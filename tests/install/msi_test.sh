#!/usr/bin/env bash
# The per-user installer under Wine, in a prefix made for this test alone:
#   msi_test.sh WINE MSI BROWSER_LOOKUP_EXE PIPE_RELAY_EXE VERSION WIXL STAGE
# - msiexec refuses to install without an extension id, and a bad id rolls
#   the install back;
# - msiexec /qn EXTENSIONID=... FIREFOXID=... installs under
#   %LOCALAPPDATA%\Programs\qelhost, and each browser finds the host as it
#   does on Windows (key -> manifest -> qelhost.exe) and gets the version reply
#   through Windows pipes; the wrong extension and the machine-wide keys do not;
# - msiexec /x leaves the user's registry and files as they were before;
# - an installer of the next version (made here from STAGE, the installer's
#   own files) replaces the installed one and its registration, for the id
#   given to it, and its removal too leaves nothing.
set -euo pipefail
wine=$1 msi=$2 lookup=$3 relay=$4 version=$5 wixl=$6 stage=$7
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
# What reg export writes, as text, without its heading.
regtext() { iconv -f UTF-16 -t UTF-8 "$1" | tr -d '\r' | grep -av '^Windows Registry Editor'; }
snapshot() {  # NAME: the user's registry below Software, the machine's lists of installed programs, the user's files
  local key
  : > "$work/$1.reg"
  for key in 'HKCU\Software' 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
             'HKLM\Software\Microsoft\Windows\CurrentVersion\Installer' 'HKLM\Software\Classes\Installer'; do
    rm -f "$work/part.reg"
    w reg export "$key" "$(winpath "$work")\\part.reg" /y >/dev/null 2>&1 || true
    if [[ -f $work/part.reg ]]; then regtext "$work/part.reg" >> "$work/$1.reg"; fi
  done
  (cd "$user_dir/../.." && find . | sort) > "$work/$1.files"
}
# Nothing of the host may be left in the registry: no key or value taken
# away, none added, but for the empty containers that Wine's msiexec leaves of
# its own bookkeeping (Classes\Installer, CurrentVersion\Installer).
registry_as_before() {
  local changed
  changed=$(diff "$work/before.reg" "$work/$1.reg" | grep -aE '^[<>]' | grep -avE '^> $' |
    grep -avE '^> \[HKEY_LOCAL_MACHINE\\Software\\(Classes\\Installer|Microsoft\\Windows\\CurrentVersion\\Installer)(\\[^]]*)?\]$' ||
    true)
  [[ -z $changed ]] || { echo "$changed"; return 1; }
}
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

# The next version over this one, for another extension.
IFS=. read -r major minor patch tweak <<< "$version"
next=$major.$minor.$((patch + 1)).${tweak:-0}
(cd "$stage" && "$wixl" -a x64 -D Version="$next" -o "$work/next.msi" qelhost.wxs)
other_id=abcdefghijklmnopabcdefghijklmnop
rc=0; w msiexec /i "$msi_win" /qn EXTENSIONID=$chrome_id >/dev/null 2>&1 || rc=$?
check "installed again (exit $rc)" test "$rc" -eq 0
rc=0; w msiexec /i "$(winpath "$work/next.msi")" /qn EXTENSIONID=$other_id >"$work/upgrade.out" 2>&1 || rc=$?
check "msiexec /i of version $next over $version (exit $rc)" test "$rc" -eq 0
rc=0; w "$lookup" chrome $other_id >/dev/null 2>&1 || rc=$?
check "the new installer's extension finds the host (exit $rc)" test "$rc" -eq 0
rc=0; w "$lookup" chrome $chrome_id >/dev/null 2>&1 || rc=$?
check "the old installer's extension is refused (exit $rc)" test "$rc" -eq 4
snapshot upgrade
products=$(awk '/^\[/{k=$0} /^"DisplayName"="qelhost"$/ && k ~ /\\Uninstall\\/ {n++} END {print n + 0}' "$work/upgrade.reg")
check "one qelhost is listed among the installed programs ($products)" test "$products" -eq 1
rc=0; w msiexec /x "$(winpath "$work/next.msi")" /qn >>"$work/remove.out" 2>&1 || rc=$?
check "msiexec /x of version $next (exit $rc)" test "$rc" -eq 0
snapshot upgraded
check "no file or folder of the host is left after the upgrade" files_as_before upgraded
check "no key is left after the upgrade" registry_as_before upgraded

if (( fails )); then
  echo "--- msiexec output of the install:"; cat "$work/install.out"
  echo "--- and of the removal:"; cat "$work/remove.out"
  echo "$fails checks failed"
  exit 1
fi
echo "all checks passed"
