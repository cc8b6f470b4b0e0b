/*
 * Table-driven tests pin the exact text that the formatting helpers produce for durations, quoted
 * strings, floating-point numbers, lists, maps and local times. They also check that ParseDuration
 * reads back what Duration writes and rejects bad input with fixed error messages. Each table
 * pairs an input with the full expected string, so any change in spacing, precision or unit choice
 * fails a case. The TimeZone guard changes the process-wide TZ variable and restores it in its
 * destructor, so it is scoped to one case at a time.
 */
#include "core/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using ks::gofmt::Duration;
using ks::gofmt::Float;
using ks::gofmt::ParseDuration;
using ks::gofmt::Quote;

// Below 1000 ns the value stays in whole nanoseconds. Below a second it uses the smaller units
// with trailing zeros trimmed, so 2200us gives 2.2ms. From a minute up it writes hours, minutes
// and seconds with every lower field present, so 1h gives 1h0m0s. The two int64 limits check that
// the minimum's magnitude is printed without overflow: its last digit is 8, one more than the
// maximum's.
TEST(GoDuration, Text) {
    const struct {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1\xC2\xB5s"},
        {1500ns, "1.5\xC2\xB5s"},
        {300ms, "300ms"},
        {2200us, "2.2ms"},
        {5s, "5s"},
        {3500ms, "3.5s"},
        {61s, "1m1s"},
        {1h, "1h0m0s"},
        {2h + 45min, "2h45m0s"},
        {-2min - 3500ms, "-2m3.5s"},
        {-1ns, "-1ns"},
        {std::chrono::nanoseconds(1000000001), "1.000000001s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.d.count();
}

// Zero is the only number accepted without a unit, with or without a sign. Fractions may lack a
// leading or trailing digit. Several byte spellings of the same small unit must all give 1500ns,
// and the int64 limits must parse exactly.
TEST(GoDuration, Parse) {
    const struct {
        const char* in;
        std::chrono::nanoseconds want;
    } good[] = {
        {"0", 0ns},
        {"+0", 0ns},
        {"-0", 0ns},
        {"5s", 5s},
        {"300ms", 300ms},
        {"-1.5h", -90min},
        {"2h45m", 2h + 45min},
        {"1h0m0s", 1h},
        {"1.5\xC2\xB5s", 1500ns},
        {"1.5\xCE\xBCs", 1500ns},
        {"3us", 3us},
        {"7ns", 7ns},
        {".5s", 500ms},
        {"1.s", 1s},
        {"1m30s", 90s},
        {"0.000000001s", 1ns},
        {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
        {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
    };
    for (const auto& c : good) {
        auto r = ParseDuration(c.in);
        // ASSERT stops the loop before r-> is read on a failed parse, and the message shows the
        // parser's own error text.
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
        EXPECT_EQ(r->count(), c.want.count()) << c.in;
    }
    // An empty or sign-only string, or a unit with no number, is invalid. A number with no unit is
    // missing one. An unknown unit quotes the rest of the text after the number, with non-ASCII
    // bytes escaped. Values past the int64 range are rejected rather than wrapped: 3000000h is
    // about 1.08e19 ns, above the 9.22e18 limit.
    const struct {
        const char* in;
        const char* err;
    } bad[] = {
        {"", "time: invalid duration \"\""},
        {"-", "time: invalid duration \"-\""},
        {"s", "time: invalid duration \"s\""},
        {".s", "time: invalid duration \".s\""},
        {"1", "time: missing unit in duration \"1\""},
        {"1h2", "time: missing unit in duration \"1h2\""},
        {"3x", "time: unknown unit \"x\" in duration \"3x\""},
        {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
        {"1d", "time: unknown unit \"d\" in duration \"1d\""},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"3000000h", "time: invalid duration \"3000000h\""},
        {"1\xFFs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
    };
    for (const auto& c : bad) {
        auto r = ParseDuration(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
}

// Each value written by Duration must parse back to the same count; 1h + 1ns checks that a
// one-nanosecond remainder survives the hours-minutes-seconds form.
TEST(GoDuration, RoundTrip) {
    for (std::chrono::nanoseconds d :
         std::initializer_list<std::chrono::nanoseconds>{1ns, 1500ns, 300ms, 5s, 61s, 1h + 1ns, -90min}) {
        auto r = ParseDuration(Duration(d));
        ASSERT_TRUE(r.ok()) << Duration(d);
        EXPECT_EQ(r->count(), d.count());
    }
}

TEST(GoQuote, Text) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},  // printable UTF-8 kept
        {"\xFF", R"("\xff")"},                                         // invalid byte
        {"a\xC3", R"("a\xc3")"},                                       // truncated sequence
        {"\xC0\xAF", R"("\xc0\xaf")"},                                 // overlong
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                         // surrogate
        {"\xC2\x85", R"("\u0085")"},                                   // C1 control
        {"\xC2\xA0", R"("\u00a0")"},                                   // no-break space
        {"\xE2\x80\x8B", R"("\u200b")"},                               // zero-width space
        {"\xEF\xBB\xBF", R"("\ufeff")"},                               // byte-order mark
        {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                       // private use, plane 15
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // emoji kept
        {"'single'", R"("'single'")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Float writes the shortest digits that read back to the same double. The form is plain decimal
// when the decimal exponent is from -4 up to 5, otherwise e with a sign and at least two exponent
// digits. So 999999 stays plain while 1e6 becomes 1e+06, and 0.0001 stays plain while 1.5e-05 does
// not.
TEST(GoFloat, Text) {
    const struct {
        double in;
        const char* want;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {100000.0, "100000"},
        {123456.0, "123456"},
        {999999.0, "999999"},
        {1e6, "1e+06"},
        {1234567.0, "1.234567e+06"},
        {1e21, "1e+21"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1.5e-05, "1.5e-05"},
        {1e-05, "1e-05"},
        {1e-100, "1e-100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0 * 1e6, "666666.6666666666"},
        {123.456, "123.456"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(Float(c.in), c.want) << c.want;
}

// Values whose decimal forms need many digits check that the printed text is enough for std::stod
// to recover the same double, not a rounded neighbour.
TEST(GoFloat, ReadsBackExactly) {
    for (double f : {0.1 + 0.2, 1.0 / 7.0, 6.02214076e23, 9.999999e-5, 12345.678901234}) {
        EXPECT_EQ(std::stod(Float(f)), f) << Float(f);
    }
}

// A list joins its elements with single spaces inside brackets and does no quoting, so {"a", "b
// c"} reads like three elements. A map prints key:value pairs with keys in byte order, uppercase
// before lowercase.
TEST(GoList, Text) {
    EXPECT_EQ(ks::gofmt::List(std::vector<std::string>{}), "[]");
    EXPECT_EQ(ks::gofmt::List(std::vector<std::string>{"127.0.0.1:8034"}), "[127.0.0.1:8034]");
    EXPECT_EQ(ks::gofmt::List(std::vector<std::string>{"a", "b c"}), "[a b c]");
    EXPECT_EQ(ks::gofmt::Map({}), "map[]");
    EXPECT_EQ(ks::gofmt::Map({{"ticker", 3}, {"SendLoop", 1}, {"CsvWriter", -2}}),
              "map[CsvWriter:-2 SendLoop:1 ticker:3]");
}

namespace {

// Sets the process's time zone for the C runtime's local time (POSIX TZ syntax, which
// the Windows C runtime reads too) and puts the previous one back at the end.
class TimeZone {
public:
    // An unset TZ leaves old_ empty, so the destructor unsets the variable rather than setting it
    // to an empty value.
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        set(tz);
    }
    ~TimeZone() { set(old_ ? old_->c_str() : nullptr); }

private:
    // Both branches call the C runtime's tzset so that later local-time conversions see the new
    // zone at once.
    static void set(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");
        _tzset();
#else
        if (tz) {
            setenv("TZ", tz, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }
    // Empty when TZ was unset at construction.
    std::optional<std::string> old_;
};

}  // namespace

// Local time with its numeric offset from UTC and the zone's name.
TEST(GoTime, ZoneOffsetAndName) {
    // The 250 ms fraction checks that sub-second digits are printed with trailing zeros trimmed.
    const auto t = std::chrono::system_clock::from_time_t(1700000000) + 250ms;  // 2023-11-14 22:13:20.25 UTC
    const struct {
        const char* tz;
        const char* want;  // up to the zone's name
        const char* name;
    } cases[] = {
        {"UTC0", "2023-11-14 22:13:20.25 +0000 ", "UTC"},
        {"XYZ7", "2023-11-14 15:13:20.25 -0700 ", "XYZ"},
        {"ABC-5:30", "2023-11-15 03:43:20.25 +0530 ", "ABC"},
    };
    // Each case's zone is restored at the end of its iteration, so no case sees another's TZ.
    // POSIX offsets count west as positive: XYZ7 is seven hours behind UTC (22:13 becomes 15:13),
    // and ABC-5:30 is five and a half ahead, which moves the local date past midnight to 03:43.
    for (const auto& c : cases) {
        TimeZone zone(c.tz);
        const std::string got = ks::gofmt::Time(t);
        // Only the text up to the zone name is compared exactly; the name is checked apart because
        // it comes from the C runtime.
        ASSERT_EQ(got.substr(0, std::strlen(c.want)), c.want) << c.tz;
        // The name is the C runtime's: wine's keeps only its first two letters.
        const std::string name = got.substr(std::strlen(c.want));
        // On every platform the printed name must be a non-empty prefix of the expected one.
        EXPECT_TRUE(!name.empty() && std::string(c.name).rfind(name, 0) == 0) << got;
#ifndef _WIN32
        EXPECT_EQ(name, c.name);
#endif
    }
    // A whole-second time prints no fraction and no dot. The 26 characters cover date, time,
    // offset and the space before the name.
    TimeZone zone("UTC0");
    EXPECT_EQ(ks::gofmt::Time(std::chrono::system_clock::from_time_t(1700000000)).substr(0, 26),
              "2023-11-14 22:13:20 +0000 ");
}
