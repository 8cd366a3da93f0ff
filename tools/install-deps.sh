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
    *) echo "install-deps: unknown group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
