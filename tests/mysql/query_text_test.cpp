/*
 * Table-driven tests of the query-text helpers: sql_mode parsing, USE database extraction, comment
 * removal and debug-query id parsing. Each case pairs an input with its expected result, and every
 * failure message carries the input text so the failing case can be identified.
 */
#include "mysql/query_text.h"

#include <gtest/gtest.h>

#include "digest/flags.h"

namespace ks::mysql {
namespace {

// A result that converts to false means the statement was not understood, as with CONCAT or a
// non-sql_mode SET. Otherwise it holds flags, with AnsiQuotes set when any listed mode implies it:
// ANSI_QUOTES in any case, ANSI, POSTGRESQL, ORACLE or MSSQL, even after an empty list item.
TEST(QueryText, SqlMode) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t want;
    };
    const std::vector<Case> cases = {
        {"SET sql_mode='ANSI,STRICT_TRANS_TABLES'", true, SqlDigestFlags::AnsiQuotes},
        {"SET SESSION sql_mode = 'TRADITIONAL'", true, 0},
        {"SET sql_mode = CONCAT(sql_mode, 'ANSI')", false, 0},
        {"set sql_mode=\"ansi_quotes\"", true, SqlDigestFlags::AnsiQuotes},
        {"SET /* ANSI */ sql_mode=''", true, 0},
        {"SET @@sql_mode = 'POSTGRESQL' ;", true, SqlDigestFlags::AnsiQuotes},
        {"SET sql_mode = 'STRICT_ALL_TABLES, ORACLE'", true, SqlDigestFlags::AnsiQuotes},
        {"SET sql_mode = 'NO_ZERO_DATE,,MSSQL'", true, SqlDigestFlags::AnsiQuotes},
        {"SET autocommit=1", false, 0},
    };
    for (const auto& c : cases) {
        auto r = SqlModeAnsiQuotes(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.text;
        // The value is only read when both sides expect one; a presence mismatch has already
        // failed above, and dereferencing an empty result is not allowed.
        if (c.ok && r) {
            EXPECT_EQ(*r, c.want) << c.text;
        }
    }
}

// An empty string means no accepted name: an unquoted hyphen, a dot even inside backticks,
// unterminated or empty quotes, or a bare semicolon. Comments, surrounding spaces and a following
// statement are ignored.
TEST(QueryText, UseDatabase) {
    struct Case {
        std::string text;
        std::string db;
    };
    const std::vector<Case> cases = {
        {"USE shop", "shop"}, {"use `my db`", "my db"},       {"USE \"quoted\";", "quoted"},
        {"USE my-db", ""},    {"USE shop; SELECT 1", "shop"}, {"  USE   /* c */ inventory  ;  ", "inventory"},
        {"USE `a.b`", ""},    {"USE `unterminated", ""},      {"USE ``", ""},
        {"USE ;", ""},        {"USE $weird_1", "$weird_1"},   {"USE caf\xC3\xA9", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UseStatementDatabase(c.text), c.db) << c.text;
}

TEST(QueryText, RemoveComments) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"SELECT /* a */ 1", "SELECT  1"},
        {"SELECT 1 -- tail", "SELECT 1 "},
        {"SELECT 1 -- line\nFROM t", "SELECT 1 \nFROM t"},
        {"SELECT 1 # hash\nFROM t # end", "SELECT 1 \nFROM t "},
        {"/* a */ /* b */ x", "  x"},
        {"*/ x /* y", "*/ x /* y"},
        {"x /* unterminated", "x /* unterminated"},
        {"SELECT '--not a comment'", "SELECT '"},
    };
    for (const auto& c : cases) EXPECT_EQ(removeComments(c.in), c.out) << c.in;
}

TEST(QueryText, DebugQueries) {
    // Decimal ids, or exactly 16 hexadecimal digits; zero and anything else is skipped.
    const auto ids = ParseDebugQueries("12 00000000000000ff ff 0 -3 ");
    EXPECT_EQ(ids, (std::map<uint64_t, bool>{{12, true}, {255, true}}));
    // Empty input yields an empty map rather than a zero entry.
    EXPECT_TRUE(ParseDebugQueries("").empty());
}

}  // namespace
}  // namespace ks::mysql
