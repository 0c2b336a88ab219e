# Cross-compile for 64-bit Windows with Debian's mingw-w64 (posix thread model, GCC 12, msvcrt).
# Usage: cmake -G Ninja -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# Needs: g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev (tests: wine64, googletest)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables: libstdc++, libgcc, libwinpthread and every library
# found in the sysroot are linked in; only system DLLs remain as imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Note: CMAKE_FIND_LIBRARY_SUFFIXES cannot be set here (Platform/Windows-GNU
# resets it to .dll.a;.a;.lib); ask find_library() for libfoo.a by full name.
# FindZLIB (CMake >= 3.24) picks libz.a instead of the import library for zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Run test executables (try_run, gtest_discover_tests, add_test) through Wine.
# wine64 is not on PATH on Debian 12.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
