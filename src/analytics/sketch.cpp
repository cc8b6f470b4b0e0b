/*
 * Builds the prime and CRC helpers behind the two timestamp sketches, and the sketches themselves.
 * Each sketch is seven arrays whose lengths are seven consecutive primes from SketchModuli, so a
 * key lands at a different index in each array, and a slot of 0 marks it empty. VerifiedSketch
 * packs the time with the key's low 32 bits to tell a certain hit from a collision, and keeps
 * lower and upper counts of distinct keys. PlainSketch stores only the time and answers with the
 * smallest stored value. Both return 0 when any of a key's slots is empty.
 */
#include "analytics/sketch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "core/error.h"

namespace ks {

namespace {

constexpr uint64_t kPrimeLimit = 1498112;

// Bit i says whether 2*i+1 is prime, for the odd numbers below kPrimeLimit.
const std::vector<bool>& oddPrimeTable() {
    // Built once, on first use; later calls share the same table.
    static const std::vector<bool> table = [] {
        std::vector<bool> t(kPrimeLimit / 2, true);
        t[0] = false;  // 1
        // Only odd numbers are sieved: crossing out starts at p*p and steps by 2p, which skips
        // even multiples.
        for (uint64_t i = 1; (2 * i + 1) * (2 * i + 1) < kPrimeLimit; ++i) {
            if (!t[i]) continue;
            const uint64_t p = 2 * i + 1;
            for (uint64_t m = p * p; m < kPrimeLimit; m += 2 * p) t[m / 2] = false;
        }
        return t;
    }();
    return table;
}

const std::array<uint64_t, 256>& crcTable() {
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

template <class Arrays>
std::string arraysString(const Arrays& s) {
    std::string out;
    for (const auto& a : s) out += fmt::format("Modulus {}: [{}]\n", a.size(), fmt::join(a, " "));
    return out;
}

}  // namespace

std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count) {
    std::vector<uint64_t> out;
    if (count == 0) return out;
    // 2 is the only even prime, so it is added by hand and the odd scan starts at 3.
    if (start <= 2) {
        out.push_back(2);
        start = 3;
    }
    const auto& t = oddPrimeTable();
    // Stops at the table's end, so fewer than count primes come back near kPrimeLimit; e.g.
    // GetPrimesFrom(10, 3) gives 11, 13, 17.
    for (uint64_t i = start / 2; i < t.size() && out.size() < count; ++i) {
        if (t[i] && 2 * i + 1 >= start) out.push_back(2 * i + 1);
    }
    return out;
}

uint64_t Crc64XzUpdate(uint64_t crc, std::string_view data) {
    const auto& t = crcTable();
    // Inverting on entry and exit makes updates chain: Crc64XzUpdate(Crc64XzUpdate(0, a), b)
    // equals the value for a followed by b.
    crc = ~crc;
    for (char ch : data) crc = t[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint64_t Crc64Xz(std::string_view data) { return Crc64XzUpdate(0, data); }

std::array<uint64_t, 7> SketchModuli(uint64_t size) {
    // start is ceil(size*10/7); e.g. size 700 gives 1000 and moduli 1009, 1013, 1019, 1021, 1031,
    // 1033, 1039.
    const uint64_t start = (size * 10 + 6) / 7;
    const auto primes = GetPrimesFrom(start, 7);
    // A size too large for the prime table leaves fewer than seven primes and throws.
    if (primes.size() < 7) throw ProgrammingFault("NewSketch unsupported size");
    std::array<uint64_t, 7> m{};
    std::copy(primes.begin(), primes.end(), m.begin());
    return m;
}

// ---- verified sketch ----

VerifiedSketch::VerifiedSketch(uint64_t size) {
    const auto m = SketchModuli(size);
    for (size_t i = 0; i < 7; ++i) s_[i].assign(m[i], 0);
    // 70% of the smallest array, rounded up: 707 for 1009.
    capacity_ = (m[0] * 7 + 9) / 10;
}

std::pair<Ts, SeenCertainty> VerifiedSketch::LookupAndUpdate(uint64_t key, Ts now) {
    // A now of 0 is raised to 1, so a stored entry is never 0, the empty marker.
    if (firstValue_ == 0) {
        if (now == 0) now = 1;
        firstValue_ = lastValue_ = now;
    } else if (now < lastValue_) {
        now = lastValue_;
    } else {
        lastValue_ = now;
    }
    const uint64_t low = key & 0xFFFFFFFFull;
    const uint64_t entryNew = (static_cast<uint64_t>(now) << 32) | low;
    SeenCertainty cert = SeenCertainty::PossiblySeen;
    uint64_t answer = 0xFFFFFFFFull;
    for (auto& arr : s_) {
        uint64_t& slot = arr[key % arr.size()];
        if (cert != SeenCertainty::NotSeen) {
            // Any empty slot proves the key absent, even after an earlier match.
            if (slot == 0) {
                cert = SeenCertainty::NotSeen;
                answer = 0;
            } else if (cert == SeenCertainty::PossiblySeen) {
                // The first matching key half gives the answer; later non-empty slots are not
                // compared.
                if ((slot & 0xFFFFFFFFull) == low) {
                    cert = SeenCertainty::Seen;
                    answer = slot >> 32;
                } else {
                    // With no match, the oldest time among the slots is the answer.
                    answer = std::min(answer, slot >> 32);
                }
            }
        }
        slot = entryNew;
    }
    // usedLower_ counts keys known to be new, usedUpper_ also the uncertain ones, bounding the
    // distinct-key count from both sides.
    if (cert == SeenCertainty::NotSeen) {
        ++usedLower_;
        ++usedUpper_;
    } else if (cert == SeenCertainty::PossiblySeen) {
        ++usedUpper_;
    }
    return {static_cast<Ts>(answer), cert};
}

void VerifiedSketch::Reset() {
    for (auto& a : s_) std::fill(a.begin(), a.end(), 0);
    usedLower_ = usedUpper_ = 0;
    firstValue_ = lastValue_ = 0;
}

std::string VerifiedSketch::String() const { return arraysString(s_); }

// ---- plain sketch ----

PlainSketch::PlainSketch(uint64_t size) {
    const auto m = SketchModuli(size);
    for (size_t i = 0; i < 7; ++i) s_[i].assign(m[i], 0);
    capacity_ = (m[0] * 7 + 9) / 10;
}

Ts PlainSketch::Lookup(uint64_t key) const {
    Ts best = 0xFFFFFFFFu;
    for (const auto& arr : s_) {
        const Ts v = arr[key % arr.size()];
        // Any empty slot means the key was not stored since the last Reset.
        if (v == 0) return 0;
        best = std::min(best, v);
    }
    return best;
}

void PlainSketch::Update(uint64_t key, Ts value) {
    for (auto& arr : s_) arr[key % arr.size()] = value;
}

Ts PlainSketch::LookupAndUpdate(uint64_t key, Ts value) {
    Ts best = 0xFFFFFFFFu;
    bool empty = false;
    for (auto& arr : s_) {
        uint32_t& slot = arr[key % arr.size()];
        // Unlike Lookup, this does not stop at an empty slot, so every array gets the new value.
        if (slot == 0) empty = true;
        best = std::min(best, slot);
        slot = value;
    }
    return empty ? 0 : best;
}

void PlainSketch::Reset() {
    for (auto& a : s_) std::fill(a.begin(), a.end(), 0);
}

std::string PlainSketch::String() const { return arraysString(s_); }

}  // namespace ks
