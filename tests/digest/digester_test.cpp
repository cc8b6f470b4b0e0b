/*
 * Exercises the SQL digester end to end. Each case feeds a statement and flag bits to Digest or
 * CustomDigest under some DigestConfig, then checks the normalized digest text, the leading verb,
 * the tags taken from comments, the truncated mark, the collected comment text and the query id.
 * Configured builds a config from default DigestSettings plus a test's adjustments and pairs it
 * with its own DigestSwitches, whose tag blacklist each digest reads. defaults() shares one such
 * pair across tests, and checkCases runs tables of statements through a pair. Several tests digest
 * a digest again to show the output does not change.
 */
#include "digest/digester.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"

namespace ks {
namespace {

using F = SqlDigestFlags;

// Owned copies of a DigestResult's fields, so results can be kept and compared after the statement
// buffer is gone.
struct Out {
    std::string digest;
    std::string verb;
    std::vector<Tag> tags;
    bool truncated = false;
    std::string comments;
    uint64_t id = 0;
};

// A configuration made from the option defaults as adjusted by a test, with its own
// run-time switches.
class Configured {
public:
    // Throws when the settings are invalid, so a bad adjustment stops the test at construction.
    // switches_ is built only after the config exists because it is made from it.
    explicit Configured(const std::function<void(DigestSettings&)>& adjust = {}) {
        DigestSettings settings;
        if (adjust) adjust(settings);
        auto made = DigestConfig::Make(settings);
        if (!made.ok()) throw std::runtime_error(made.error().text());
        config_ = *made;
        switches_ = std::make_unique<DigestSwitches>(*config_);
    }

    // The statement is taken by value because the digester rewrites the buffer in place, as
    // CustomDigestOnAString shows. F::Mysql is always added to the caller's flags, and empty
    // delimiters leave the configured tag delimiters in force.
    Out of(std::string statement, uint32_t flags = 0, std::string_view delimiters = {}) const {
        DigestResult d = Digest(std::span<char>(statement.data(), statement.size()), flags | F::Mysql, *config_,
                                switches_->tagBlacklist, delimiters);
        return Out{std::string(d.Digest), d.Verb, d.Tags, d.Truncated, d.Comments, d.QueryID};
    }

    DigestSwitches& switches() { return *switches_; }

private:
    std::shared_ptr<const DigestConfig> config_;
    std::unique_ptr<DigestSwitches> switches_;
};

// A function-local static builds the default configuration once, on first use. Every test that
// uses it shares it, blacklist included.
const Configured& defaults() {
    static const Configured setup;
    return setup;
}

// Uses the shared default configuration, so a test that changes the blacklist needs its own
// Configured instead.
Out digestOf(std::string statement, uint32_t flags = 0, std::string_view delimiters = {}) {
    return defaults().of(std::move(statement), flags, delimiters);
}

// One table row: a statement and flags going in, the expected digest and verb coming out.
struct Case {
    std::string statement;
    uint32_t flags;
    std::string digest;
    std::string verb;
};

// Flags are printed in hex in failure messages so they can be matched against the flag constants.
void checkCases(const std::vector<Case>& cases, const Configured& setup = defaults()) {
    for (const auto& c : cases) {
        Out o = setup.of(c.statement, c.flags);
        EXPECT_EQ(o.digest, c.digest) << "statement: " << c.statement << " flags " << std::hex << c.flags;
        EXPECT_EQ(o.verb, c.verb) << "statement: " << c.statement;
    }
}

// IN lists and VALUES groups collapse to a single (?). Quoted strings become ? unless AnsiQuotes
// makes double quotes identifiers. A name starting with a collapsible prefix such as tmp_ keeps
// only the prefix, matched case-insensitively, e.g. TMP_ORDERS_2021 becomes tmp_?.
TEST(DigesterTest, WorkedExamples) {
    checkCases({
        {"SELECT * FROM users WHERE id = 42", 0, "select * from users where id=?", "select"},
        {"SELECT a FROM t WHERE id IN (1, 2, 3)", 0, "select a from t where id in (?)", "select"},
        {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", 0, "insert into t (a, b) values (?)", "insert"},
        {"SELECT \"abc\"", 0, "select ?", "select"},
        {"SELECT \"abc\"", F::AnsiQuotes, "select \"abc\"", "select"},
        {"SELECT x FROM tmp_123", 0, "select x from tmp_?", "select"},
        {"SELECT * FROM TMP_ORDERS_2021", 0, "select * from tmp_?", "select"},
        {"SELECT 1 /* never closes", 0, "select ?", "select"},
        {"SELECT 1 /* never */ closes", 0, "select ? closes", "select"},
        {"INSERT INTO t VALUES (1,'a'),(2,'b') ON DUPLICATE KEY UPDATE a=1", 0,
         "insert into t values (?) on duplicate key update a=?", "insert"},
        {"SELECT FIELD(id, 3, 1), name FROM t", 0, "select field(?), name from t", "select"},
        {"SELECT a FROM t WHERE id IN (a, b)", 0, "select a from t where id in (ab?)", "select"},
        {"", 0, "", ""},
        {"   \t\n ", 0, "", ""},
    });
}

// Even an empty statement gets the id of the empty text, so a blank input still yields a complete
// record.
TEST(DigesterTest, EmptyStatementHasTheIdOfTheEmptyText) {
    Out o = digestOf("");
    EXPECT_EQ(o.id, IDFromString(""));
    Out s = digestOf("SELECT 1");
    EXPECT_EQ(s.id, IDFromString("select ?"));
}

// The cases fix how digits inside words are treated. user2 keeps its letters as user?, abc123 and
// id_ab12 lose them entirely, and names without digits such as x_beef stay whole.
TEST(DigesterTest, WordsNumbersAndLiterals) {
    checkCases({
        // Number runs inside words.
        {"SELECT abc123, user2, order_2021_10, id_ab12, 123abc FROM t", 0, "select ?, user?, order_?_?, id_?, ? from t",
         "select"},
        {"SELECT blob_col, a1, x_beef FROM ps_t", 0, "select blob_col, a?, x_beef from ps_t", "select"},
        {"SELECT seq FROM seq_1_to_5000", 0, "select seq from seq_?_to_?", "select"},
        // Plain suffix tests for null, true and false.
        {"SELECT * FROM t WHERE a = null AND b = TRUE and c=false", 0, "select * from t where a=? and b=? and c=?",
         "select"},
        {"SELECT * FROM t WHERE a IS NULL", 0, "select * from t where a is null", "select"},
        {"SELECT untrue FROM t", 0, "select un? from t", "select"},
        // Numbers and signs.
        {"SELECT 1.5e10, .5, 0x1F, 0b101, -3, +4", 0, "select ?, ?, ?, ?, ?, ?", "select"},
        // A sign is an operator only after a value or a name directly before it.
        {"SELECT * FROM t WHERE x = -1 AND y = a-1 AND v = a -1 AND z = 1 -1 AND w = 1 - 1", 0,
         "select * from t where x=? and y=a-? and v=a ? and z=? -? and w=? - ?", "select"},
        {"SELECT 0xZZ, 1e, 12ab", 0, "select ?xzz, ?, ?", "select"},
        // Qualified names keep their dots; blanks around them go.
        {"SELECT t . col, t.5x FROM db. t", 0, "select t.col, t.?x from db.t", "select"},
        // String literals in all their forms.
        {"SELECT 'it''s', 'a' 'b', 'a\\'b', 'c\\\\', 'd'", 0, "select ?, ?, ?, ?, ?", "select"},
        {"SELECT 'a' \"b\"", 0, "select ?", "select"},
        {"SELECT b'01', B'1', x'ff', X'FF', N'x', n'y'", 0, "select ?, ?, ?, ?, ?, ?", "select"},
        {"SELECT _utf8mb4'abc', _latin1 \"x\", _id FROM t", 0, "select ?, ?, _id from t", "select"},
        // Quoted identifiers keep their quotes, are lowered, and follow the word rules.
        {"SELECT `Tbl`.`Col_12` FROM `DB`.`TMP_1`", 0, "select `tbl`.`col_?` from `db`.`tmp_?`", "select"},
        {"SELECT `a``b` FROM \"T\"", F::AnsiQuotes, "select `a``b` from \"t\"", "select"},
        // Operators lose the blanks around them.
        {"SELECT * FROM t WHERE a <> b AND c != d AND e >= 1 AND @v := 2", 0,
         "select * from t where a<>b and c!=d and e>=? and @v:=?", "select"},
        // Whitespace and a final ";".
        {"  SELECT\t\n 1  ;  ", 0, "select ?", "select"},
        {"SELECT\xA0"
         "1",
         0, "select ?", "select"},
        {"(SELECT 1) UNION (SELECT 2)", 0, "(select ?) union (select ?)", "select"},
    });
}

// A line comment needs "-- " or a bare "--" at the end of input, so --x stays as text. A removed
// comment leaves a blank only where whitespace followed it.
TEST(DigesterTest, Comments) {
    checkCases({
        {"SELECT 1 -- comment\nFROM t", 0, "select ? from t", "select"},
        {"SELECT 1 --", 0, "select ?", "select"},
        {"SELECT 1 --x", 0, "select ? --x", "select"},
        {"SELECT 1 # comment\n, 2", 0, "select ? , ?", "select"},
        // A comment followed by whitespace leaves a blank, even at the start.
        {"/* leading */ SELECT 1", 0, " select ?", "select"},
        {"/* leading */SELECT 1", 0, "select ?", "select"},
        {"SELECT /* a */ 1 /**/", 0, "select ?", "select"},
        // Version comments are digested inside; the version becomes "?".
        {"SELECT /*!50000 STRAIGHT_JOIN */ a FROM t", 0, "select /*!? straight_join */ a from t", "select"},
        // A statement made only of version comments takes the verb of the first one.
        {"/*!40101 SET NAMES utf8 */", 0, "/*!? set names utf? */", "set"},
        {"/*!40000 ALTER TABLE `t` DISABLE KEYS */;", 0, "/*!? alter table `t` disable keys */", "alter"},
        // MariaDB's form, with a six-digit version.
        {"/*M!100100 SET WAIT_TIMEOUT=DEFAULT */", 0, "/*!? set wait_timeout=default */", "set"},
        {"SELECT /*M!100100 STRAIGHT_JOIN */ a", 0, "select /*!? straight_join */ a", "select"},
        // Out of range, or too short: an ordinary comment.
        {"SELECT /*!99999 x */ a", 0, "select a", "select"},
        {"/*M!999999 enable the sandbox mode */", 0, "", ""},
        {"SELECT /*M!10010 x */ a", 0, "select a", "select"},
        {"SELECT /*!50000 */", 0, "select", "select"},
        // Inside a version comment a dot is plain text and conditions are not collapsed.
        {"SELECT /*!50000 a . b */ FROM t", 0, "select /*!? a . b */ from t", "select"},
        {"SELECT * FROM t /*!50000 WHERE aaaaa = 1 AND bbbbb = 2 */", F::CollapseWhere,
         "select * from t /*!? where aaaaa=? and bbbbb=? */", "select"},
    });
}

// Unterminated strings and comments run to the end of input. An unclosed IN list keeps its open
// parenthesis, an unclosed VALUES group is closed, and other unbalanced parentheses pass through
// as written.
TEST(DigesterTest, UnterminatedInput) {
    checkCases({
        {"SELECT 'abc", 0, "select ?", "select"},
        {"SELECT \"abc", 0, "select ?", "select"},
        {"SELECT 'a\\'", 0, "select ?", "select"},
        {"SELECT `abc", 0, "select `abc", "select"},
        {"SELECT a /* b", 0, "select a", "select"},
        {"SELECT * FROM t WHERE a IN (1, 2", 0, "select * from t where a in (?", "select"},
        {"INSERT INTO t VALUES (1, 2", 0, "insert into t values (?)", "insert"},
        {"SELECT * FROM t WHERE (a = (b", 0, "select * from t where (a=(b", "select"},
        {"SELECT * FROM (SELECT a FROM b", 0, "select * from (select a from b", "select"},
        {"SELECT a)))", 0, "select a)))", "select"},
    });
}

// Bytes above 0x7F are copied unchanged outside literals, while NUL and control bytes are dropped
// like whitespace. The length argument on one case keeps its embedded NUL, which the C-string
// constructor would stop at.
TEST(DigesterTest, NonAsciiBytesPassThrough) {
    checkCases({
        {"SELECT 'é' FROM t WHERE n = 'ü'", 0, "select ? from t where n=?", "select"},
        {"SELECT café FROM t", 0, "select caf\xC3\xA9 from t", "select"},
        // A verb glued to a non-ASCII byte is no verb.
        {"SELECT\xC3\xA9 1", 0, "select\xC3\xA9 ?", ""},
        {std::string("SELECT \x00\x01 1", 11), 0, "select ?", "select"},
        {"\xFF\xFE", 0, "\xFF\xFE", ""},
    });
}

// A list made only of literals collapses to one ?, even when it contains comments, but a list
// holding names does not. A run of repeated (?,?) groups is cut to its first two, as the (a,b) IN
// case shows.
TEST(DigesterTest, ListsAndRepeatedGroups) {
    checkCases({
        {"SELECT * FROM t WHERE id IN (?, ?, ?)", 0, "select * from t where id in (?)", "select"},
        {"SELECT * FROM t WHERE id IN ('a', \"b\", NULL, -1, .5)", 0, "select * from t where id in (?)", "select"},
        {"SELECT * FROM t WHERE id IN (1, /* c */ 2)", 0, "select * from t where id in (?)", "select"},
        {"SELECT * FROM t WHERE id in(1)", 0, "select * from t where id in(?)", "select"},
        {"SELECT * FROM t WHERE id IN ()", 0, "select * from t where id in ()", "select"},
        // "in" must be a word of its own.
        {"SELECT min(1, 2)", 0, "select min(?, ?)", "select"},
        {"SELECT * FROM t WHERE (a,b) IN ((1,2),(3,4),(5,6),(7,8))", 0, "select * from t where (a,b) in ((?,?),(?,?))",
         "select"},
        {"SELECT f(1,2),(1,2),(1,2)", 0, "select f(?,?),(?,?)", "select"},
        {"INSERT INTO t VALUES (1,2),(3,4) , (5, 6)", 0, "insert into t values (?)", "insert"},
        {"INSERT INTO t VALUE (1)", 0, "insert into t value (?)", "insert"},
        {"INSERT INTO t VALUES ()", 0, "insert into t values ()", "insert"},
        {"INSERT INTO t VALUES (f(1, (2)), 'x')", 0, "insert into t values (?)", "insert"},
        {"INSERT INTO t VALUES (1), (2) AS new ON DUPLICATE KEY UPDATE a = new.a", 0,
         "insert into t values (?) as new on duplicate key update a=new.a", "insert"},
        {"SELECT * FROM t ORDER BY FIELD(id, 3, 1), name", 0, "select * from t order by field(?), name", "select"},
        {"SELECT FIELD(a) FROM t", 0, "select field(?) from t", "select"},
        // A keyword at the very start does not open a list.
        {"field(1)", 0, "field(?)", "field"},
    });
}

// Parenthesized subqueries are digested like top-level text, and blanks just inside the
// parentheses are dropped.
TEST(DigesterTest, Subqueries) {
    checkCases({
        {"SELECT * FROM t WHERE id IN (SELECT id FROM u WHERE x IN (1,2))", 0,
         "select * from t where id in (select id from u where x in (?))", "select"},
        {"SELECT * FROM (SELECT a FROM b WHERE c = 1) AS x", 0, "select * from (select a from b where c=?) as x",
         "select"},
        {"SELECT (SELECT (SELECT 1 ) ), 2", 0, "select (select (select ?)), ?", "select"},
        {"SELECT * FROM t WHERE EXISTS ( select 1 from u )", 0, "select * from t where exists (select ? from u)",
         "select"},
        {"SELECT * FROM t WHERE a IN (SELECT b FROM u", 0, "select * from t where a in (select b from u", "select"},
    });
    // Tags found inside a subquery belong to the statement.
    Out o = digestOf("SELECT * FROM (SELECT 1 /* app=inner */) x /* route=outer */");
    EXPECT_EQ(o.digest, "select * from (select ?) x");
    EXPECT_EQ(o.tags, (std::vector<Tag>{{"app", "inner"}, {"route", "outer"}}));
}

// 500 nested subqueries with no length limit must come through untruncated, with the verb found
// and the output no longer than the input.
TEST(DigesterTest, DeepSubqueriesStayBounded) {
    std::string sql = "SELECT ";
    for (int i = 0; i < 500; ++i) sql += "(SELECT ";
    sql += "1";
    for (int i = 0; i < 500; ++i) sql += ")";
    Configured unlimited([](DigestSettings& st) { st.MaxDigestLength = -1; });
    Out o = unlimited.of(sql);
    EXPECT_EQ(o.verb, "select");
    EXPECT_FALSE(o.truncated);
    EXPECT_LE(o.digest.size(), sql.size());
    EXPECT_NE(o.digest.find("?"), std::string::npos);
    // Re-digesting gives the same text: no nesting level lost or doubled bytes.
    EXPECT_EQ(unlimited.of(o.digest).digest, o.digest);
}

TEST(DigesterTest, MultipleStatements) {
    Out kept = digestOf("select 1; select 2");
    EXPECT_EQ(kept.digest, "select ?; select ?");
    EXPECT_FALSE(kept.truncated);

    // The cut happens at the first ";" that another statement follows, and "..." is appended. Tags
    // in the cut-off part are still collected.
    Out cut = digestOf("select 1; select 2 /* app=x */", F::TruncateMultiStatements);
    EXPECT_EQ(cut.digest, "select ?;...");
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.tags, (std::vector<Tag>{{"app", "x"}}));

    // Nothing after the ";" but a comment: nothing was cut off.
    Out alone = digestOf("select 1 ; -- done", F::TruncateMultiStatements);
    EXPECT_EQ(alone.digest, "select ?");
    EXPECT_FALSE(alone.truncated);

    // Column bookkeeping starts over for each statement.
    Out each = digestOf("SELECT a, b, c, d FROM t; UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 1",
                        F::StripSelectColumns | F::StripUpdateColumns);
    EXPECT_EQ(each.digest, "select <columns> from t; update t set <columns> where id=?");
}

// Each flag acts only on its own statement kind. INSERT stripping replaces a column list or VALUES
// with (...), a SET list with <columns>, and in INSERT ... SELECT everything after the verb.
TEST(DigesterTest, ColumnStripping) {
    const uint32_t sel = F::StripSelectColumns;
    const uint32_t upd = F::StripUpdateColumns;
    const uint32_t ins = F::StripInsertColumns;
    checkCases({
        {"SELECT a, b, c, d, e FROM t WHERE x = 1", sel, "select <columns> from t where x=?", "select"},
        {"EXPLAIN SELECT a, b, c, d, e FROM t", sel, "explain select <columns> from t", "explain"},
        // Fewer than 12 bytes of columns stay.
        {"SELECT a, b FROM t", sel, "select a, b from t", "select"},
        // "from" inside a function call is not the end of the column list.
        {"SELECT a, EXTRACT(YEAR FROM d), b FROM t", sel, "select <columns> from t", "select"},
        // The statement ends before "from".
        {"SELECT aaaa, bbbb, cccc", sel, "select <columns>", "select"},
        {"SELECT 1", sel, "select", "select"},
        // Not a SELECT statement.
        {"SHOW a, b, c, d, e FROM t", sel, "show a, b, c, d, e from t", "show"},
        {"INSERT INTO t SELECT a, b, c, d FROM u", sel, "insert into t select a, b, c, d from u", "insert"},
        {"UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 5", upd, "update t set <columns> where id=?", "update"},
        {"UPDATE t SET a = 1 WHERE id = 5", upd, "update t set a=? where id=?", "update"},
        {"UPDATE t SET a = 1, b = 2, c = 3", upd, "update t set <columns>", "update"},
        {"SELECT a, b, c, d, e FROM t", upd, "select a, b, c, d, e from t", "select"},
        {"INSERT INTO t (a, b) VALUES (1, 2)", ins, "insert into t (...)", "insert"},
        {"REPLACE INTO t VALUES (1, 2)", ins, "replace into t values (...)", "replace"},
        {"INSERT INTO t SET a = 1, b = 2", ins, "insert into t set <columns>", "insert"},
        {"INSERT INTO t SELECT * FROM u", ins, "insert <columns>", "insert"},
        {"SELECT a, b, c, d FROM t WHERE x IN (1)", ins, "select a, b, c, d from t where x in (?)", "select"},
    });
}

// The on-truncate variants act only when the length limit actually cut the statement. The marker
// then goes into the cut text, so the output may end before the limit.
TEST(DigesterTest, OnTruncateSwitchesNeedATruncatedStatement) {
    const std::string select = "SELECT a, b, c, d, e, f, g, h FROM some_table WHERE id = 1";
    const std::string update = "UPDATE some_table SET a = 1, b = 2, c = 3, d = 4 WHERE id = 1";
    const std::string where = "SELECT * FROM t WHERE aaaa = 1 AND bbbb = 2 ORDER BY c";
    const std::string tables = "SELECT * FROM users u JOIN orders o ON u.id = o.uid WHERE u.x = 1";

    // Not truncated: the on-truncate forms do nothing.
    EXPECT_EQ(digestOf(select, F::StripSelectColumnsOnTruncate).digest,
              "select a, b, c, d, e, f, g, h from some_table where id=?");
    EXPECT_EQ(digestOf(update, F::StripUpdateColumnsOnTruncate).digest,
              "update some_table set a=?, b=?, c=?, d=? where id=?");
    EXPECT_EQ(digestOf(where, F::CollapseWhereOnTruncate).digest, "select * from t where aaaa=? and bbbb=? order by c");
    EXPECT_EQ(digestOf(tables, F::CollapseSelectTablesOnTruncate).digest,
              "select * from users u join orders o on u.id=o.uid where u.x=?");

    Configured at40([](DigestSettings& st) { st.MaxDigestLength = 40; });
    Out s = at40.of(select, F::StripSelectColumnsOnTruncate);
    // The table name straddles the limit and would make the output too long.
    EXPECT_EQ(s.digest, "select <columns> from");
    EXPECT_TRUE(s.truncated);
    Out u = at40.of(update, F::StripUpdateColumnsOnTruncate);
    EXPECT_EQ(u.digest, "update some_table set <columns>");
    EXPECT_TRUE(u.truncated);

    Configured at50([](DigestSettings& st) { st.MaxDigestLength = 50; });
    Out w = at50.of(where + " LIMIT 5", F::CollapseWhereOnTruncate);
    EXPECT_EQ(w.digest, "select * from t where <conditions> order");
    EXPECT_TRUE(w.truncated);
    Out t = at50.of(tables, F::CollapseSelectTablesOnTruncate);
    // "where" lies beyond the limit: the marker replaces the rest.
    EXPECT_EQ(t.digest, "select * from <tables: orders, users>");
    EXPECT_TRUE(t.truncated);

    // A statement cut before "from" loses its select list.
    Configured at20([](DigestSettings& st) { st.MaxDigestLength = 20; });
    Out early = at20.of(select, F::StripSelectColumnsOnTruncate);
    EXPECT_EQ(early.digest, "select <columns>");
    EXPECT_TRUE(early.truncated);
}

// Table collapsing replaces the span after from with the sorted table names, using ... for
// anything it could not name. Condition collapsing replaces a where clause up to a following
// order, group or limit keyword. Short conditions such as a=? stay, and a subquery inside the
// conditions goes with them.
TEST(DigesterTest, TablesAndConditions) {
    const uint32_t tab = F::CollapseSelectTables;
    const uint32_t whr = F::CollapseWhere;
    checkCases({
        {"SELECT * FROM users u JOIN orders o ON u.id = o.uid WHERE u.x = 1", tab,
         "select * from <tables: orders, users> where u.x=?", "select"},
        {"SELECT * FROM db.users u JOIN (SELECT 1) x ON 1 ORDER BY a", tab,
         "select * from <tables: db, ...> order by a", "select"},
        {"SELECT * FROM `Users` u JOIN orders o ON u.id = o.uid LIMIT 1", tab,
         "select * from <tables: `users`, orders> limit ?", "select"},
        {"SELECT * FROM `Users` JOIN orders LIMIT 1", tab, "select * from `users` join orders limit ?", "select"},
        // Without an end keyword the marker replaces the rest.
        {"SELECT * FROM aaaaaaaaaa JOIN bbbbbbbbbb ON aaaaaaaaaa.x = bbbbbbbbbb.y", tab,
         "select * from <tables: aaaaaaaaaa, bbbbbbbbbb>", "select"},
        // A marker longer than the span is not used.
        {"SELECT * FROM t, u WHERE t.a = u.b", tab, "select * from t, u where t.a=u.b", "select"},
        // No SELECT keyword: no tables.
        {"DELETE FROM aaaaaaaaaaaaaaaa WHERE x = 1", tab, "delete from aaaaaaaaaaaaaaaa where x=?", "delete"},
        {"SELECT * FROM t WHERE aaaaa = 1 AND bbbbb = 2 ORDER BY c", whr,
         "select * from t where <conditions> order by c", "select"},
        {"SELECT * FROM t WHERE a = 1 ORDER BY c", whr, "select * from t where a=? order by c", "select"},
        {"SELECT * FROM t WHERE aaaaa = 1 AND bbbbb = 2", whr, "select * from t where <conditions>", "select"},
        {"SELECT * FROM t WHERE a = 1", whr, "select * from t where a=?", "select"},
        {"DELETE FROM t WHERE aaaaa = 1 AND bbbbb = 2 LIMIT 3", whr, "delete from t where <conditions> limit ?",
         "delete"},
        {"SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE ccccc = 1 AND ddddd = 2) AND e = 1", whr,
         "select * from t where <conditions>", "select"},
        // Everything at once: each replacement moves the positions after it.
        {"SELECT a, b, c, d, e FROM users u JOIN orders o ON u.id = o.uid WHERE u.x = 1 AND o.y = 2 GROUP BY a",
         F::StripSelectColumns | tab | whr,
         "select <columns> from <tables: orders, users> where <conditions> group by a", "select"},
    });
    // Names sort byte-wise, so upper case comes first, e.g. {b, B} gives B, b. An empty list gives
    // the bare <tables> marker, and every result has a blank on each side.
    EXPECT_EQ(BuildTablesText({}, 0), " <tables> ");
    EXPECT_EQ(BuildTablesText({"b", "a", "..."}, 5), " <tables: a, b, ...> ");
    EXPECT_EQ(BuildTablesText({"b", "B"}, 2), " <tables: B, b> ");
    EXPECT_EQ(BuildTablesText({"..."}, 3), " <tables: ...> ");
}

// Each pattern switches on its stripping or collapsing only for statements it matches. Statements
// it does not match are digested as usual.
TEST(DigesterTest, PatternDrivenStripping) {
    Configured patterns([](DigestSettings& st) {
        st.StripColumnsRegexpSelect = "users";
        st.StripColumnsRegexpInsert = "(?i)into users";
        st.StripColumnsRegexpUpdate = "accounts";
        st.CollapseTablesRegexpSelect = "join";
        st.CollapseWhereCondRegexp = "secret";
    });
    checkCases(
        {
            {"SELECT a, b, c, d FROM users", 0, "select <columns> from users", "select"},
            {"SELECT a, b, c, d FROM orders", 0, "select a, b, c, d from orders", "select"},
            // The INSERT pattern is tried on the statement as it came.
            {"INSERT INTO USERS (a) VALUES (1)", 0, "insert into users (...)", "insert"},
            {"INSERT INTO orders (a) VALUES (1)", 0, "insert into orders (a) values (?)", "insert"},
            {"UPDATE accounts SET a = 1, b = 2, c = 3 WHERE id = 1", 0, "update accounts set <columns> where id=?",
             "update"},
            {"UPDATE other SET a = 1, b = 2, c = 3 WHERE id = 1", 0, "update other set a=?, b=?, c=? where id=?",
             "update"},
            {"SELECT * FROM aaaa JOIN bbbb ON aaaa.x = bbbb.y WHERE z = 1", 0,
             "select * from <tables: aaaa, bbbb> where z=?", "select"},
            {"SELECT * FROM aaaa, bbbb, cccc, dddd, eeee WHERE z = 1", 0,
             "select * from aaaa, bbbb, cccc, dddd, eeee where z=?", "select"},
            {"SELECT * FROM t WHERE secret = 1 AND other = 2", 0, "select * from t where <conditions>", "select"},
            {"SELECT * FROM t WHERE public = 1 AND other = 2", 0, "select * from t where public=? and other=?",
             "select"},
        },
        patterns);
    // The flag wins over a pattern that does not match.
    EXPECT_EQ(patterns.of("SELECT a, b, c, d FROM orders", F::StripSelectColumns).digest,
              "select <columns> from orders");
}

// With L=20 a word that would cross the limit is dropped whole and truncated is set. Reading goes
// on past L in the input while the output still fits: the double-blank row yields 19 bytes and is
// still marked truncated.
TEST(DigesterTest, LengthLimit) {
    Configured at20([](DigestSettings& st) { st.MaxDigestLength = 20; });
    struct LimitCase {
        std::string statement;
        uint32_t flags;
        std::string digest;
        bool truncated;
    };
    const std::vector<LimitCase> cases = {
        {"SELECT abcd FROM tbx", 0, "select abcd from tbx", false},  // exactly L bytes
        {"SELECT abc FROM tbx", 0, "select abc from tbx", false},    // one below
        {"SELECT abcd FROM tbxy", 0, "select abcd from", true},      // one above: the straddling word goes
        {"SELECT  a  FROM  tbxyz", 0, "select a from tbxyz", true},  // read on, and it fits the output
        {"SELECT abcd FROM tbxy", F::NoLengthLimit, "select abcd from tbxy", false},
        {"SELECT 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' FROM t", 0, "select ?", true},
        {"SELECT a FROM t WHERE x IN (1, 2, 3, 4, 5, 6, 7)", 0, "select a from t", true},
        {"INSERT INTO t VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9)", 0, "insert into t values", true},
        {"INSERT t VALUES (1, 2, 3, 4, 5)", 0, "insert t values (?)", true},
    };
    for (const auto& c : cases) {
        Out o = at20.of(c.statement, c.flags);
        EXPECT_EQ(o.digest, c.digest) << c.statement;
        EXPECT_EQ(o.truncated, c.truncated) << c.statement;
    }

    // A word running past the 63 look-ahead bytes is dropped whole.
    Configured at10([](DigestSettings& st) { st.MaxDigestLength = 10; });
    Out longWord = at10.of("SELECT " + std::string(100, 'a'));
    EXPECT_EQ(longWord.digest, "select");
    EXPECT_TRUE(longWord.truncated);

    // The INSERT stop is never a truncation.
    Out ins = at20.of("INSERT INTO t (a) VALUES (1, 2, 3, 4, 5)", F::StripInsertColumns);
    EXPECT_EQ(ins.digest, "insert into t (...)");
    EXPECT_FALSE(ins.truncated);
}

// With the default delimiters the separator is a blank, so a comma stays inside a value.
// Punctuation there becomes _, e.g. web,x=1 becomes web_x_1. Names and values are lower-cased, and
// blacklisted names such as the default uuid are skipped.
TEST(DigesterTest, Tags) {
    struct TagCase {
        std::string statement;
        uint32_t flags;
        std::string delimiters;
        std::vector<Tag> tags;
    };
    const std::vector<TagCase> cases = {
        {"SELECT 1 /* app=web */", 0, "", {{"app", "web"}}},
        {"SELECT 1 /* app=web,x=1 */", 0, "", {{"app", "web_x_1"}}},
        {"SELECT 1 /* a=1 =b c=2 */", 0, "", {{"a", "1"}}},
        {"SELECT 1 /* a==b c=d */", 0, "", {{"c", "d"}}},
        {"SELECT 1 /* APP=Web route=/users/ */", 0, "", {{"app", "web"}, {"route", "users_"}}},
        {"SELECT 1 /* x=a- */", 0, "", {{"x", "a_"}}},
        {"SELECT 1 /* =x a= b */", 0, "", {}},
        {"SELECT 1 /*a=b*/", 0, "", {{"a", "b"}}},
        {"SELECT 1 /* uuid=123 app=x */", 0, "", {{"app", "x"}}},
        {"SELECT 1 /* n=42 */", 0, "", {{"n", "42"}}},
        {"SELECT 1 /* n=42 u=user12345 r=req_7f3a9c s=session-abc h=abc123 m=-x */",
         F::DigestTagValues,
         "",
         {{"u", "user_"}, {"r", "req_"}, {"s", "session_"}}},
        {"SELECT 1 /* App123=x */", F::DigestTagNames, "", {{"app_", "x"}}},
        {"SELECT 1 /* app:web,route:x */", 0, ":,", {{"app", "web"}, {"route", "x"}}},
        // An override that is not two characters long is ignored.
        {"SELECT 1 /* app:web,route:x */", 0, ":", {}},
        {"SELECT 1 /* unterminated app=web", 0, "", {{"app", "web"}}},
        {"SELECT * FROM t WHERE a IN (1 /* in=list */, 2) AND b VALUES (1 /* v=list */)",
         0,
         "",
         {{"in", "list"}, {"v", "list"}}},
    };
    for (const auto& c : cases) {
        Out o = digestOf(c.statement, c.flags, c.delimiters);
        EXPECT_EQ(o.tags, c.tags) << c.statement;
        EXPECT_EQ(o.digest.find("/*"), std::string::npos) << c.statement;
    }

    Configured colon([](DigestSettings& st) { st.TagDelimiters = ":"; });
    EXPECT_EQ(colon.of("SELECT 1 /* app:web route:x */").tags, (std::vector<Tag>{{"app", "web"}, {"route", "x"}}));

    // The blacklist grows while digests run; it belongs to one set of switches.
    Configured growing;
    // The blacklist lives in this Configured's own DigestSwitches, so adding to it leaves the
    // shared defaults() untouched.
    growing.switches().tagBlacklist.Add("app");
    EXPECT_EQ(growing.of("SELECT 1 /* app=web route=x */").tags, (std::vector<Tag>{{"route", "x"}}));
    EXPECT_EQ(digestOf("SELECT 1 /* app=web route=x */").tags, (std::vector<Tag>{{"app", "web"}, {"route", "x"}}));
    // An empty TagBlacklist setting removes the built-in uuid entry.
    Configured none([](DigestSettings& st) { st.TagBlacklist = {}; });
    EXPECT_EQ(none.of("SELECT 1 /* uuid=1 */").tags, (std::vector<Tag>{{"uuid", "1"}}));
}

TEST(DigesterTest, CollectedComments) {
    Out o = digestOf("SELECT 1 /* a */ /* b*/", F::CollectComments);
    EXPECT_EQ(o.comments, "/*  a  b */");
    EXPECT_EQ(o.digest, "select ?");
    Out open = digestOf("SELECT 1 /* open", F::CollectComments);
    EXPECT_EQ(open.comments, "/*  open */");
    EXPECT_EQ(digestOf("SELECT 1", F::CollectComments).comments, "");
    EXPECT_EQ(digestOf("SELECT 1 /* a */").comments, "");
}

TEST(DigesterTest, StopwordsTriggersAndPrefixes) {
    // The digest ends right after the stopword itself, and this does not count as truncation.
    Configured where([](DigestSettings& st) { st.Stopwords = {"where"}; });
    Out o = where.of("SELECT a FROM t WHERE x = 1 ORDER BY y");
    EXPECT_EQ(o.digest, "select a from t where");
    EXPECT_FALSE(o.truncated);
    // The first stopword found earliest wins, in list order.
    Configured two([](DigestSettings& st) { st.Stopwords = {"from", "select"}; });
    EXPECT_EQ(two.of("SELECT a FROM t").digest, "select");

    // A configured trigger word found in the statement turns on column stripping here. The same
    // statement without the word is left alone.
    Configured order([](DigestSettings& st) { st.DigestFlagTriggers = {"ORDER"}; });
    EXPECT_EQ(order.of("SELECT a, b, c, d, e FROM t ORDER BY y").digest, "select <columns> from t order by y");
    EXPECT_EQ(order.of("SELECT a, b, c, d, e FROM t").digest, "select a, b, c, d, e from t");
    // Empty trigger words trigger nothing.
    Configured empty([](DigestSettings& st) { st.DigestFlagTriggers = {""}; });
    EXPECT_EQ(empty.of("SELECT a, b, c, d, e FROM t ORDER BY y").digest, "select a, b, c, d, e from t order by y");

    // Prefixes match case-insensitively and are written back as configured, e.g. pre_abc becomes
    // Pre_?. A prefix with nothing after it stays. An empty list leaves tmp_abc untouched, as the
    // next case shows.
    Configured pre([](DigestSettings& st) { st.CollapsiblePrefixes = {"Pre_"}; });
    EXPECT_EQ(pre.of("SELECT pre_abc, PRE_, tmp_1 FROM pre_x9").digest, "select Pre_?, Pre_, tmp_? from Pre_?");
    Configured noPrefixes([](DigestSettings& st) { st.CollapsiblePrefixes = {}; });
    EXPECT_EQ(noPrefixes.of("SELECT x FROM tmp_abc").digest, "select x from tmp_abc");
}

// CustomDigest rewrites the std::string in place, leaving exactly the digest text, which also
// equals d.Digest. A default-constructed DigestSwitches serves the default configuration.
TEST(DigesterTest, CustomDigestOnAString) {
    std::string s = "SELECT * FROM t WHERE id = 42 /* app=web */";
    DigestSwitches switches;
    DigestResult d = CustomDigest(s, 0, *DefaultDigestConfig(), switches.tagBlacklist);
    EXPECT_EQ(s, "select * from t where id=?");
    EXPECT_EQ(d.Digest, s);
    EXPECT_EQ(d.Verb, "select");
    EXPECT_EQ(d.QueryID, IDFromString("select * from t where id=?"));
    EXPECT_EQ(d.Tags, (std::vector<Tag>{{"app", "web"}}));
}

TEST(DigesterTest, ConfigurationsDoNotShareState) {
    // Two configurations in one process, used at once from two threads: each digest
    // follows its own configuration only.
    Configured shortLimit([](DigestSettings& st) {
        st.MaxDigestLength = 12;
        st.TagBlacklist = {"app"};
    });
    Configured stopAtWhere([](DigestSettings& st) { st.Stopwords = {"where"}; });
    const std::string sql = "SELECT a FROM t WHERE x = 1 /* app=web */";
    // Mismatches are counted rather than asserted inside the thread and checked only after join,
    // so both loops run all 2000 iterations.
    int wrong = 0;
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i) {
            Out o = shortLimit.of(sql);
            if (o.digest != "select a" || !o.truncated || !o.tags.empty()) ++wrong;
        }
    });
    int mine = 0;
    for (int i = 0; i < 2000; ++i) {
        Out o = stopAtWhere.of(sql);
        if (o.digest != "select a from t where" || o.truncated || o.tags != std::vector<Tag>{{"app", "web"}}) ++mine;
    }
    other.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(mine, 0);
}

// GetVerb takes the first word of digest text, skipping leading parentheses and complete version
// comments. If only version comments are present, the verb inside the first is used; an
// unterminated one gives none. ?, _x and words glued to non-ASCII bytes also give an empty verb.
TEST(DigesterTest, GetVerb) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select ?", "select"},
        {"/*!? set names utf? */ select ?", "select"},
        {"((select ?))", "select"},
        {"show_tables x", "show_tables"},
        {"_x", ""},
        {"?", ""},
        {"sélect", ""},
        {"select\xC3\xA9", ""},
        {"/*! unterminated", ""},
        {"/*!? set names utf? */", "set"},
        {"/*!? set a=? */ /*!? set b=? */", "set"},
        {"/*!? unterminated", ""},
        {"", ""},
    };
    for (const auto& [digest, verb] : cases) EXPECT_EQ(GetVerb(digest), verb) << digest;
}

// Each line holds a statement, a verb and a digest separated by tabs. Every digest must also
// survive a second pass unchanged. Requiring more than 20 lines makes an empty or cut-short file
// fail.
TEST(DigesterTest, CapturedStatements) {
    std::ifstream in(std::string(KS_TEST_DATA) + "/digest/captured_digests.tsv");
    ASSERT_TRUE(in) << "missing captured_digests.tsv";
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string statement, verb, digest;
        // getline with a tab stops at each field; a line with fewer fields leaves the remaining
        // strings empty.
        std::getline(fields, statement, '\t');
        std::getline(fields, verb, '\t');
        std::getline(fields, digest, '\t');
        Out o = digestOf(statement);
        EXPECT_EQ(o.digest, digest) << statement;
        EXPECT_EQ(o.verb, verb) << statement;
        EXPECT_EQ(digestOf(o.digest).digest, o.digest) << "not stable: " << statement;
        ++count;
    }
    EXPECT_GT(count, 20);
}

}  // namespace
}  // namespace ks
