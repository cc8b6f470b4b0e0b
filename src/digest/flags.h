/*
 * Defines SqlDigestFlags, a 32-bit mask whose named constants are single bits. Options and digest
 * levels combine them with | and test them with Has.
 */
#pragma once
// The bit set that steers one digest run.
#include <cstdint>
#include <string>

namespace ks {

struct SqlDigestFlags {
    static constexpr uint32_t Mysql = 0x00002;
    static constexpr uint32_t Pgsql = 0x00004;
    static constexpr uint32_t Cstar = 0x00008;
    static constexpr uint32_t AnsiQuotes = 0x00010;
    static constexpr uint32_t StripSelectColumns = 0x00020;
    static constexpr uint32_t StripSelectColumnsOnTruncate = 0x00040;
    static constexpr uint32_t StripUpdateColumns = 0x00080;
    static constexpr uint32_t StripUpdateColumnsOnTruncate = 0x00100;
    static constexpr uint32_t StripInsertColumns = 0x00200;
    static constexpr uint32_t DigestTagNames = 0x00400;
    static constexpr uint32_t DigestTagValues = 0x00800;
    static constexpr uint32_t CollectComments = 0x01000;
    static constexpr uint32_t NoLengthLimit = 0x02000;
    static constexpr uint32_t TruncateMultiStatements = 0x04000;
    static constexpr uint32_t CollapseSelectTables = 0x08000;
    static constexpr uint32_t CollapseSelectTablesOnTruncate = 0x10000;
    static constexpr uint32_t CollapseWhere = 0x20000;
    static constexpr uint32_t CollapseWhereOnTruncate = 0x40000;

    // Zero by default. Bits that have no named constant are kept exactly as given.
    uint32_t Bits = 0;

    constexpr SqlDigestFlags() = default;
    // Implicit, so raw masks such as 0 or a looked-up uint32_t can be passed or or-ed in wherever
    // flags are expected.
    constexpr SqlDigestFlags(uint32_t bits) : Bits(bits) {}  // NOLINT(google-explicit-constructor)

    // True when any bit of the mask is set, so a mask of several bits asks "any of these", not
    // "all of these".
    constexpr bool Has(uint32_t bit) const { return (Bits & bit) != 0; }
    constexpr SqlDigestFlags operator|(SqlDigestFlags o) const { return SqlDigestFlags(Bits | o.Bits); }
    constexpr SqlDigestFlags& operator|=(SqlDigestFlags o) {
        Bits |= o.Bits;
        return *this;
    }
    friend constexpr bool operator==(SqlDigestFlags, SqlDigestFlags) = default;

    // The names of the printable bits joined by " | ", e.g. "mysql | ansi_quotes".
    std::string String() const;
};

}  // namespace ks
