# Turns a PEM bundle of root certificates into a C++ source carrying it as one array.
# cmake -DIN=bundle.pem -DOUT=root_bundle.cpp -P gen_root_bundle.cmake
file(READ "${IN}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
string(FIND "${pem}" ")ksroots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time; do not edit.
#include <cstddef>
#pragma GCC diagnostic ignored \"-Woverlength-strings\"
extern const char kKsRootBundle[];
extern const std::size_t kKsRootBundleSize;
const char kKsRootBundle[] = R\"ksroots(${pem})ksroots\";
const std::size_t kKsRootBundleSize = sizeof(kKsRootBundle) - 1;
")
file(RENAME "${OUT}.tmp" "${OUT}")
