# What the two MinGW-w64 cross toolchains share: Debian's compilers with the
# POSIX thread model (std::thread and std::mutex work) for the triple the
# including file sets in VPIKTX_MINGW_TRIPLE. Test executables run through
# the given wine loader when CMake or CTest needs to run them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VPIKTX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VPIKTX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VPIKTX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VPIKTX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VPIKTX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VPIKTX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VPIKTX_WINE NAMES ${VPIKTX_WINE_NAMES} PATHS /usr/lib/wine)
if(VPIKTX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VPIKTX_WINE})
endif()
