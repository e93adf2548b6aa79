# Makes one Windows zip; run by the windows_zip_* targets of cmake/packaging.cmake:
#   cmake -DSOURCE_DIR=... -DPRESET=windows-i686 -DBUILD_DIR=... -DZIP=.../NAME.zip
#         -DSTAGE=DIR "-DFILES=README.md|..." -P windows_zip.cmake
# Configures the cross build with its preset when it has not been, brings its
# rozuvi.exe and krob.exe up to date, and zips them with FILES in one folder
# NAME.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${PRESET} failed (are the mingw-w64 compilers installed?)")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${PRESET} --target rozuvi krob_cli
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building rozuvi.exe and krob.exe in ${BUILD_DIR} failed")
endif()

string(REPLACE "|" ";" files "${FILES}")
get_filename_component(name ${ZIP} NAME_WLE)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${name})
file(COPY ${BUILD_DIR}/rozuvi.exe ${BUILD_DIR}/krob.exe ${files} DESTINATION ${STAGE}/${name})
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${name}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "writing ${ZIP} failed")
endif()
