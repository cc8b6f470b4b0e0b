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

# The platform layer (posix/ or win32/ chosen inside) and metrics delivery.
foreach(dir IN ITEMS platform delivery)
  add_subdirectory(src/${dir})
endforeach()
