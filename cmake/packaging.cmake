# What an installation holds besides the tools and their man pages, and the
# Debian package that CPack builds from the same installation.

# The README and the licence (GPL-3.0-or-later, which GSL asks of the
# binaries that link it, in Debian's copyright format), and the two ways of
# processing a whole night: the Snakemake workflow with its cluster profile,
# and the GNU parallel script.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/copyright
        ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The release history in Debian's changelog format, compressed as its
# policy asks (gzip -n, so the bytes do not change from build to build).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/workflows/night.smk
        DESTINATION ${CMAKE_INSTALL_DATADIR}/platekit/workflows)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/workflows/profiles
        DESTINATION ${CMAKE_INSTALL_DATADIR}/platekit/workflows)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/night-parallel DESTINATION ${CMAKE_INSTALL_BINDIR})

# The front door's install and deb targets build first; cpack, which runs
# the install target, must not start a build of everything of its own
# (tests and benchmarks included) in a tree that is already built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# A build tree configured before the address changed keeps the old default
# in its cache, which lintian refuses as a mail host: it takes the new one.
if(PK_PACKAGE_MAINTAINER STREQUAL "platekit developers <platekit@localhost>")
  unset(PK_PACKAGE_MAINTAINER CACHE)
endif()
set(PK_PACKAGE_MAINTAINER "platekit developers <platekit@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME platekit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line tools for astronomical images from CCD, CMOS and video cameras")
set(CPACK_PACKAGE_DESCRIPTION
    "Small single-threaded programs that calibrate raw FITS frames with darks
and flats, render FITS images as annotated JPEG pictures, split and watch
camera videos, convert PGM and TIFF pictures to FITS, plate-solve frames
and compare them with the telescope's position log. They work together
through the files they write; a Snakemake workflow and a GNU parallel
script process a whole night.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The parallel script needs GNU parallel, platesolve the plate solver and
# index files; the other tools need none of them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel, astrometry.net, astrometry-data-tycho2-10-19")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS snakemake)

# pk_runtime_package(<imported target> <library stem> <Debian 12 name> <out>):
# the Debian package that holds the shared library lib<stem>.so the target
# links, as dpkg knows it on this system, or the Debian 12 name.
function(pk_runtime_package target stem fallback out)
  set(${out} ${fallback} PARENT_SCOPE)
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_filename_component(name "${library}" NAME)
    if(name MATCHES "^lib${stem}\\.so" AND EXISTS "${library}")
      file(REAL_PATH "${library}" real)
      execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner
                      RESULT_VARIABLE status ERROR_QUIET)
      # "libgsl27:amd64: /usr/lib/x86_64-linux-gnu/libgsl.so.27.0.0"
      if(status EQUAL 0 AND owner MATCHES "^([^:,]+)[:,]")
        set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

# The runtime libraries of CFITSIO, WCSLIB, libgd, netpbm, GSL and libtiff
# are all named, even one that no tool calls into yet, so that the package
# does not change its dependencies as the tools grow. dpkg-shlibdeps gives
# the libraries the tools link, with the lowest versions their symbols
# need, and the C and C++ runtimes; the part above adds, when cpack runs,
# the rest of the six without a version (cmake/cpack-depends.cmake).
set(pk_runtime_packages)
foreach(entry cfitsio:cfitsio:libcfitsio10 wcslib:wcs:libwcs7 gd:gd:libgd3
              netpbm:netpbm:libnetpbm11 gsl:gsl:libgsl27 tiff:tiff:libtiff6)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 stem)
  list(GET entry 2 fallback)
  pk_runtime_package(pk::${target} ${stem} ${fallback} package)
  list(APPEND pk_runtime_packages "${package}=${stem}")
endforeach()
find_program(PK_DPKG_SHLIBDEPS dpkg-shlibdeps)
get_property(pk_tools GLOBAL PROPERTY PK_TOOLS)
set(pk_tool_files)
foreach(tool IN LISTS pk_tools)
  list(APPEND pk_tool_files "$<TARGET_FILE:${tool}>")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"set(PK_RUNTIME_PACKAGES \"${pk_runtime_packages}\")
set(PK_PACKAGED_TOOLS \"${pk_tool_files}\")
set(PK_DPKG_SHLIBDEPS \"${PK_DPKG_SHLIBDEPS}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/cpack-depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)

include(CPack)
