# Cross-compiling qelhost for 64-bit Windows with Debian's MinGW-w64, tests under Wine.
#
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=tools/windows/mingw-w64-x86_64.cmake \
#         -DQELHOST_WIN_DEPS=<prefix made by tools/windows/deps.sh>
#
# The -posix compilers: GCC 12's win32 thread model has no std::thread or
# std::mutex, and it is what the unsuffixed x86_64-w64-mingw32-g++ points at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER  ${_triplet}-windres)
set(CMAKE_AR           ${_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile re-reads this file: hand the prefix on.
if(NOT QELHOST_WIN_DEPS AND DEFINED ENV{QELHOST_WIN_DEPS})
  set(QELHOST_WIN_DEPS "$ENV{QELHOST_WIN_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QELHOST_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
if(QELHOST_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QELHOST_WIN_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${QELHOST_WIN_DEPS}")
  # Only the Windows .pc files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${QELHOST_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Archives before import libraries: the .exe carries its runtime and needs only system DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the .exe files through Wine
# (WINEPREFIX and WINEDEBUG come from the environment).
find_program(QELHOST_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QELHOST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QELHOST_WINE}")
endif()
