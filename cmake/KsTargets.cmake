# The program's own code (src/) is also kept clean of shadowed names and of implicit
# conversions that can change a value or its sign; KS_WERROR makes any warning there an
# error (the test script builds with it).
option(KS_WERROR "Treat warnings in src/ as errors" OFF)
set(KS_SRC_WARNINGS -Wshadow -Wconversion -Wsign-conversion)
if(KS_WERROR)
  list(APPEND KS_SRC_WARNINGS -Werror)
endif()

# ks_add_library(<dir> SOURCES ... DEPS ...): the static library ks_<dir> of one subsystem.
function(ks_add_library dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ks_${dir} STATIC ${ARG_SOURCES})
  target_include_directories(ks_${dir} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ks_${dir} PUBLIC ${ARG_DEPS})
  target_compile_options(ks_${dir} PRIVATE ${KS_SRC_WARNINGS})
endfunction()

# ks_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [ALONE]): one GoogleTest executable
# registered with CTest. Test data lives in tests/data; tests find it through KS_TEST_DATA.
# ALONE: its tests run while no other test does (they need a quiet shared server).
function(ks_add_test name)
  cmake_parse_arguments(ARG "ALONE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Function names in stack traces, which some tests read.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KS_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
    KS_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(alone "")
  if(ARG_ALONE)
    set(alone RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" ${alone})
endfunction()
