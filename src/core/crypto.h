#pragma once
// The two cryptographic primitives the core needs, from the platform's own library:
// OpenSSL's libcrypto on Linux, the CNG (bcrypt) API on Windows.
#include <array>
#include <cstdint>
#include <span>

namespace ks::crypto {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest Md5(std::span<const uint8_t> bytes);
// Fills `out` with bytes from the system's secure random generator; false when it has none.
bool SecureRandom(std::span<uint8_t> out);

}  // namespace ks::crypto
