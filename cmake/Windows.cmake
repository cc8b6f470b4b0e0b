# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake, dependencies from
# scripts/build-win-deps): the libraries and programs that build for Windows so far.
# localtime_r and gmtime_r, as on POSIX systems; the C library's printf family follows
# C99 too.
add_compile_definitions(_POSIX_C_SOURCE=200809L)

# Every program opens its files and standard streams in binary mode, as on POSIX systems.
add_library(ks_win32_binary_stdio OBJECT ${CMAKE_SOURCE_DIR}/src/platform/win32/binary_stdio.cpp)
link_libraries(ks_win32_binary_stdio)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

foreach(dir IN ITEMS core log config query digest)
  add_subdirectory(src/${dir})
endforeach()
add_subdirectory(tools/ks-sql-digest)

# The platform layer (posix/ or win32/ chosen inside) and metrics delivery.
foreach(dir IN ITEMS platform delivery)
  add_subdirectory(src/${dir})
endforeach()

# Capture, TCP reassembly and the MySQL decoder. The capture layer is compiled against
# libpcap's public headers (from scripts/build-win-deps) and loads Npcap's wpcap.dll at
# run time, so nothing links against it; zlib is Debian's mingw build.
# zlib is linked statically, like the runtime libraries.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_path(KS_PCAP_INCLUDE_DIR pcap/pcap.h REQUIRED)
add_library(PCAP::Headers INTERFACE IMPORTED)
target_include_directories(PCAP::Headers INTERFACE ${KS_PCAP_INCLUDE_DIR})
# libpcap's headers bring in windows.h: without its GDI part (whose ERROR macro meets the
# logger's level names) and without its min and max macros.
target_compile_definitions(PCAP::Headers INTERFACE WIN32_LEAN_AND_MEAN NOGDI NOMINMAX)
foreach(dir IN ITEMS capture tcp mysql pipeline)
  add_subdirectory(src/${dir})
endforeach()
add_subdirectory(tools/ks-query-events)
# The stand-in wpcap.dll of scripts/build-win-deps (libpcap without a capture back end:
# capture files only) for the tests under wine: ks_use_standin_wpcap(<target>) puts it
# beside the program, where the run-time loading finds it, and links its import library
# for tests that call libpcap themselves (to write or check capture files).
get_filename_component(KS_PCAP_PREFIX ${KS_PCAP_INCLUDE_DIR} DIRECTORY)
set(KS_PCAP_STANDIN_DLL ${KS_PCAP_PREFIX}/bin/wpcap.dll)
function(ks_use_standin_wpcap target)
  target_link_libraries(${target} PRIVATE ${KS_PCAP_PREFIX}/lib/libwpcap.dll.a)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KS_PCAP_STANDIN_DLL} $<TARGET_FILE_DIR:${target}>)
endfunction()

# The API client (libcurl with Schannel from scripts/build-win-deps), query analytics and
# the agent itself.
find_package(CURL REQUIRED CONFIG)
foreach(dir IN ITEMS api analytics app)
  add_subdirectory(src/${dir})
endforeach()

# Tests: GoogleTest programs built from the same tests/<dir> lists as on Linux, run under
# wine by scripts/test-windows (they cannot run at build time, so nothing is discovered
# here). Each program is recorded in tests/windows-tests.txt of the build tree, one path a
# line, written once every directory has added its tests. A test directory that builds for
# Windows is one more line at the end of this section.
if(KS_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)

  set(KS_WINDOWS_TEST_LIST ${CMAKE_BINARY_DIR}/tests/windows-tests.txt)
  # ks_add_test(<name> SOURCES ... DEPS ... LABELS ...): as cmake/KsTargets.cmake's, for
  # Windows. Test data and the build tree are found through the same Linux paths: wine maps
  # them (drive Z: is /).
  function(ks_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    # GCC 12 warns, wrongly, of overlapping copies in std::string's inlined code at -O2
    # (GCC bug 105651) and of out-of-bounds copies and over-reads in std::vector's inlined code; the
    # tests' byte building fills the build log with them.
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overread)
    target_compile_definitions(${name} PRIVATE
      KS_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
      KS_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # ctest --test-dir build-win runs it too, through the toolchain's wine.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_property(GLOBAL APPEND PROPERTY KS_WINDOWS_TESTS ${name})
  endfunction()

  function(ks_write_windows_test_list)
    get_property(names GLOBAL PROPERTY KS_WINDOWS_TESTS)
    set(content "")
    foreach(name IN LISTS names)
      string(APPEND content "$<TARGET_FILE:${name}>\n")
    endforeach()
    file(GENERATE OUTPUT ${KS_WINDOWS_TEST_LIST} CONTENT "${content}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ks_write_windows_test_list)

  # The target that builds every Windows test program.
  add_custom_target(ks-windows-tests)
  function(ks_windows_tests_target)
    get_property(names GLOBAL PROPERTY KS_WINDOWS_TESTS)
    if(names)
      add_dependencies(ks-windows-tests ${names})
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ks_windows_tests_target)

  # The test directories that build for Windows, one a line.
  add_subdirectory(tests/core)
  add_subdirectory(tests/log)
  add_subdirectory(tests/config)
  add_subdirectory(tests/digest)
  add_subdirectory(tests/platform)
  add_subdirectory(tests/delivery)
  add_subdirectory(tests/capture)
  add_subdirectory(tests/tcp)
  add_subdirectory(tests/mysql)
  add_subdirectory(tests/pipeline)
  add_subdirectory(tests/api)
  add_subdirectory(tests/analytics)
endif()
