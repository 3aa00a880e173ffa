# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# which std::thread and std::mutex need). Used by scripts/build-windows.sh:
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVYR_SQLITE_DIR=...
#
# Lua is compiled by the build from its patched source, as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VYR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VYR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VYR_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VYR_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VYR_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the MinGW sysroot only; programs (cmake
# helpers, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VYR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its runtime: no libgcc, libstdc++ or winpthread
# DLL has to travel with it, only the system DLLs that Windows has anyway.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Lets ctest (and anything else that honours the emulator) run the .exe files
# on the build machine. The prefix keeps Wine's state inside the build folder.
find_program(VYR_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VYR_WINE)
  find_program(VYR_WINE NAMES wine64 wine)
endif()
if(VYR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VYR_WINE})
endif()
