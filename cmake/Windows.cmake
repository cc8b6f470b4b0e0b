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

foreach(dir IN ITEMS core log query digest)
  add_subdirectory(src/${dir})
endforeach()
add_subdirectory(tools/ks-sql-digest)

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
