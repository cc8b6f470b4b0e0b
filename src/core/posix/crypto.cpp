#include "core/crypto.h"

#include <openssl/md5.h>
#include <openssl/rand.h>

#include <climits>

namespace ks::crypto {

Md5Digest Md5(std::span<const uint8_t> bytes) {
    static_assert(sizeof(Md5Digest) == MD5_DIGEST_LENGTH);
    Md5Digest d;
    // MD5() is deprecated in OpenSSL 3 only as a low-level API; it is exact and fast.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(bytes.data(), bytes.size(), d.data());
#pragma GCC diagnostic pop
    return d;
}

bool SecureRandom(std::span<uint8_t> out) {
    if (out.empty()) return true;
    if (out.size() > INT_MAX) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace ks::crypto
