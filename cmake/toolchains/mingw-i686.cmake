# 32-bit Windows (i686) with Debian's mingw-w64:
#   cmake --preset windows-i686 && cmake --build --preset windows-i686
set(ROZUVI_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
