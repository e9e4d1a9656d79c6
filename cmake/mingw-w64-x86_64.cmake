# Cross-building for Windows x86-64 with Debian's mingw-w64 g++ 12, the posix-threads variant (the one
# whose libstdc++ has std::thread and std::mutex; packages g++-mingw-w64-x86-64-posix and
# gcc-mingw-w64-x86-64-posix, installed by scripts/windows-deps).
#
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DAW_WINDOWS_DEPS="$(scripts/windows-deps --prefix)"
#
# AW_WINDOWS_DEPS (a cache variable, or the environment variable of that name) is the prefix into which
# scripts/windows-deps cross-built the static liblzma, Nettle, utf8proc, ISA-L and GoogleTest
# (include/, lib/, lib/pkgconfig/, lib/cmake/); zlib comes from Debian's libz-mingw-w64-dev under
# /usr/x86_64-w64-mingw32. Libraries, headers, CMake packages and pkg-config files are looked up in these
# two prefixes only, never among the build machine's own.
#
# Programs built for Windows run through scripts/wine-run (CMAKE_CROSSCOMPILING_EMULATOR) in a wine
# prefix of the build folder's own (<build>/wine-prefix): ctest runs the tests with it, and
# gtest_discover_tests lists their cases with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(AW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${AW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${AW_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${AW_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${AW_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${AW_MINGW_TRIPLET}-strip CACHE FILEPATH "")

if(NOT AW_WINDOWS_DEPS AND DEFINED ENV{AW_WINDOWS_DEPS})
  set(AW_WINDOWS_DEPS "$ENV{AW_WINDOWS_DEPS}")
endif()
set(AW_WINDOWS_DEPS "${AW_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the cross-built Windows dependencies (scripts/windows-deps --prefix)")
# try_compile projects read this file again; they get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AW_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${AW_MINGW_TRIPLET})
if(AW_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${AW_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the build machine's) reads only the two prefixes' files.
set(ENV{PKG_CONFIG_LIBDIR} "${AW_WINDOWS_DEPS}/lib/pkgconfig:/usr/${AW_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

get_filename_component(AW_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${AW_WINE_RUN};--prefix;${CMAKE_BINARY_DIR}/wine-prefix")
