#!/usr/bin/env bash
# Cross-builds the host's libraries for 64-bit Windows from Debian's source
# packages, pinned by version, into a cached prefix, and prints that prefix.
#
#   tools/windows/deps.sh            -> prints e.g. ~/.cache/qelhost-windows/deps-1a2b3c4d5e6f
#
# QELHOST_WIN_CACHE  cache folder (default ~/.cache/qelhost-windows). The prefix is
#   named after a hash of this script and the toolchain file, so a change to either
#   builds afresh and an unchanged one costs nothing. Source packages are kept too.
# zlib is Debian's libz-mingw-w64-dev; GoogleTest is built from /usr/src/googletest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
toolchain="$here/mingw-w64-x86_64.cmake"
cache=${QELHOST_WIN_CACHE:-$HOME/.cache/qelhost-windows}

# Pinned source packages. bookworm's zxing-cpp 1.4.0 source is not served by the
# mirror; the newer release's source package is, and takes the same calls.
pins=(
  libjsoncpp=1.9.5-4
  hidapi=0.13.1-1
  lodepng=0.0~git20220618.b4ed2cd-3
  newmat=1.10.4-8
  rapidjson=1.1.0+dfsg2-7.1
  zxing-cpp=2.3.0-4
)

key=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
prefix="$cache/deps-$key"
if [[ -f "$prefix/.complete" ]]; then echo "$prefix"; exit 0; fi

log() { echo "windows deps: $*" >&2; }
for tool in cmake dpkg-source x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || { log "missing $tool (bash tools/install-deps.sh windows)"; exit 1; }
done
[[ -f /usr/x86_64-w64-mingw32/include/zlib.h ]] || { log "missing libz-mingw-w64-dev"; exit 1; }
[[ -d /usr/src/googletest ]] || { log "missing /usr/src/googletest (package googletest)"; exit 1; }

src="$cache/src"
work=$(mktemp -d "$cache/build.XXXXXX" 2>/dev/null || { mkdir -p "$cache"; mktemp -d "$cache/build.XXXXXX"; })
trap 'rm -rf "$work"; [[ -f "$prefix/.complete" ]] || rm -rf "$prefix"' EXIT
# Installed straight into the prefix (CMake's package files name it); it
# counts only once .complete is written, last.
rm -rf "$prefix"
mkdir -p "$src" "$prefix/include"
jobs=${QELHOST_WIN_JOBS:-$(nproc)}

# Sources with Debian's patches applied.
declare -A dir
for pin in "${pins[@]}"; do
  name=${pin%%=*} version=${pin#*=}
  dsc="$src/${name}_${version}.dsc"
  if [[ ! -f "$dsc" ]]; then
    (cd "$src" && apt-get source --download-only -qq "$pin" >/dev/null 2>&1) ||
      { log "cannot fetch the source of $pin: are the deb-src entries there? (bash tools/install-deps.sh windows)"; exit 1; }
  fi
  dpkg-source --no-check -x "$dsc" "$work/src-$name" >/dev/null 2>&1
  dir[$name]="$work/src-$name"
done

out="$prefix"
common=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out"
        -DBUILD_SHARED_LIBS=OFF)
build() {  # NAME SOURCE_DIR [cmake options]
  local name=$1 sdir=$2; shift 2
  log "building $name"
  { cmake -S "$sdir" -B "$work/b-$name" "${common[@]}" "$@" &&
    cmake --build "$work/b-$name" -j"$jobs" && cmake --install "$work/b-$name"; } > "$work/$name.log" 2>&1 ||
    { tail -40 "$work/$name.log" >&2; log "$name failed"; exit 1; }
}

build jsoncpp "${dir[libjsoncpp]}" -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
  -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF
# hidapi's Windows backend: hid.dll and cfgmgr32.dll are loaded at run time.
build hidapi "${dir[hidapi]}" -DHIDAPI_BUILD_HIDTEST=OFF
build zxing "${dir[zxing-cpp]}" -DZXING_READERS=ON -DZXING_WRITERS=OLD -DZXING_EXAMPLES=OFF \
  -DZXING_BLACKBOX_TESTS=OFF -DZXING_UNIT_TESTS=OFF -DZXING_DEPENDENCIES=LOCAL
build gtest /usr/src/googletest -DBUILD_GMOCK=ON

# LodePNG and Newmat have no CMake build of their own in Debian.
wrap="$work/wrap"
mkdir -p "$wrap/lodepng" "$wrap/newmat"
cat > "$wrap/lodepng/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.13)
project(lodepng CXX)
add_library(lodepng STATIC ${SRC}/lodepng.cpp)
install(TARGETS lodepng ARCHIVE DESTINATION lib)
install(FILES ${SRC}/lodepng.h DESTINATION include)
CM
cat > "$wrap/newmat/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.13)
project(newmat CXX)
# Built as Debian builds it: old C++, where its destructors may throw.
set(CMAKE_CXX_STANDARD 98)
set(CMAKE_CXX_EXTENSIONS ON)
file(GLOB sources ${SRC}/*.cpp)
list(FILTER sources EXCLUDE REGEX "/(tmt|example|garch|nl_ex|sl_ex|test_exc|nm_ex)[^/]*\\.cpp$")
file(WRITE ${CMAKE_BINARY_DIR}/config.h "/* nothing to configure */\n")
add_library(newmat STATIC ${sources})
target_include_directories(newmat PRIVATE ${CMAKE_BINARY_DIR} ${SRC})
install(TARGETS newmat ARCHIVE DESTINATION lib)
file(GLOB headers ${SRC}/*.h)
install(FILES ${headers} ${CMAKE_BINARY_DIR}/config.h DESTINATION include/newmat)
CM
build lodepng "$wrap/lodepng" -DSRC="${dir[lodepng]}"
build newmat "$wrap/newmat" -DSRC="${dir[newmat]}"
cp -r "${dir[rapidjson]}/include/rapidjson" "$out/include/"

printf '%s\n' "${pins[@]}" > "$prefix/.complete"
log "ready in $prefix"
echo "$prefix"
