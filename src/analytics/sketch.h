#pragma once
// Fixed-size "last seen" sketches for 64-bit keys, the primes that size them, and the
// CRC-64 used to key tag pairs. Every operation touches exactly seven slots; memory is
// fixed at creation.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/telemetry.h"

namespace ks {

// The first `count` primes >= start, from a table of the primes below 1,498,112;
// fewer when the table runs out.
std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count);

// CRC-64/XZ (ECMA-182 polynomial, reflected, initial value and final XOR all ones).
uint64_t Crc64Xz(std::string_view data);
// Continues a CRC over further bytes: Crc64XzUpdate(Crc64XzUpdate(0, a), b) == Crc64Xz(a + b).
uint64_t Crc64XzUpdate(uint64_t crc, std::string_view data);

enum class SeenCertainty : uint8_t { NotSeen = 0, PossiblySeen = 1, Seen = 2 };

// The seven array lengths of a sketch of `size` keys: the seven primes from
// ceil(size * 10 / 7) upward. Throws ProgrammingFault("NewSketch unsupported size").
std::array<uint64_t, 7> SketchModuli(uint64_t size);

// Remembers, per key, the last time it was seen, and verifies the key's low 32 bits so
// that it can tell "seen" from "possibly seen".
class VerifiedSketch {
public:
    explicit VerifiedSketch(uint64_t size);
    // Returns the time the key was last seen (0 when not seen) and how sure that is,
    // then records `now` for it. Times never go backwards.
    std::pair<Ts, SeenCertainty> LookupAndUpdate(uint64_t key, Ts now);
    void Reset();
    std::string String() const;
    uint64_t Capacity() const { return capacity_; }
    uint64_t UsedLower() const { return usedLower_; }
    uint64_t UsedUpper() const { return usedUpper_; }

private:
    std::array<std::vector<uint64_t>, 7> s_;
    uint64_t capacity_ = 0;
    uint64_t usedLower_ = 0, usedUpper_ = 0;
    Ts firstValue_ = 0, lastValue_ = 0;
};

// Remembers, per key, approximately when it was last seen; no key verification.
class PlainSketch {
public:
    explicit PlainSketch(uint64_t size);
    Ts Lookup(uint64_t key) const;
    void Update(uint64_t key, Ts value);
    Ts LookupAndUpdate(uint64_t key, Ts value);
    uint64_t Capacity() const { return capacity_; }
    void Reset();
    std::string String() const;

private:
    std::array<std::vector<uint32_t>, 7> s_;
    uint64_t capacity_ = 0;
};

}  // namespace ks
