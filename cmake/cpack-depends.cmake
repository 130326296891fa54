# Read by cpack before it builds the package, through the
# CPackProjectConfig.cmake that cmake/packaging.cmake writes (it sets
# PK_RUNTIME_PACKAGES, PK_PACKAGED_TOOLS and PK_DPKG_SHLIBDEPS): the
# dependencies that dpkg-shlibdeps cannot see are decided here, from the
# built tools.

# True when one of the tools has lib<stem>.so.* among its needed libraries.
function(pk_tools_link stem out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(tool IN LISTS PK_PACKAGED_TOOLS)
    execute_process(COMMAND readelf -d "${tool}" OUTPUT_VARIABLE dynamic ERROR_QUIET)
    if(dynamic MATCHES "\\[lib${stem}\\.so")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(pk_depends)
foreach(entry IN LISTS PK_RUNTIME_PACKAGES)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
  set(package ${CMAKE_MATCH_1})
  set(stem ${CMAKE_MATCH_2})
  set(linked FALSE)
  if(PK_DPKG_SHLIBDEPS)
    pk_tools_link(${stem} linked)
  endif()
  if(NOT linked)
    list(APPEND pk_depends ${package})
  endif()
endforeach()
if(PK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  list(APPEND pk_depends libc6 libstdc++6 libgcc-s1)
endif()
list(JOIN pk_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
