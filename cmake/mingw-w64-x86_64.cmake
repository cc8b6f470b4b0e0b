# Cross-builds for Windows x86-64 with Debian's mingw-w64 toolchain, the posix-threads
# variant (std::thread and std::mutex need it). The runtime libraries are linked
# statically so the .exe files run on Windows, and under wine, without extra DLLs.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=$PWD/build-win-deps/prefix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KS_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and the prefixes given in
# CMAKE_PREFIX_PATH (the cross-built dependencies), never from the build machine.
# A prefix given in CMAKE_PREFIX_PATH is also a root, so that its packages are found as they are.
set(CMAKE_FIND_ROOT_PATH /usr/${KS_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files, those of the given prefixes.
set(_ks_pc_dirs "")
foreach(_ks_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _ks_pc_dirs ${_ks_prefix}/lib/pkgconfig ${_ks_prefix}/share/pkgconfig)
endforeach()
list(APPEND _ks_pc_dirs /usr/${KS_MINGW_TRIPLE}/lib/pkgconfig)
string(REPLACE ";" ":" _ks_pc_dirs "${_ks_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_ks_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests and tools run under wine on the build machine.
find_program(KS_WINE_PROGRAM NAMES wine wine64)
if(KS_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KS_WINE_PROGRAM})
endif()
