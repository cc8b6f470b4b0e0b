/*
 * Tests the rendering of the top-queries table, the parsing of its sort keys, the latency and
 * count formatting, and the loop that fetches rows from a view and writes tables. Row builds a
 * TopRow and derives its per-second rate and mean from the totals. Mix gives four rows, each
 * leading a different sort column. IdsInOrder reads the digest column back out of the rendered
 * text to check ordering. The RunTopLoop tests pass a test::FakeView, which counts fetches and
 * keeps the last request, and write into a tmpfile that ReadAll reads back.
 */
#include "local_service/top_view.h"

#include "fake_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace ks::local_service {
namespace {

// Calls per second assume a 60-second window, so 600 calls give 10/s. The mean is total time over
// calls and falls back to 0 when there are no calls; for 0xc, 120000/6 gives 20000us.
TopRow Row(uint64_t id, std::string text, double calls, double totalUs, double p99Us, double errors, double rows) {
    TopRow r;
    r.Id = id;
    r.Text = std::move(text);
    r.Calls = calls;
    r.CallsPerSec = calls / 60;
    r.TotalTimeUs = totalUs;
    r.MeanLatencyUs = calls > 0 ? totalUs / calls : 0;
    r.P99LatencyUs = p99Us;
    r.Errors = errors;
    r.Rows = rows;
    return r;
}

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The digest ids of the table's body, in the order shown.
std::vector<std::string> IdsInOrder(const std::string& table) {
    std::vector<std::string> ids;
    auto lines = Lines(table);
    for (size_t i = 2; i < lines.size(); ++i) ids.push_back(lines[i].substr(5, 16));
    return ids;
}

// No two rows tie on any key, so each sort gives one unambiguous order; for example, the means are
// a 10us, b 10000us, c 20000us and d 2000us.
std::vector<TopRow> Mix() {
    return {
        Row(0xa, "SELECT a", 600, 6'000, 30, 0, 10),         // most calls, little time
        Row(0xb, "SELECT b", 60, 600'000, 40'000, 1, 5),     // most total time
        Row(0xc, "UPDATE c", 6, 120'000, 90'000, 30, 2),     // highest mean, p99, errors
        Row(0xd, "DELETE d", 120, 240'000, 3'000, 2, 5000),  // most rows
    };
}

TEST(TopSort, NamesParseAndRoundTrip) {
    for (const char* n : {"time", "calls", "mean", "p99", "errors", "rows"}) {
        auto s = ParseTopSort(n);
        ASSERT_TRUE(s.ok()) << n;
        EXPECT_EQ(TopSortName(*s), n);
    }
    // Parsing is exact: an empty name, a different case, a trailing space and a name that is not
    // in the list are all rejected with the same message.
    for (const char* bad : {"", "Time", "latency", "time ", "p95"}) {
        auto s = ParseTopSort(bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_NE(s.error().text().find("unknown sort key"), std::string::npos);
    }
}

TEST(RenderTopTable, EachSortKeyOrdersRows) {
    const auto rows = Mix();
    struct Case {
        TopSort Sort;
        std::vector<std::string> Order;
    };
    const Case cases[] = {
        {TopSort::TotalTime, {"000000000000000b", "000000000000000d", "000000000000000c", "000000000000000a"}},
        {TopSort::Calls, {"000000000000000a", "000000000000000d", "000000000000000b", "000000000000000c"}},
        {TopSort::MeanLatency, {"000000000000000c", "000000000000000b", "000000000000000d", "000000000000000a"}},
        {TopSort::P99Latency, {"000000000000000c", "000000000000000b", "000000000000000d", "000000000000000a"}},
        {TopSort::Errors, {"000000000000000c", "000000000000000d", "000000000000000b", "000000000000000a"}},
        {TopSort::Rows, {"000000000000000d", "000000000000000a", "000000000000000b", "000000000000000c"}},
    };
    for (const auto& c : cases) {
        TopTableOptions o;
        o.Sort = c.Sort;
        const std::string t = RenderTopTable(rows, o);
        EXPECT_EQ(IdsInOrder(t), c.Order) << TopSortName(c.Sort) << "\n" << t;
        // The title must also name the sort that was used, through its title form.
        EXPECT_NE(t.find(std::string("sorted by ") + std::string(TopSortTitle(c.Sort))), std::string::npos);
    }
}

TEST(RenderTopTable, ColumnsShowHumanUnits) {
    // Mean is 1500000/1200, which is 1250us and shows as "1.25ms". A p99 of 25000us shows as
    // "25.0ms", 45600 rows as "45.6k", and a TimeShare of 0.4567 as "45.7%".
    TopRow r = Row(0x0123456789abcdef, "SELECT * FROM t WHERE id = ?", 1200, 1'500'000, 25'000, 3, 45'600);
    r.CallsPerSec = 20;
    r.TimeShare = 0.4567;
    TopTableOptions o;
    // A 300-second window is shown as "last 5m" in the title, and Now is shown there as a UTC
    // timestamp.
    o.WindowSeconds = 300;
    o.Now = 1'700'000'000;
    const auto lines = Lines(RenderTopTable(std::vector<TopRow>{r}, o));
    // Exactly a title, a header and one row, with no trailer line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("last 5m"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("2023-11-14 22:13:20 UTC"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "   # digest             calls/s     mean      p99  errors    rows  time% text");
    EXPECT_EQ(lines[2],
              "   1 0123456789abcdef      20.0   1.25ms   25.0ms       3   45.6k  45.7% SELECT * FROM t WHERE id = ?");
}

TEST(RenderTopTable, LinesFitTheWidthAndLongTextsAreCut) {
    const std::string longText = "SELECT " + std::string(500, 'x') + " FROM t";
    std::vector<TopRow> rows = {Row(1, longText, 10, 100, 10, 0, 0), Row(2, "SELECT 1", 5, 50, 10, 0, 0)};
    for (size_t width : {90u, 100u, 200u}) {
        TopTableOptions o;
        o.Width = width;
        const auto lines = Lines(RenderTopTable(rows, o));
        for (const auto& l : lines) EXPECT_LE(l.size(), width) << l;
        // The long text is cut so that its line fills the width exactly and ends in "...", while
        // the short text of the second row fits whole.
        EXPECT_EQ(lines[2].size(), width);
        EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "...");
        EXPECT_EQ(lines[3].substr(lines[3].size() - 8), "SELECT 1");
    }
    TopTableOptions unlimited;
    // Width 0 means no limit, so the 500-character text appears uncut.
    unlimited.Width = 0;
    EXPECT_NE(RenderTopTable(rows, unlimited).find(longText), std::string::npos);
    // Too narrow for any text: the fixed columns stay, the text goes.
    TopTableOptions narrow;
    narrow.Width = 40;
    for (const auto& l : Lines(RenderTopTable(rows, narrow))) EXPECT_LE(l.size(), 40u) << l;
}

TEST(RenderTopTable, OddCharactersCannotReachTheTerminal) {
    struct Case {
        std::string Text;
        std::string Shown;
    };
    const Case cases[] = {
        {"SELECT\n  a,\tb\r\nFROM t  ", "SELECT a, b FROM t"},
        {"SELECT '\x1b[31mred\x1b[0m'", "SELECT '?[31mred?[0m'"},
        {std::string("SELECT '\0\x07\x7f'", 12), "SELECT '?\?\?'"},
        {"SELECT '\xc2\x9b"
         "2J'",
         "SELECT '?2J'"},  // C1 control (CSI)
        {"SELECT '\xe2\x80\xae"
         "evil'",
         "SELECT '?evil'"},                                            // right-to-left override
        {"SELECT '\xff\xfe' , '\xc3'", "SELECT '?\?' , '?'"},          // not UTF-8
        {"SELECT '\xc3\xa9t\xc3\xa9'", "SELECT '\xc3\xa9t\xc3\xa9'"},  // kept as it is
    };
    for (const auto& c : cases) {
        TopTableOptions o;
        o.Width = 0;
        const auto lines = Lines(RenderTopTable(std::vector<TopRow>{Row(7, c.Text, 1, 1, 1, 0, 0)}, o));
        ASSERT_EQ(lines.size(), 3u);
        const std::string& l = lines[2];
        EXPECT_EQ(l.substr(l.size() - c.Shown.size()), c.Shown) << l;
        // Every byte must be at least 0x20 and not DEL; the bytes of valid multibyte characters
        // are at or above 0x80, so they pass.
        for (unsigned char ch : l) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << l;
    }
}

TEST(RenderTopTable, CutNeverSplitsACharacterAndCountsWideOnes) {
    // 10 wide characters take 20 columns; room for 9 columns keeps 3 of them (6) + "...".
    std::string text;
    for (int i = 0; i < 10; ++i) text += "\xe8\xa1\xa8";  // 表
    TopTableOptions o;
    // The fixed columns before the text take 73 columns, so this width leaves 9 columns for the
    // text.
    o.Width = 73 + 9;
    const auto lines = Lines(RenderTopTable(std::vector<TopRow>{Row(1, text, 1, 1, 1, 0, 0)}, o));
    // Because the fixed columns are ASCII, byte offset 73 is also column 73.
    EXPECT_EQ(lines[2].substr(73), "\xe8\xa1\xa8\xe8\xa1\xa8\xe8\xa1\xa8...");
}

TEST(RenderTopTable, EmptyAndUnknownValues) {
    TopTableOptions o;
    EXPECT_NE(RenderTopTable({}, o).find("(no queries in this window)"), std::string::npos);
    // Empty text gets a placeholder, and a NaN mean is shown as a lone "-".
    TopRow r = Row(3, "", 0, 0, 0, 0, 0);
    r.MeanLatencyUs = std::nan("");
    const auto lines = Lines(RenderTopTable(std::vector<TopRow>{r}, o));
    EXPECT_NE(lines[2].find("(text not known yet)"), std::string::npos);
    EXPECT_NE(lines[2].find(" - "), std::string::npos) << lines[2];
}

TEST(Format, LatencyAndCounts) {
    // Latency is given in microseconds. It stays in us below 1000 (999.4 rounds to 999), then uses
    // three significant digits in ms and s. Past a minute it shows minutes and seconds: 125e6us is
    // 125s, which is "2m05s", and 7500s is "2h05m". A negative value is shown as "-".
    const std::pair<double, const char*> lat[] = {
        {0, "0us"},         {850, "850us"},       {999.4, "999us"}, {1000, "1.00ms"}, {12'345, "12.3ms"},
        {456'000, "456ms"}, {1'200'000, "1.20s"}, {42e6, "42.0s"},  {125e6, "2m05s"}, {7'500e6, "2h05m"},
        {-1, "-"},
    };
    for (const auto& [v, want] : lat) EXPECT_EQ(FormatLatency(v), want) << v;
    // Rounding can move a count to the next unit: 999999 becomes "1.00M" rather than "1000k".
    // Unlike latency, negative counts keep their value.
    const std::pair<double, const char*> cnt[] = {
        {0, "0"},          {7, "7"},           {2.5, "2.5"},      {999, "999"},       {1000, "1.00k"},
        {12'345, "12.3k"}, {999'999, "1.00M"}, {4.56e6, "4.56M"}, {7.891e9, "7.89G"}, {-3, "-3"},
    };
    for (const auto& [v, want] : cnt) EXPECT_EQ(FormatCount(v), want) << v;
}

std::string ReadAll(std::FILE* f) {
    // The loop left the file position at the end of what it wrote, so it must rewind before
    // reading.
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

TEST(RunTopLoop, OnceWritesOnePlainTable) {
    test::FakeView view;
    view.Rows = Mix();
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TopLoopOptions o;
    o.Once = true;
    o.WindowSeconds = 120;
    o.Sort = TopSort::Calls;
    o.Limit = 7;
    std::atomic<bool> stop{false};
    // With Once set, the loop fetches once and writes a single table with no screen codes.
    auto r = RunTopLoop(view, o, stop, f);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::string out = ReadAll(f);
    std::fclose(f);
    EXPECT_EQ(view.TopCalls.load(), 1);
    EXPECT_EQ(view.LastTop.Sort, TopSort::Calls);
    EXPECT_EQ(view.LastTop.Limit, 7u);
    // The request carries the window as a SinceTs about WindowSeconds back and an UntilTs of 0.
    // The 2-second slack covers a clock tick between the call and the check.
    EXPECT_EQ(view.LastTop.UntilTs, 0);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr) - view.LastTop.SinceTs), 120, 2);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(IdsInOrder(out).front(), "000000000000000a");
    // Not a terminal and no width asked: texts are whole.
    EXPECT_NE(out.find("SELECT b"), std::string::npos);
}

TEST(RunTopLoop, RedrawsWithClearCodesUntilStopped) {
    test::FakeView view;
    view.Rows = Mix();
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TopLoopOptions o;
    // A short interval keeps the three redraws quick.
    o.Interval = std::chrono::milliseconds(20);
    std::atomic<bool> stop{false};
    // The helper thread sets stop only after the fake view has served three fetches, so the loop
    // can end only after at least three rounds.
    std::thread t([&] {
        while (view.TopCalls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    auto r = RunTopLoop(view, o, stop, f);
    t.join();
    ASSERT_TRUE(r.ok());
    const std::string out = ReadAll(f);
    std::fclose(f);
    EXPECT_GE(view.TopCalls.load(), 3);
    size_t clears = 0;
    // Counts each cursor-home plus erase-screen sequence; ++p moves past each match so the same
    // one is not counted twice.
    for (size_t p = 0; (p = out.find("\x1b[H\x1b[2J", p)) != std::string::npos; ++p) ++clears;
    // Each fetch must be followed by exactly one clear and redraw.
    EXPECT_EQ(clears, static_cast<size_t>(view.TopCalls.load()));
}

TEST(RunTopLoop, WriteFailureIsAnError) {
    test::FakeView view;
    // Every write to /dev/full fails for lack of space, so the table cannot be written; systems
    // without it skip the test.
    std::FILE* f = std::fopen("/dev/full", "w");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    TopLoopOptions o;
    o.Once = true;
    std::atomic<bool> stop{false};
    auto r = RunTopLoop(view, o, stop, f);
    std::fclose(f);
    ASSERT_FALSE(r.ok());
    // The failure must come back as an error naming the table write, not be dropped.
    EXPECT_NE(r.error().text().find("writing the table"), std::string::npos);
}

}  // namespace
}  // namespace ks::local_service
