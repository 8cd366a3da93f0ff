#!/usr/bin/env bash
# A Wine prefix for the Windows build's tests, headless.
#
#   tools/windows/wine-prefix.sh DIR          makes it (if needed) and starts its wineserver
#   tools/windows/wine-prefix.sh --stop DIR   ends that wineserver and Wine's services
#
# Then: export WINEPREFIX=DIR WINEDEBUG=-all. Windows are made with Wine's
# "null" graphics driver: created, listed (EnumWindows) and ordered
# (SetWindowPos) with no X display. Wine's services are started here with
# their output on /dev/null; started by the first test instead they would
# hold that test's output pipe open, and ctest would wait for it to close.
set -euo pipefail
stop=0
if [[ "${1:-}" == --stop ]]; then stop=1; shift; fi
[[ $# -eq 1 ]] || { echo "usage: $0 [--stop] DIR" >&2; exit 2; }
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[[ -x "$wine" ]] || { echo "missing wine (bash tools/install-deps.sh windows)" >&2; exit 1; }
mkdir -p "$1"
export WINEPREFIX=$(cd "$1" && pwd) WINEDEBUG=-all WINEARCH=win64
if (( stop )); then "$wineserver" -k 2>/dev/null || true; exit 0; fi
unset DISPLAY
quiet() { "$@" </dev/null >/dev/null 2>&1; }
if [[ ! -f "$WINEPREFIX/.qelhost-ready" ]]; then
  quiet "$wineserver" -p
  quiet "$wine" wineboot -i
  quiet "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  # The desktop process began before the driver was set: start afresh.
  quiet "$wineserver" -k || true
  touch "$WINEPREFIX/.qelhost-ready"
fi
quiet "$wineserver" -p
quiet "$wine" cmd /c exit
