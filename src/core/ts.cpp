/*
 * Converts between wall-clock time and whole Unix seconds, picks a per-salt instant within a
 * window, and turns secure random bytes into hex.
 */
#include "core/ts.h"

#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "core/ids.h"

namespace ks {
namespace ts {

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(WallTime t) {
    return static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

WallTime Time(Ts t) { return WallTime(std::chrono::seconds(t)); }

Ts RandomlyWithin(Ts t, Ts window, std::initializer_list<uint64_t> salts) {
    if (window == 0) return t;
    // Example: with window 300, every t from 900 to 1199 gives 900 plus the same offset.
    return RandomlyWithinNext(t - t % window, window, salts);
}

Ts RandomlyWithinNext(Ts t, Ts window, std::initializer_list<uint64_t> salts) {
    if (window == 0) return t;
    uint32_t v = t;
    // Only the first salt counts, truncated to 32 bits and added with wraparound.
    if (salts.size() > 0) v += static_cast<uint32_t>(*salts.begin());
    const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v)};
    // The offset is the upper half of IDFromBytes of v's big-endian bytes.
    const auto first4 = static_cast<uint32_t>(IDFromBytes(be) >> 32);
    return t + first4 % window;
}

}  // namespace ts

std::string Rand(size_t length) {
    std::vector<uint8_t> buf(length);
    if (!crypto::SecureRandom(buf)) {
        throw ProgrammingFault("no secure random bytes available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two hex digits, so length 16 gives 32 characters.
    out.reserve(length * 2);
    for (unsigned char b : buf) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace ks
