#include "core/crypto.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "core/error.h"

namespace ks::crypto {
namespace {

// The MD5 provider is opened once; hash objects made from it may be used from any thread.
BCRYPT_ALG_HANDLE md5Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return provider;
}

}  // namespace

Md5Digest Md5(std::span<const uint8_t> bytes) {
    Md5Digest d{};
    BCRYPT_ALG_HANDLE provider = md5Provider();
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Every Windows since Vista has MD5 in CNG; without it no id can be made at all.
    if (provider == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
        throw ProgrammingFault("MD5 is not available from the system's CNG provider");
    }
    bool ok = true;
    std::span<const uint8_t> rest = bytes;
    while (ok && !rest.empty()) {
        const ULONG n = rest.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(rest.size());
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(rest.data()), n, 0));
        rest = rest.subspan(n);
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0));
    BCryptDestroyHash(hash);
    if (!ok) throw ProgrammingFault("MD5 hashing failed in the system's CNG provider");
    return d;
}

bool SecureRandom(std::span<uint8_t> out) {
    std::span<uint8_t> rest = out;
    while (!rest.empty()) {
        const ULONG n = rest.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(rest.size());
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, rest.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        rest = rest.subspan(n);
    }
    return true;
}

}  // namespace ks::crypto
