/*
 * Tests how prepared-statement parameters in the binary protocol are decoded and turned back into
 * query text. decodeParameter reads one value of a given type at a position and moves the position
 * past it; rebuildQuery puts values into the "?" marks of the prepared text. ProcessExecuteParams
 * reads an execute payload (null bitmap, bound flag, types, values) into a TextProducer whose
 * String() is the rebuilt text. It also saves bound types in the caller's buffer for later
 * executes, and it can refill a recycled producer. The last test checks StatementTable lookup and
 * its least-recently-used order.
 */
#include "mysql/statement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;

// Copies the float's bit pattern into an integer with memcpy, which avoids the undefined behaviour
// of a pointer cast, and writes it as 4 little-endian bytes, the way an execute carries a FLOAT
// value.
Bytes f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return le(u, 4);
}
// The 8-byte counterpart of f32, for DOUBLE values.
Bytes f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return le(u, 8);
}

TEST(Statement, DecodeParameterTypes) {
    struct Case {
        const char* name;
        uint8_t type;
        bool isUnsigned;
        Bytes bytes;
        std::string text;  // as rebuilt; "" with err set means failure
        std::string err;
    };
    // Type numbers are the protocol's column type codes, named by each case. The short case reads
    // 0x8000 as two's complement when signed (-32768) and as 32768 when unsigned. The int24 case
    // takes four bytes, like long. A zero-length DATETIME gives "0". A lone length byte of 251 is
    // refused, and 254 is followed by an 8-byte length.
    const std::vector<Case> cases = {
        {"tiny signed", 1, false, {0xFF}, "-1", ""},
        {"tiny unsigned", 1, true, {0xFF}, "255", ""},
        {"short signed", 2, false, le(0x8000, 2), "-32768", ""},
        {"short unsigned", 2, true, le(0x8000, 2), "32768", ""},
        {"long signed", 3, false, le(0xFFFFFFFE, 4), "-2", ""},
        {"long unsigned", 3, true, le(0xFFFFFFFE, 4), "4294967294", ""},
        {"int24 signed", 9, false, le(0xFFFFFFFD, 4), "-3", ""},
        {"longlong signed", 8, false, le(uint64_t(-42), 8), "-42", ""},
        {"longlong unsigned", 8, true, le(18446744073709551615ull, 8), "18446744073709551615", ""},
        {"float", 4, false, f32(1.5f), "1.5", ""},
        {"float shortest", 4, false, f32(0.1f), "0.1", ""},
        {"double", 5, false, f64(0.1), "0.1", ""},
        {"double million", 5, false, f64(1000000), "1e+06", ""},
        {"double 123456", 5, false, f64(123456), "123456", ""},
        {"double 1e-05", 5, false, f64(0.00001), "1e-05", ""},
        {"double 0.0001", 5, false, f64(0.0001), "0.0001", ""},
        {"double inf", 5, false, f64(std::numeric_limits<double>::infinity()), "+Inf", ""},
        {"double nan", 5, false, f64(std::nan("")), "NaN", ""},
        {"null type", 6, false, {}, "NULL", ""},
        {"varchar", 15, false, cat({{3}, B("abc")}), "\"abc\"", ""},
        {"var_string with quotes", 253, false, cat({{4}, B("it's")}), "\"it's\"", ""},
        {"string escapes", 254, false, cat({{6}, B("a\"b\\\n"), {0}}), "\"a\\\"b\\\\\\n\\0\"", ""},
        {"blob with 0xC3", 252, false, cat({{2}, {0xC3, 0xA9}}), "0xc3a9", ""},
        {"decimal", 246, false, cat({{4}, B("1.50")}), "\"1.50\"", ""},
        {"long string length", 253, false, cat({{252}, le(300, 2), Bytes(300, 'x')}),
         "\"" + std::string(300, 'x') + "\"", ""},
        {"date", 10, false, cat({{4}, le(2024, 2), {1, 2}}), "\"2024-01-02\"", ""},
        {"datetime", 12, false, cat({{7}, le(2024, 2), {1, 2, 3, 4, 5}}), "\"2024-01-02 03:04:05\"", ""},
        {"datetime micro", 12, false, cat({{11}, le(2024, 2), {1, 2, 3, 4, 5}, le(250, 4)}),
         "\"2024-01-02 03:04:05.000250\"", ""},
        {"datetime zero micro", 12, false, cat({{11}, le(2024, 2), {1, 2, 3, 4, 5}, le(0, 4)}),
         "\"2024-01-02 03:04:05\"", ""},
        {"datetime empty", 12, false, {0}, "\"0\"", ""},
        {"datetime bad length", 12, false, {5, 1, 2, 3, 4, 5}, "", "unsupported dt fmt"},
        {"time", 11, false, {0}, "", "unknown parameter type"},
        {"timestamp", 7, false, {0}, "", "unknown parameter type"},
        {"year", 13, false, le(2024, 2), "", "unknown parameter type"},
        {"bad len prefix", 253, false, {251}, "", "invalid len prefix 251"},
        {"string too long", 253, false, cat({{254}, le(0x1000000, 8)}), "", "string too long"},
        {"string cut", 253, false, cat({{10}, B("abc")}), "", "could not read entire string"},
        {"string absent", 253, false, {}, "", "EOF"},
        {"long cut", 3, false, {1, 2}, "", "EOF"},
    };
    // Every case starts at position 0. A success must move pos to exactly the end of its bytes, so
    // a value read too short or too long fails the check below.
    for (const auto& c : cases) {
        size_t pos = 0;
        auto v = decodeParameter(c.bytes, pos, c.type, c.isUnsigned);
        // A failing case must match the error text exactly; its position is not checked.
        if (!c.err.empty()) {
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error().text(), c.err) << c.name;
            continue;
        }
        ASSERT_TRUE(v) << c.name << ": " << v.error().text();
        EXPECT_EQ(pos, c.bytes.size()) << c.name;
        // Rebuilding through a single "?" shows the decoded value in its SQL text form: numbers
        // bare, strings quoted and escaped, the BLOB case as hex.
        EXPECT_EQ(rebuildQuery("?", {*v}), c.text) << c.name;
    }
}

TEST(Statement, RebuildQuery) {
    ParamValue one;
    one.kind = ParamValue::Kind::Signed;
    one.i = 1;
    ParamValue two = one;
    two.i = 2;
    EXPECT_EQ(rebuildQuery("a=? and b=?", {one, two}), "a=1 and b=2");
    // Fewer values than marks leaves the later marks as they are. Here the third "?" stays, even
    // though it sits in quotes only by chance.
    EXPECT_EQ(rebuildQuery("a=? and b=? and c='?'", {one, two}), "a=1 and b=2 and c='?'");
    // Quotes are not parsed: the first "?" found takes the first value, even inside quotes.
    EXPECT_EQ(rebuildQuery("c='?' and a=?", {one, two}), "c='1' and a=2");  // plain search
    // More values than marks gives an empty text, not a partial one.
    EXPECT_EQ(rebuildQuery("a=?", {one, two}), "");
    EXPECT_EQ(rebuildQuery("no params", {}), "no params");
    // Tab, carriage return and backspace get backslash escapes; 0x7F is written as hex instead; no
    // bytes at all give an empty quoted string.
    EXPECT_EQ(escapeBytes(B("tab\there\r")), "\"tab\\there\\r\"");
    EXPECT_EQ(escapeBytes(Bytes{0x08}), "\"\\b\"");
    EXPECT_EQ(escapeBytes(Bytes{0x7F}), "0x7f");
    EXPECT_EQ(escapeBytes(Bytes{}), "\"\"");
    // The expected strings show shortest digits, with an exponent from 1e+06 up (16777216 becomes
    // 1.6777216e+07) and plain digits down to 0.0001. The sign of negative zero is kept.
    EXPECT_EQ(formatFloat32(16777216.0f), "1.6777216e+07");
    EXPECT_EQ(formatFloat(-2.5e-7), "-2.5e-07");
    EXPECT_EQ(formatFloat(1e21), "1e+21");
    EXPECT_EQ(formatFloat(-0.0), "-0");
}

// The execute payload after the 10-byte head: null bitmap, bound flag, types, values.
std::unique_ptr<TextProducer> producer(const Bytes& payload, const std::string& text, uint16_t n, Bytes& types) {
    return ProcessExecuteParams(payload, text, n, types, 0);
}

// Each payload is written as bitmap byte, bound flag, then (type, flag) byte pairs and values.
// With two parameters the bitmap is one byte.
TEST(Statement, ExecuteParameters) {
    const std::string text = "SELECT * FROM t WHERE id = ? AND name = ?";
    Bytes types;
    // New types bound: LONGLONG 42 and a string with a quote.
    auto p = producer(cat({{0}, {1}, {8, 0, 253, 0}, le(42, 8), {4}, B("it's")}), text, 2, types);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->String(), "SELECT * FROM t WHERE id = 42 AND name = \"it's\"");
    // The bound types are written back into the caller's buffer; the next call depends on that.
    EXPECT_EQ(types, (Bytes{8, 0, 253, 0}));
    // The next execute reuses the saved types; parameter 0 is NULL.
    auto q = producer(cat({{1}, {0}, {2}, B("x\xC3")}), text, 2, types);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->String(), "SELECT * FROM t WHERE id = NULL AND name = 0x78c3");
    // Unsigned flag.
    Bytes t2;
    // Flag byte 0x80 marks the TINY parameter as unsigned, so byte 200 reads as 200, not -56.
    auto u = producer(cat({{0}, {1}, {1, 0x80}, {200}}), "x=?", 1, t2);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->String(), "x=200");
    // A TIME parameter makes the text empty.
    Bytes t3;
    // A TIME parameter cannot be decoded, yet a producer is still returned; only its text is
    // empty.
    auto tm = producer(cat({{0}, {1}, {11, 0}, {0}}), "x=?", 1, t3);
    ASSERT_TRUE(tm);
    EXPECT_EQ(tm->String(), "");
    // No statement parameters: the text as prepared.
    Bytes t4;
    auto none = producer({}, "SELECT 1", 0, t4);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->String(), "SELECT 1");
}

// Each case is refused outright. With n=1: {0} has the bitmap but no bound flag; {0,1,8} announces
// types but holds one byte of the two needed; {0,0,42} has no saved types to fall back on; saved
// types four bytes wide do not fit one parameter; and 2 is not a bound flag.
TEST(Statement, ExecuteParametersWithoutProducer) {
    struct Case {
        const char* name;
        Bytes payload;
        uint16_t n;
        Bytes savedTypes;
    };
    const std::vector<Case> cases = {
        {"shorter than bitmap and flag", {0}, 1, {}}, {"types overflow", {0, 1, 8}, 1, {}},
        {"no saved types", {0, 0, 42}, 1, {}},        {"saved types of another width", {0, 0, 42}, 1, {8, 0, 8, 0}},
        {"bad bound flag", {0, 2, 8, 0}, 1, {}},
    };
    for (auto c : cases) {
        EXPECT_EQ(producer(c.payload, "x=?", c.n, c.savedTypes), nullptr) << c.name;
    }
    // Types bound, but the values are missing.
    Bytes types;
    // Unlike the malformed heads above, values that run out still give a producer, whose text
    // comes out empty.
    auto p = ProcessExecuteParams(Bytes{0, 1, 8, 0}, "x=?", 1, types, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->String(), "");
}

// An execute's producer is reused for a later execute once its event is recycled: the
// reused one must show nothing of the statement it held before, whether or not its
// text had been made. One that held a long parameter is not kept.
TEST(Statement, RecycledProducerStartsAfresh) {
    Bytes types;
    auto first = producer(cat({{0}, {1}, {8, 0, 253, 0}, le(42, 8), {4}, B("it's")}),
                          "SELECT * FROM t WHERE id = ? AND name = ?", 2, types);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->String(), "SELECT * FROM t WHERE id = 42 AND name = \"it's\"");
    // Recycle returning true means the producer may be handed back as a spare.
    ASSERT_TRUE(first->Recycle());
    const TextProducer* kept = first.get();
    std::unique_ptr<TextProducer> spare = std::move(first);
    Bytes t2;
    // Passing &spare lets the call fill that producer; on success the spare is taken, leaving a
    // null pointer.
    auto second = ProcessExecuteParams(cat({{0}, {1}, {1, 0x80}, {200}}), "x=?", 1, t2, 0, &spare);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.get(), kept) << "the spare is filled rather than a new producer made";
    EXPECT_EQ(spare, nullptr);
    EXPECT_EQ(second->String(), "x=200");
    // Recycled before its text was made, then refused: the spare stays where it is.
    ASSERT_TRUE(second->Recycle());
    spare = std::move(second);
    Bytes t3;
    // The payload is refused before the spare is used, so the caller still holds it.
    EXPECT_EQ(ProcessExecuteParams(Bytes{0, 2, 8, 0}, "x=?", 1, t3, 0, &spare), nullptr);
    EXPECT_NE(spare, nullptr);
    Bytes t4;
    auto third = ProcessExecuteParams(cat({{0}, {1}, {8, 0}, le(7, 8)}), "y=?", 1, t4, 0, &spare);
    ASSERT_TRUE(third);
    // The refilled spare shows only the new statement and value, nothing of "x=200".
    EXPECT_EQ(third->String(), "y=7");

    Bytes t5;
    // A 3000-byte string, its length written after the 0xFC prefix.
    auto big = producer(cat({{0}, {1}, {253, 0}, {0xFC}, le(3000, 2), Bytes(3000, 'a')}), "z=?", 1, t5);
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->Recycle()) << "a producer holding a long parameter gives its memory back";
}

// The order runs from least to most recently used. add places an entry as most recent and touch
// moves it there.
TEST(Statement, TableOrder) {
    StatementTable t;
    // An empty table answers without having made its entries.
    EXPECT_EQ(t.find(1), nullptr);
    EXPECT_FALSE(t.contains(1));
    // Erasing an id that is not present is harmless, even on an empty table.
    t.erase(1);
    EXPECT_EQ(t.size(), 0u);
    for (uint32_t id : {1u, 2u, 3u}) {
        QueryDesc q;
        q.ID = 100 + id;
        t.add(id, q);
    }
    EXPECT_EQ(t.leastRecentlyUsed(), 1u);
    t.touch(*t.find(1));  // order now 2, 3, 1
    EXPECT_EQ(t.leastRecentlyUsed(), 2u);
    // Erasing the least recent entry makes the next one the least recent.
    t.erase(2);
    EXPECT_EQ(t.leastRecentlyUsed(), 3u);
    t.erase(3);
    EXPECT_EQ(t.leastRecentlyUsed(), 1u);
    EXPECT_EQ(t.find(3), nullptr);
    ASSERT_NE(t.find(1), nullptr);
    // The entry keeps the QueryDesc given to add, here ID 101 for statement 1.
    EXPECT_EQ(t.find(1)->statement.ID, 101u);
    EXPECT_EQ(t.size(), 1u);
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.contains(1));
    // After clear, the table works as new: one added entry is both present and least recent.
    t.add(7, QueryDesc{});
    EXPECT_TRUE(t.contains(7));
    EXPECT_EQ(t.leastRecentlyUsed(), 7u);
}

}  // namespace
}  // namespace ks::mysql
