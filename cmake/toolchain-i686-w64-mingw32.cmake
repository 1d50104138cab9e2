# Cross toolchain for 32-bit Windows, the build the host loads today.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VPIKTX_MINGW_TRIPLE i686-w64-mingw32)
set(VPIKTX_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
