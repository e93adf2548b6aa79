# CLI11 for the cross builds. CLI11 is header-only, so the host's headers
# serve any target; but its own package would put the host's whole include
# directory (/usr/include) before the target's C library. The CLI folder alone
# is copied into the build tree and only that is put on the include path.
if(TARGET CLI11::CLI11)
  return()
endif()
find_path(ROZUVI_HOST_CLI11_INCLUDE CLI/CLI.hpp
  PATHS /usr/local/include /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ROZUVI_HOST_CLI11_INCLUDE)
  set(CLI11_FOUND FALSE)
  return()
endif()
set(rozuvi_cli11_copy ${CMAKE_BINARY_DIR}/host-cli11/include)
file(COPY ${ROZUVI_HOST_CLI11_INCLUDE}/CLI DESTINATION ${rozuvi_cli11_copy})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${rozuvi_cli11_copy})
