#pragma once
// The number encodings of the typed-record stream, shared by its encoder and decoder.
// Unsigned: below 128 one byte; otherwise the negated byte count, then the value big-endian
// in as few bytes as it needs. Signed: shifted left one bit, the low bit saying whether to
// complement. Floats: the IEEE-754 bits byte-reversed, sent as an unsigned.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ks::gob {

// Appends the unsigned encoding of `v` to `out`.
inline void PutUint(std::string& out, uint64_t v) {
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
        return;
    }
    char tmp[9];
    int n = 0;
    while (v != 0) {
        tmp[8 - n] = static_cast<char>(v & 0xff);
        v >>= 8;
        ++n;
    }
    tmp[8 - n] = static_cast<char>(-n);
    out.append(tmp + 8 - n, static_cast<size_t>(n + 1));
}

inline uint64_t ZigZag(int64_t i) {
    const auto u = static_cast<uint64_t>(i);
    return i < 0 ? ((~u) << 1) | 1 : u << 1;
}

inline int64_t UnZigZag(uint64_t u) { return static_cast<int64_t>((u & 1) != 0 ? ~(u >> 1) : u >> 1); }

inline void PutInt(std::string& out, int64_t i) { PutUint(out, ZigZag(i)); }

inline uint64_t FloatBits(double f) { return __builtin_bswap64(std::bit_cast<uint64_t>(f)); }
inline double BitsFloat(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

inline void PutFloat(std::string& out, double f) { PutUint(out, FloatBits(f)); }

inline void PutBytes(std::string& out, std::string_view s) {
    PutUint(out, s.size());
    out.append(s);
}

// Built-in type ids every stream knows without a definition.
enum BuiltinId : int64_t {
    kBoolId = 1,
    kIntId = 2,
    kUintId = 3,
    kFloatId = 4,
    kBytesId = 5,
    kStringId = 6,
    kComplexId = 7,
    kInterfaceId = 8,
    kWireTypeId = 16,
    kArrayTypeId = 17,
    kCommonTypeId = 18,
    kSliceTypeId = 19,
    kStructTypeId = 20,
    kFieldTypeId = 21,
    kFieldSliceId = 22,
    kMapTypeId = 23,
    kFirstUserId = 64,
};

}  // namespace ks::gob
