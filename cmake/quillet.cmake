# quillet_tests(<label> SOURCES <files…> LIBS <targets…>)
# One test program per folder, its cases registered with CTest under the one
# label "unit-<label>" (discovered tests can't carry a list of labels).
# `ctest -L` takes a regular expression: `-L unit` picks every unit test for
# the sanitizer run, `-L <label>` a folder's unit tests and its other tests.
#
# The sanitizer run needs only the unit tests' programs: `unit_tests` builds
# those (and the fuzz replays) without the tools, peers and interop tests.
#
# With QUILLET_UNIT_TESTS_IN_ALL off (scripts/test's optimised tree, since the
# sanitizer run already runs every unit test) the unit tests' programs build
# only through `unit_tests`, and CTest lists a program's tests once it is
# built. `ctest -LE '^unit-'` runs everything else.
add_custom_target(unit_tests)
# A test that can't run here (no X server, no /dev/fuse, not root) calls
# GTEST_SKIP(), which prints this; CTest then counts it as skipped, not passed.
set(QUILLET_GTEST_SKIPPED "\\[  SKIPPED \\]")

#
# ENVIRONMENT_MODIFICATION gives the program's tests one more change of their
# environment (CTest's property of that name), such as their own LSAN_OPTIONS.
# TEST_FILTER (a gtest filter) leaves out the cases that quillet_load_tests
# runs from the same sources.
function(quillet_tests label)
  cmake_parse_arguments(ARG "" "ENVIRONMENT_MODIFICATION;TEST_FILTER" "SOURCES;LIBS" ${ARGN})
  set(extra)
  if(ARG_ENVIRONMENT_MODIFICATION)
    set(extra ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
  endif()
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER "${ARG_TEST_FILTER}")
  endif()
  set(target ${label}_test)
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${ARG_SOURCES})
  if(NOT QUILLET_UNIT_TESTS_IN_ALL)
    set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # In the optimised tree the tests' own code builds at -O1, about a third
  # sooner than at -O3; the code under test keeps its libraries' -O3.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  # Under the sanitizers the tests' own code builds unoptimised, about a
  # third sooner; the libraries it checks keep the tree's level.
  if(QUILLET_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  add_dependencies(unit_tests ${target})
  # A test that reaches the account's key folder gets one of its own.
  gtest_discover_tests(${target} ${filter}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "unit-${label}" TIMEOUT 120
               ENVIRONMENT "XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${target}-data"
               SKIP_REGULAR_EXPRESSION "${QUILLET_GTEST_SKIPPED}" ${extra})
  if(NOT QUILLET_UNIT_TESTS_IN_ALL)
    quillet_tests_if_built(${target})
  endif()
endfunction()

# A program not built lists no tests, rather than one that fails.
function(quillet_tests_if_built target)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered)
  set(guard ${CMAKE_CURRENT_BINARY_DIR}/${target}_if_built.cmake)
  file(GENERATE OUTPUT ${guard}
       CONTENT "if(EXISTS \"$<TARGET_FILE:${target}>\")\n  include(\"${discovered}\")\nendif()\n")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} ${guard})
endfunction()

# quillet_load_tests(<label> TEST_FILTER <gtest filter> SOURCES <files…> LIBS <targets…>)
# The cases of a folder's tests that carry megabytes or thousands of
# handshakes through real sockets, or run long seeded simulations: the same
# sources as its unit tests, the cases TEST_FILTER picks (which the unit
# tests' program leaves out). They need real bytes and real time, which the
# sanitizers multiply many times over on a busy machine, so they build with
# everything else and run in the optimised tree under the label "<label>"
# (`ctest -LE '^unit-'` picks them up); the sanitizer tree's `unit_tests`
# doesn't build them.
function(quillet_load_tests label)
  cmake_parse_arguments(ARG "" "TEST_FILTER" "SOURCES;LIBS" ${ARGN})
  set(target ${label}_load_test)
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  gtest_discover_tests(${target} TEST_FILTER "${ARG_TEST_FILTER}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${label}" TIMEOUT 300
               ENVIRONMENT "XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${target}-data"
               SKIP_REGULAR_EXPRESSION "${QUILLET_GTEST_SKIPPED}")
  quillet_tests_if_built(${target})
endfunction()

# sorvel_window_tests(<name> SOURCES <files…> LIBS <targets…>)
# Tests that start GTK, fontconfig or GStreamer, or the launcher under an
# Xvfb of their own: those libraries keep memory that the leak check would
# report, so they build with everything else and run in the optimised tree,
# under the label "window" (`ctest -LE '^unit-'` picks them up). Each starts
# an Xvfb and a launcher: over a minute on a loaded machine.
function(sorvel_window_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target ${name}_window_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "window" TIMEOUT 180 SKIP_REGULAR_EXPRESSION "${QUILLET_GTEST_SKIPPED}")
endfunction()

# quillet_build_tool(<target>): a program the build itself runs (the page
# table, the launcher's archives). It is built without the sanitizers and
# without the fuzz tree's edge coverage: their runtimes are linked only into
# the programs under test, so an instrumented tool would not link.
function(quillet_build_tool target)
  target_compile_options(${target} PRIVATE -fno-sanitize=all -fno-sanitize-coverage=trace-pc)
  target_link_options(${target} PRIVATE -fno-sanitize=all)
endfunction()
