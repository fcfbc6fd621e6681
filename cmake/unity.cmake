# Unity builds: each target's files compiled a few at a time as one unit, so
# the Asio and coroutine templates they share are instantiated and optimised
# once per unit instead of once per file (about a third less compile time).
# Sixteen at a time: a library's sixteen files as one unit compile in a tenth
# less time than as two units of eight.
option(QUILLET_UNITY "compile each target's files a few at a time as one unit" ON)
set(QUILLET_UNITY_BATCH 16 CACHE STRING "files per unit of a unity build")
if(QUILLET_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns of a type without linkage (a coroutine's frame in an unnamed
  # namespace) used in a file other than the main one, which every file of
  # a unit but the generated one is.
  add_compile_options(-Wno-subobject-linkage)
endif()

# Every file names its log target kLog in its unnamed namespace: within a
# unit each file's kLog gets a name of its own.
set(QUILLET_UNITY_BEFORE [[
#define QUILLET_UNITY_PASTE(a, b) a##_##b
#define QUILLET_UNITY_NAME(a, b) QUILLET_UNITY_PASTE(a, b)
#define kLog QUILLET_UNITY_NAME(kLog, QUILLET_UNITY_FILE)]])

# Makes every C++ target under <dir> a unity build.
function(quillet_unity dir)
  if(NOT QUILLET_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QUILLET_UNITY_BATCH}
      UNITY_BUILD_UNIQUE_ID QUILLET_UNITY_FILE
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${QUILLET_UNITY_BEFORE}"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLog")
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quillet_unity(${subdir})
  endforeach()
endfunction()
