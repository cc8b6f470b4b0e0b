#include "core/ids.h"

#include <openssl/md5.h>

namespace ks {

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
    unsigned char d[MD5_DIGEST_LENGTH];
    // MD5() is deprecated in OpenSSL 3 only as a low-level API; it is exact and fast.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(bytes.data(), bytes.size(), d);
#pragma GCC diagnostic pop
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return v;
}

uint64_t IDFromString(std::string_view text) {
    return IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace ks
