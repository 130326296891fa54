# External libraries, all found through pkg-config. A missing one stops the
# configure step with the name of the Debian package that provides it.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config "
                      "(scripts/install-deps.sh installs everything)")
endif()

# pk_require_pkg(<target suffix> <pkg-config module> <Debian package>)
# defines the imported target pk::<suffix>.
function(pk_require_pkg name module debian)
  pkg_check_modules(PKDEP_${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT PKDEP_${name}_FOUND)
    message(FATAL_ERROR "${module} not found through pkg-config: install the Debian "
                        "package ${debian} (scripts/install-deps.sh installs everything)")
  endif()
  add_library(pk::${name} ALIAS PkgConfig::PKDEP_${name})
endfunction()

pk_require_pkg(cfitsio cfitsio libcfitsio-dev)
pk_require_pkg(wcslib wcslib wcslib-dev)
pk_require_pkg(gd gdlib libgd-dev)
pk_require_pkg(netpbm netpbm libnetpbm-dev)
pk_require_pkg(gsl gsl libgsl-dev)
pk_require_pkg(tiff libtiff-4 libtiff-dev)

# pk_require_lib(<target suffix> <library> <header> <Debian package>): a
# library that ships no pkg-config file, found by its name and header.
function(pk_require_lib name library header debian)
  find_library(PKLIB_${name} NAMES ${library})
  find_path(PKINC_${name} NAMES ${header})
  if(NOT PKLIB_${name} OR NOT PKINC_${name})
    message(FATAL_ERROR "lib${library} (${header}) not found: install the Debian package "
                        "${debian} (scripts/install-deps.sh installs everything)")
  endif()
  add_library(pk::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(pk::${name} PROPERTIES IMPORTED_LOCATION ${PKLIB_${name}}
                        INTERFACE_INCLUDE_DIRECTORIES ${PKINC_${name}})
endfunction()

# sep: Source Extractor's background and detection as a C library.
pk_require_lib(sep sep sep.h libsep-dev)
