# Cross toolchain for 64-bit Windows, for 64-bit hosts and for machines
# that run no 32-bit code. wine64 is the 64-bit loader itself: the wine
# wrapper would pick the 32-bit one when both are installed.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VPIKTX_MINGW_TRIPLE x86_64-w64-mingw32)
set(VPIKTX_WINE_NAMES wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
