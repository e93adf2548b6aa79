# The Debian package (cpack, DEB) and the two Windows zips, for the package
# preset: `cmake --workflow --preset package` writes rozuvi_VERSION_ARCH.deb,
# rozuvi-VERSION-win32.zip and rozuvi-VERSION-win64.zip into the build tree.
if(NOT CLI11_FOUND OR NOT FUSE3_FOUND)
  message(FATAL_ERROR "The package holds krob and krob mount: install libcli11-dev and libfuse3-dev")
endif()
# The library goes in as libkrob.a: a shared libkrob would want a package of
# its own (libkrobN) and ldconfig run by maintainer scripts.
if(BUILD_SHARED_LIBS)
  message(FATAL_ERROR "The package holds the static libkrob: configure without BUILD_SHARED_LIBS")
endif()
find_program(ROZUVI_GZIP gzip REQUIRED)
find_program(ROZUVI_GROFF groff REQUIRED)

set(package_dir ${PROJECT_BINARY_DIR}/package-files)
set(package_maintainer "Rozuvi developers <rozuvi@users.noreply.invalid>")

# Debian's manuals are compressed with gzip -9n (no name, no time stamp, so
# the same page always gives the same bytes).
set(compressed_pages "")
foreach(page IN ITEMS rozuvi krob)
  set(page_file ${PROJECT_BINARY_DIR}/man/${page}.1)
  add_custom_command(OUTPUT ${page_file}.gz
    COMMAND ${ROZUVI_GZIP} -9nkf ${page_file}
    DEPENDS ${page_file}
    VERBATIM)
  list(APPEND compressed_pages ${page_file}.gz)
endforeach()

# The Debian changelog: this version's items of CHANGES.md as one entry.
file(READ ${PROJECT_SOURCE_DIR}/CHANGES.md changes)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGES.md)
string(REGEX MATCH "\n## ${PROJECT_VERSION}[^\n]*\n(.*)" found "${changes}")
if(NOT found)
  message(FATAL_ERROR "CHANGES.md has no section for ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "\n## .*" "" items "${CMAKE_MATCH_1}")
string(STRIP "${items}" items)
string(REPLACE "**" "" items "${items}")  # Markdown's marks
string(REPLACE "`" "" items "${items}")
string(REGEX REPLACE "(^|\n)- " "\\1  * " items "${items}")
string(REGEX REPLACE "\n  ([^ *])" "\n    \\1" items "${items}")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${package_dir}/changelog
  "rozuvi (${PROJECT_VERSION}) unstable; urgency=medium\n\n${items}\n\n"
  " -- ${package_maintainer}  ${changelog_date}\n")
add_custom_command(OUTPUT ${package_dir}/changelog.gz
  COMMAND ${ROZUVI_GZIP} -9nkf ${package_dir}/changelog
  DEPENDS ${package_dir}/changelog
  VERBATIM)
add_custom_target(package_files ALL DEPENDS ${compressed_pages} ${package_dir}/changelog.gz)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/rozuvi)
install(FILES ${package_dir}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright DESTINATION ${doc_dir}
        RENAME copyright)

# The Windows zips: each width's rozuvi.exe and krob.exe (from its own cross
# build, configured with its preset when it is not yet, and brought up to
# date), the README, CHANGES.md and the man pages as HTML.
option(ROZUVI_PACKAGE_WINDOWS "Make the Windows zips with the package" ON)
if(ROZUVI_PACKAGE_WINDOWS)
  set(html_pages "")
  foreach(page IN ITEMS rozuvi krob)
    set(html ${package_dir}/${page}.1.html)
    add_custom_command(OUTPUT ${html}
      COMMAND ${ROZUVI_GROFF} -man -Thtml ${PROJECT_BINARY_DIR}/man/${page}.1 > ${html}
      DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1
      VERBATIM)
    list(APPEND html_pages ${html})
  endforeach()
  # Given to the script with '|' between the names.
  list(JOIN html_pages "|" zip_files)
  set(zip_files "${PROJECT_SOURCE_DIR}/README.md|${PROJECT_SOURCE_DIR}/CHANGES.md|${zip_files}")
  foreach(width IN ITEMS 32 64)
    if(width EQUAL 32)
      set(preset windows-i686)
    else()
      set(preset windows-x86_64)
    endif()
    set(zip ${PROJECT_BINARY_DIR}/rozuvi-${PROJECT_VERSION}-win${width}.zip)
    # Always run: whether the cross build is up to date is its own make's
    # call, made with its preset's job count, apart from this make's.
    add_custom_target(windows_zip_${width} ALL
      COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MAKELEVEL --unset=MFLAGS
              ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPRESET=${preset}
              -DBUILD_DIR=${PROJECT_SOURCE_DIR}/build/${preset} -DZIP=${zip}
              -DSTAGE=${package_dir}/win${width}
              "-DFILES=${zip_files}"
              -P ${PROJECT_SOURCE_DIR}/cmake/windows_zip.cmake
      DEPENDS ${html_pages}
      BYPRODUCTS ${zip}
      VERBATIM)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rozuvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${package_maintainer}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "extract, make, list and mount krob archives\n"
  "A krob archive is one file holding many files, each stored byte for byte\n"
  "under a relative name, with a directory of records giving each file's\n"
  "name, position and length.\n"
  "\n"
  "rozuvi extracts an archive into a directory: names that would leave it are\n"
  "refused, and each file appears under its name only once it is whole.\n"
  "\n"
  "krob creates archives from files and directory trees, lists them (also as\n"
  "JSON), tests every record and name, prints stored files, extracts them\n"
  "with patterns, and mounts an archive as a read-only FUSE file system.\n"
  "\n"
  "The package also holds libkrob, the library both programs are built on,\n"
  "with its header, CMake package and pkg-config file.")
include(CPack)
