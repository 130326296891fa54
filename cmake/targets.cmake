# One helper per kind of target, so every unit, tool and test is built alike.

# pk_add_unit(<name> SOURCES ... DEPS ...): a static library unit of lib/.
# Its headers are included by unit path, e.g. "imgcore/stats.h".
function(pk_add_unit name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE pk_options)
  set_property(GLOBAL APPEND PROPERTY PK_UNITS ${name})
endfunction()

# pk_add_tool(<name> DEPS ...): tools/<name>/main.cpp, installed with its man page.
function(pk_add_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES main.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pk_options)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY PK_TOOLS ${name})
endfunction()

# pk_add_test(<name> SOURCES ... DEPS ... [TOOLS ...]): a GoogleTest program
# registered with CTest. TOOLS are built first so tool tests can run them.
function(pk_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TOOLS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pktest_support GTest::gtest_main pk_options)
  if(ARG_TOOLS)
    add_dependencies(${name} ${ARG_TOOLS})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "PK_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# pk_add_subdirectories(): every direct subdirectory that has a CMakeLists.txt,
# so a new unit, tool or test folder needs no edit of the parent list.
macro(pk_add_subdirectories)
  file(GLOB _pk_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _pk_children)
  foreach(_pk_child IN LISTS _pk_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_pk_child}/CMakeLists.txt)
      add_subdirectory(${_pk_child})
    endif()
  endforeach()
endmacro()

# pk_link_existing_units(<target>): every library unit pk_add_unit defined,
# for programs (demo generators, benchmarks, fuzz harnesses) that may use
# any of them. lib/ is added before the folders of those programs.
function(pk_link_existing_units target)
  get_property(units GLOBAL PROPERTY PK_UNITS)
  target_link_libraries(${target} PRIVATE ${units})
endfunction()

# pk_add_unit_tests(<unit> [DEPS ...]): every *_test.cpp of the current folder
# becomes one GoogleTest program <unit>_test linked with the unit.
function(pk_add_unit_tests unit)
  cmake_parse_arguments(ARG "" "" "DEPS;TOOLS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  pk_add_test(${unit}_test SOURCES ${sources} DEPS ${unit} ${ARG_DEPS} TOOLS ${ARG_TOOLS})
endfunction()
