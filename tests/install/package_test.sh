#!/usr/bin/env bash
# `cmake --install` lays the files out where they belong, the installed
# qelhost-install finds the installed host, and CPack builds a Debian package
# holding the same files, with Debian's hardening, relations that name what
# its programs load, nothing lintian finds wrong (pedantic included), and
# whose removal takes away the system-wide registrations of its host and only
# those.
#   usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/qelhost-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log"
stage=$work/stage
for f in usr/libexec/qelhost/qelhost usr/bin/qelhost-install; do
  [[ -x "$stage/$f" ]] || fail "$f was not installed as a program"
done
for f in usr/lib/udev/rules.d/70-qelhost-receivers.rules usr/share/doc/qelhost/README.md; do
  [[ -f "$stage/$f" ]] || fail "$f was not installed"
done
# Nothing else: no tests, benchmarks or developer tools.
installed=$(cd "$stage" && find . -type f | sort | tr '\n' ' ')
expected="./usr/bin/qelhost-install ./usr/lib/udev/rules.d/70-qelhost-receivers.rules ./usr/libexec/qelhost/qelhost \
./usr/share/doc/qelhost/README.md ./usr/share/doc/qelhost/changelog.gz ./usr/share/doc/qelhost/copyright \
./usr/share/doc/qelhost/protocol.md ./usr/share/lintian/overrides/qelhost ./usr/share/man/man1/qelhost-install.1.gz \
./usr/share/man/man7/qelhost.7.gz "
[[ "$installed" == "$expected" ]] || fail "unexpected set of installed files: $installed"

# The manual pages render without warnings and say what they are about.
for page in man7/qelhost.7 man1/qelhost-install.1; do
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$stage/usr/share/man/$page.gz" 2>"$work/man.err") \
    || fail "man $page failed"
  [[ ! -s "$work/man.err" ]] || fail "man $page warns: $(cat "$work/man.err")"
  grep -q "^NAME" <<<"$text" || fail "man $page has no NAME section"
done
host_page=$(MANWIDTH=80 man -l "$stage/usr/share/man/man7/qelhost.7.gz" 2>/dev/null | tr -s ' \n' '  ')
for words in "udev rule" "plugged in again" "dialout" "BubbleSheet Scans" "standard error" "XDG_DATA_HOME" "DISPLAY" \
             "SIGHUP" "6 MB"; do
  grep -qF "$words" <<<"$host_page" || fail "qelhost(7) does not mention: $words"
done
# The copyright file says the licence of LICENSE.
grep -qx "License: MIT" "$stage/usr/share/doc/qelhost/copyright" || fail "copyright does not say MIT"
grep -qF "Permission is hereby granted, free of charge" "$stage/usr/share/doc/qelhost/copyright" || fail "copyright lacks the licence text"
head -1 "$(dirname "$0")/../../LICENSE" | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"

# Without --host the installed command registers the host installed beside it.
out=$(HOME=/home/teacher "$stage/usr/bin/qelhost-install" install --dry-run --root "$work" \
  --extension-id ghmhihgabaogcjmodnpaegmpiphpobcd)
grep -qF "\"path\" : \"$stage/usr/libexec/qelhost/qelhost\"" <<<"$out" || fail "default host not found: $out"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/pkg/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
[[ "$(dpkg-deb -f "$deb" Package)" == qelhost ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == 1.3.1.0 ]] || fail "package version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
programs=("$unpacked/usr/libexec/qelhost/qelhost" "$unpacked/usr/bin/qelhost-install")
# Every library the programs link names a package in Depends (dpkg-shlibdeps
# fills it in), and none is linked in whole from its archive without one.
relation_names() { tr ',|' '\n\n' <<<"$1" | sed -E 's/^ *([^ (]+).*/\1/' | sort -u; }
# The package that holds a library of this system, by its soname ("" when none).
libraries=$(ldconfig -p)
owner_of() {
  local path
  path=$(awk -v l="$1" '$1 == l && /x86-64/ { print $NF }' <<<"$libraries" | head -1)
  [[ -n "$path" ]] || return 0
  local real
  real=$(realpath "$path")
  # With /usr merged, dpkg knows a file by the path its package gave it.
  for candidate in "$real" "${real#/usr}" "/usr$real"; do
    dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 0
}
for program in "${programs[@]}"; do
  for lib in $(readelf -d "$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    owner=$(owner_of "$lib")
    [[ -n "$owner" ]] || fail "$lib, linked by $(basename "$program"), is in no package of this system"
    relation_names "$depends" | grep -qx "$owner" || fail "Depends lacks $owner ($lib of $(basename "$program")): $depends"
  done
done
relation_names "$depends" | grep -qx libnewmat10ldbl || fail "newmat is not linked from Debian's shared library: $depends"
# What the host loads at run time (dlopen) is recommended: the topmost request needs libX11.
for lib in $(grep -aoE 'lib[A-Za-z0-9_+-]+\.so\.[0-9]+' "${programs[0]}" | sort -u); do
  ! readelf -d "${programs[0]}" | grep -qF "[$lib]" || continue
  owner=$(owner_of "$lib")
  [[ -n "$owner" ]] || fail "the host loads $lib, which is in no package of this system"
  relation_names "$recommends" | grep -qx "$owner" || fail "Recommends lacks $owner (the host loads $lib): '$recommends'"
done
relation_names "$recommends" | grep -qx libx11-6 || fail "Recommends lacks libx11-6: '$recommends'"

# Debian's hardening: PIE, stack protector, FORTIFY_SOURCE, relro and now.
# Control-flow protection is not among Debian 12's defaults. A program whose
# every call of a fortifiable function is safe at compile time has no checked
# call for hardening-check to find: qelhost-install is such a program, so only
# its other features are required (the host has checked calls, from the same flags).
command -v hardening-check >/dev/null || fail "hardening-check is missing: bash tools/install-deps.sh"
# A sanitizer build leaves FORTIFY_SOURCE and the stack protector to the sanitizers.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [[ -n "$(cached QELHOST_SANITIZE)" || "$(cached QELHOST_FUZZ)" == ON ]]; then
  hardening=(--nocfprotection --nofortify --nostackprotector)
else
  hardening=(--nocfprotection)
fi
[[ "$(cached QELHOST_HARDENING)" != OFF ]] || fail "configured without hardening (QELHOST_HARDENING=OFF)"
hardening-check "${hardening[@]}" "${programs[0]}" >"$work/hardening.log" 2>&1 \
  || { cat "$work/hardening.log" >&2; fail "the host lacks some of Debian's hardening"; }
hardening-check "${hardening[@]}" --nofortify "${programs[1]}" >"$work/hardening.log" 2>&1 \
  || { cat "$work/hardening.log" >&2; fail "qelhost-install lacks some of Debian's hardening"; }
for program in "${programs[@]}"; do
  ! readelf -S "$program" | grep -qE ' \.comment( |$)' || fail "$(basename "$program") keeps its .comment section"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/libexec/qelhost/qelhost ./usr/bin/qelhost-install ./usr/lib/udev/rules.d/70-qelhost-receivers.rules; do
  grep -qF " $f" <<<"$contents" || fail "package lacks $f"
done
# The list is taken whole first: grep -q would end the pipe early and, under
# pipefail, make a present file look missing.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
  grep -qx "./$script" <<<"$control" || fail "package lacks its $script"
done
grep -qE '<[^@ ]+@[^> ]+>$' <<<"$(dpkg-deb -f "$deb" Maintainer)" || fail "Maintainer has no address"

# lintian, pedantic: errors fail, and so do the tags of what was mended once.
command -v lintian >/dev/null || fail "lintian is missing: bash tools/install-deps.sh"
lintian -I --pedantic --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log" >&2
! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"
mended='binary-has-unneeded-section|spare-manual-page|unused-override|mismatched-override'
[[ ${#hardening[@]} -gt 1 ]] || mended+='|hardening-no-'  # a sanitizer build has less
! grep -E "$mended" "$work/lintian.log" || fail "lintian reports what the package once mended"

# Removing the package: its prerm runs the uninstall for its own host. Here the
# system is a folder: `qelhost-install` on PATH is the staged one with --root.
sys=$work/sys
mkdir -p "$sys" "$work/ctrl" "$work/bin"
dpkg-deb -e "$deb" "$work/ctrl"
cat >"$work/bin/qelhost-install" <<WRAP
#!/bin/sh
cmd=\$1; shift
exec "$stage/usr/bin/qelhost-install" "\$cmd" --root "$sys" "\$@"
WRAP
chmod +x "$work/bin/qelhost-install"
packaged=/usr/libexec/qelhost/qelhost
"$work/bin/qelhost-install" install --system --browser chromium --browser chrome \
  --extension-id ghmhihgabaogcjmodnpaegmpiphpobcd --host "$stage$packaged" >/dev/null
# As the package's host would have registered them.
for m in "$sys/etc/chromium/native-messaging-hosts/com.quelmoor.qelhost.json" \
         "$sys/etc/opt/chrome/native-messaging-hosts/com.quelmoor.qelhost.json"; do
  sed -i "s|$stage$packaged|$packaged|" "$m"
  grep -qF "\"path\" : \"$packaged\"" "$m" || fail "manifest not rewritten: $(cat "$m")"
done
# Another build's registration, which the package's removal must leave.
cp "$stage$packaged" "$work/other-qelhost"
"$work/bin/qelhost-install" install --system --extension-id quiz@quelmoor.example --host "$work/other-qelhost" >/dev/null
rule=$sys/etc/udev/rules.d/70-qelhost-receivers.rules
firefox=$sys/usr/lib/mozilla/native-messaging-hosts/com.quelmoor.qelhost.json
[[ -f "$rule" && -f "$firefox" ]] || fail "system-wide install did not write the rule and the Firefox manifest"

PATH="$work/bin:$PATH" sh "$work/ctrl/prerm" upgrade 1.3.1.0 >"$work/prerm.log" 2>&1 || fail "prerm upgrade failed"
[[ -f "$sys/etc/chromium/native-messaging-hosts/com.quelmoor.qelhost.json" ]] || fail "an upgrade removed the manifests"
PATH="$work/bin:$PATH" sh "$work/ctrl/prerm" remove >"$work/prerm.log" 2>&1 || fail "prerm remove failed"
for m in "$sys/etc/chromium/native-messaging-hosts/com.quelmoor.qelhost.json" \
         "$sys/etc/opt/chrome/native-messaging-hosts/com.quelmoor.qelhost.json"; do
  [[ ! -e "$m" ]] || fail "removal left $m: $(cat "$work/prerm.log")"
done
[[ -f "$firefox" ]] || fail "removal took another build's manifest"
[[ -f "$rule" ]] || fail "removal took the rule another registration still needs"
# Once the other build is unregistered too, nothing is left but folders.
"$work/bin/qelhost-install" uninstall --system --host "$work/other-qelhost" >/dev/null
left=$(find "$sys" -type f)
[[ -z "$left" ]] || fail "files left behind: $left"
PATH="$work/bin:$PATH" sh "$work/ctrl/postrm" purge || fail "postrm purge failed"
echo "package test: 1 passed, 0 failed"
