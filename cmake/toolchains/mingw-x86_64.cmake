# 64-bit Windows (x86_64) with Debian's mingw-w64:
#   cmake --preset windows-x86_64 && cmake --build --preset windows-x86_64
set(ROZUVI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
