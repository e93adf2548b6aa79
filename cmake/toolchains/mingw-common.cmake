# Shared part of the mingw-w64 cross toolchains. The including file sets
# ROZUVI_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ROZUVI_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROZUVI_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${ROZUVI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ROZUVI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, so rozuvi.exe needs nothing but the system DLLs that
# every Windows has (KERNEL32.dll, msvcrt.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release builds ship without the symbols the static runtime brings along.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# krob's command line (CLI11, header-only) from the host: see cli11/.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cli11 CACHE PATH "CLI11 package for the cross build")
