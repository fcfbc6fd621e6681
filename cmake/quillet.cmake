# quillet_tests(<label> SOURCES <files…> LIBS <targets…>)
# One test program per folder, its cases registered with CTest under the folder's
# label and "unit", so the sanitizer run can pick the unit tests alone.
function(quillet_tests label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target ${label}_test)
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "unit;${label}" TIMEOUT 120)
endfunction()
