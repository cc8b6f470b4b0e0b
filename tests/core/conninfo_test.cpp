/*
 * Checks that a type-2 hint holding five newline-separated lines (id, user, database, query id,
 * running seconds) decodes into a Conninfo whose address comes from the hint. It also checks that
 * malformed, wrongly typed or null hints decode to an empty Conninfo and are not important.
 * Finally, EncodeConninfo must produce hints that decode back.
 */
#include "core/conninfo.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

// Builds a hint with the given value and a fixed address. The type defaults to 2, the only type
// these tests see accepted.
MetricAgentData hint(std::string value, uint8_t type = 2) {
    return MetricAgentData{type, "10.0.0.7:51234", std::move(value)};
}

TEST(Conninfo, DecodesFiveLines) {
    const MetricAgentData m = hint("42\nalice\nshop\n18446744073709551615\n30");
    const Conninfo c = DecodeConninfo(m);
    // The query id may be the largest unsigned 64-bit value.
    EXPECT_EQ(c, (Conninfo{"42", "10.0.0.7:51234", "alice", "shop", 18446744073709551615ULL, 30}));
    EXPECT_TRUE(IsConninfoImportant(m));
}

TEST(Conninfo, EmptyDatabaseAndZeroQueryAreValid) {
    // An empty database line and zero for both numbers still decode fully.
    const MetricAgentData m = hint("7\nbob\n\n0\n0");
    EXPECT_EQ(DecodeConninfo(m), (Conninfo{"7", "10.0.0.7:51234", "bob", "", 0, 0}));
    // Decodes fully, but a statement running for no time does not matter now.
    EXPECT_FALSE(IsConninfoImportant(m));
}

TEST(Conninfo, InvalidHintsDecodeToNothing) {
    const struct {
        const char* why;
        MetricAgentData m;
    } cases[] = {
        {"four lines", hint("42\nalice\nshop\n5")},
        {"six lines", hint("42\nalice\nshop\n5\n3\nextra")},
        {"trailing line feed", hint("42\nalice\nshop\n5\n3\n")},
        {"empty id", hint("\nalice\nshop\n5\n3")},
        {"negative running time", hint("42\nalice\nshop\n5\n-1")},
        {"running time not a number", hint("42\nalice\nshop\n5\n3s")},
        {"running time empty", hint("42\nalice\nshop\n5\n")},
        {"running time beyond a signed 64 bits", hint("42\nalice\nshop\n5\n9223372036854775808")},
        {"query id negative", hint("42\nalice\nshop\n-5\n3")},
        {"query id beyond 64 bits", hint("42\nalice\nshop\n18446744073709551616\n3")},
        {"query id empty", hint("42\nalice\nshop\n\n3")},
        {"a server variable", hint("42\nalice\nshop\n5\n3", 1)},
        {"type none", hint("42\nalice\nshop\n5\n3", 0)},
    };
    // Each case breaks one rule: exactly five lines with no trailing line feed, a non-empty id, a
    // non-negative running time within signed 64 bits, a non-empty query id within unsigned 64
    // bits, or type 2.
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeConninfo(c.m), Conninfo{}) << c.why;
        EXPECT_FALSE(IsConninfoImportant(c.m)) << c.why;
    }
    EXPECT_EQ(DecodeConninfo(nullptr), Conninfo{});
    EXPECT_FALSE(IsConninfoImportant(nullptr));
}

TEST(Conninfo, LargestRunningTimeIsKept) {
    const MetricAgentData m = hint("1\nu\nd\n1\n9223372036854775807");
    // INT64_MAX is accepted as a running time, while one more is rejected among the invalid cases.
    EXPECT_EQ(DecodeConninfo(m).runtimeSecs, INT64_MAX);
}

TEST(Conninfo, EncodedHintsDecodeBack) {
    const Conninfo cases[] = {
        {"42", "10.0.0.7:51234", "alice", "shop", 18446744073709551615ULL, 30},
        {"7", "[::1]:40000", "bob", "", 0, 0},
        {"9", "127.0.0.1:1", "", "", 5, 0},
    };
    for (const auto& c : cases) {
        // Encoding sets Type to 2, and decoding restores each case, including empty user and
        // database fields.
        const MetricAgentData m = EncodeConninfo(c);
        EXPECT_EQ(m.Type, 2);
        EXPECT_EQ(DecodeConninfo(m), c) << m.Value;
    }
    // Line breaks inside a field cannot survive the five-line form; the other fields
    // still land on their own lines.
    const Conninfo odd{"1", "h:1", "ev\nil", "d\nb", 2, 3};
    EXPECT_EQ(DecodeConninfo(EncodeConninfo(odd)), (Conninfo{"1", "h:1", "ev il", "d b", 2, 3}));
}

}  // namespace
}  // namespace ks
