#!/usr/bin/env bash
# The Windows stage of CI: cross-builds qelhost.exe, its installer and the
# portable test programs, runs them under Wine (the installer's test among
# them), then the process tests that hold the Windows executables against the
# Linux ones, and the Linux receiver process tests against the Windows build.
#
#   tools/windows/ci.sh LINUX_BUILD_DIR
#
# LINUX_BUILD_DIR is a configured and built Linux build (tools/test.sh's);
# its windows_parity_test drives the Windows executables. Environment:
#   QELHOST_WIN_BUILD_DIR  the Windows build folder (default build/win)
#   QELHOST_WIN_CACHE      where the cross-built libraries are cached (deps.sh)
#   QELHOST_WIN_JOBS       parallel jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ $# -eq 1 ]] || { echo "usage: $0 LINUX_BUILD_DIR" >&2; exit 2; }
linux_build=$1
build=${QELHOST_WIN_BUILD_DIR:-build/win}
jobs=${QELHOST_WIN_JOBS:-$(nproc)}
t0=$SECONDS
stamp() { echo "windows: $1 ($(( SECONDS - t0 )) s)"; }

bash tools/install-deps.sh windows
deps=$(bash tools/windows/deps.sh)
stamp "libraries in $deps"

export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wine} WINEDEBUG=-all
bash tools/windows/wine-prefix.sh "$WINEPREFIX"
trap 'bash tools/windows/wine-prefix.sh --stop "$WINEPREFIX"' EXIT
stamp "Wine prefix $WINEPREFIX"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/windows/mingw-w64-x86_64.cmake" \
  -DQELHOST_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELHOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
# One executable that needs only the system's DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$build/host/qelhost.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
for dll in $dlls; do
  case "$dll" in
    advapi32.dll|comdlg32.dll|gdi32.dll|kernel32.dll|msvcrt.dll|ole32.dll|shell32.dll|user32.dll|version.dll|ws2_32.dll) ;;
    *) echo "windows: qelhost.exe needs $dll, which Windows does not ship" >&2; exit 1 ;;
  esac
done
stamp "built"

ctest --test-dir "$build" --output-on-failure -j"$jobs"
stamp "test programs passed under Wine"

cmake --build "$linux_build" --target windows_parity_test -j"$jobs" >/dev/null
QELHOST_WIN_BUILD="$PWD/$build" "$linux_build/tests/windows_parity/windows_parity_test"
stamp "process tests passed"

# The Linux receiver process tests, case for case, against the Windows test
# build (the EI IR receiver on a pseudo-terminal that Wine calls COM100), in a
# prefix of their own whose port list holds none of the machine's ports, as
# the Linux test build lists none.
receivers_prefix=$PWD/$build/wine-receivers
bash tools/windows/wine-prefix.sh "$receivers_prefix"
trap 'bash tools/windows/wine-prefix.sh --stop "$WINEPREFIX"; bash tools/windows/wine-prefix.sh --stop "$receivers_prefix"' EXIT
wine=${QELHOST_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
# Only the values: the key is volatile, and the EI IR cases list their COM100 under it.
WINEPREFIX=$receivers_prefix "$wine" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /va /f \
  </dev/null >/dev/null 2>&1 || true
cmake --build "$linux_build" --target windows_receivers_test -j"$jobs" >/dev/null
WINEPREFIX=$receivers_prefix QELHOST_WINE="$wine" QELHOST_WIN_BUILD="$PWD/$build" \
  "$linux_build/tests/windows_receivers/windows_receivers_test"
stamp "receiver process tests passed"
