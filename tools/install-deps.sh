#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages.
# Quick when everything is already there: apt is only called for what is missing.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libjsoncpp-dev rapidjson-dev liblodepng-dev libzxing-dev zlib1g-dev
  libhidapi-dev libnewmat10-dev libx11-dev
  xvfb openbox x11-utils
  lintian devscripts
  clang-14 libclang-rt-14-dev
)
# Extra groups, asked for by name: e.g. "browser" for the real-browser test.
for extra in "$@"; do
  case "$extra" in
    browser) packages+=(chromium firefox-esr openssl) ;;
    # The Windows build: cross compiler, zlib for it, Wine for its tests, and
    # dpkg-source plus deb-src entries to cross-build the other libraries, wixl for the installer.
    windows) packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev googletest wixl)
             want_deb_src=1 ;;
    *) echo "install-deps: unknown group '$extra'" >&2; exit 2 ;;
  esac
done

want_deb_src=${want_deb_src:-0}
deb_src=/etc/apt/sources.list.d/qelhost-windows-src.sources
need_src=0
(( want_deb_src )) && [[ ! -f $deb_src ]] && need_src=1

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 && $need_src -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]:-deb-src entries}" >&2
export DEBIAN_FRONTEND=noninteractive
if (( need_src )); then
  # zxing-cpp's source comes from the next release (bookworm's is not served).
  $sudo tee "$deb_src" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
$sudo apt-get update -qq
[[ ${#missing[@]} -eq 0 ]] || $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
