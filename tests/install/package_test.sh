#!/usr/bin/env bash
# `cmake --install` lays the files out where they belong, the installed
# qelhost-install finds the installed host, and CPack builds a Debian package
# holding the same files.   usage: package_test.sh BUILD_DIR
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
[[ "$installed" == "./usr/bin/qelhost-install ./usr/lib/udev/rules.d/70-qelhost-receivers.rules ./usr/libexec/qelhost/qelhost ./usr/share/doc/qelhost/README.md " ]] \
  || fail "unexpected set of installed files: $installed"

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
# Filled in by dpkg-shlibdeps from the binaries.
for lib in libc6 libjsoncpp; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/libexec/qelhost/qelhost ./usr/bin/qelhost-install ./usr/lib/udev/rules.d/70-qelhost-receivers.rules; do
  grep -qF " $f" <<<"$contents" || fail "package lacks $f"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "package lacks its postinst"
echo "package test: 1 passed, 0 failed"
