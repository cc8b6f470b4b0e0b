#include "core/robust.h"
#include "core/throw_stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

using namespace std::chrono_literals;
using ks::WallTime;
using ks::robustly::GiveUp;
namespace robustly = ks::robustly;
using ks::robustly::RunOptions;

namespace {

// "giving up after N errors at R/sec since 2006-01-02 15:04:05[.frac] -0700 ZONE"
struct GiveUpText {
    bool ok = false;
    int faults = 0;
    std::string rate;
};

GiveUpText parseGiveUp(const std::string& text) {
    GiveUpText out;
    const std::string head = "giving up after ";
    if (text.rfind(head, 0) != 0) return out;
    size_t pos = head.size();
    const size_t errors = text.find(" errors at ", pos);
    const size_t perSec = text.find("/sec since ", pos);
    if (errors == std::string::npos || perSec == std::string::npos || perSec < errors) return out;
    out.faults = std::stoi(text.substr(pos, errors - pos));
    out.rate = text.substr(errors + 11, perSec - errors - 11);
    const std::string when = text.substr(perSec + 11);
    // Date and time with the digits where they belong, then a zone offset and name.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (when.size() < shape.size() + 7) return out;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = when[i] >= '0' && when[i] <= '9';
        if ((shape[i] == 'd') != digit || (shape[i] != 'd' && when[i] != shape[i])) return out;
    }
    const size_t zone = when.find(' ', shape.size());
    if (zone == std::string::npos || zone + 6 > when.size()) return out;
    if (when[zone + 1] != '+' && when[zone + 1] != '-') return out;
    out.ok = true;
    return out;
}

}  // namespace

TEST(Robust, OneFaultThenNormalReturnGivesOne) {
    std::vector<std::string> reports;
    RunOptions o;
    o.RateLimit = 1;
    o.Timeout = 5s;
    o.PrintStack = true;
    o.Logger = [&](const std::string& s) { reports.push_back(s); };
    int calls = 0;
    const int n = robustly::Run(
        [&] {
            if (++calls == 1) throw ks::ProgrammingFault("invalid state 7");
        },
        o);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("[robustly] invalid state 7\n", 0), 0u) << reports[0];
    EXPECT_GT(reports[0].size(), std::string("[robustly] invalid state 7\n").size()) << "stack trace missing";
}

// Outside any anonymous namespace so that its name is in the stack's symbols.
[[gnu::noinline]] void ThrowFromInsideTheTask(int depth) {
    if (depth == 0) throw ks::ProgrammingFault("deep fault");
    ThrowFromInsideTheTask(depth - 1);
    asm volatile("");  // keeps the recursion from becoming a loop
}

// The report names the code that threw, which has returned by the time the runner
// catches the fault.
TEST(Robust, StackReportShowsWhereTheFaultWasThrown) {
#ifdef _WIN32
    GTEST_SKIP() << "the static Windows build keeps no stack at the throw: its reports show the catcher's stack";
#endif
    ks::KeepThrowStacks();
    std::vector<std::string> reports;
    RunOptions o;
    o.PrintStack = true;
    o.Logger = [&](const std::string& s) { reports.push_back(s); };
    int calls = 0;
    robustly::Run(
        [&] {
            if (++calls == 1) ThrowFromInsideTheTask(2);
        },
        o);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("ThrowFromInsideTheTask"), std::string::npos) << reports[0];
    // Taken once: a later report of a fault that was not thrown does not reuse it.
    EXPECT_EQ(ks::TakeThrowStack(), "");
}

TEST(Robust, NoStackReportWithoutPrintStack) {
    int reports = 0;
    RunOptions o;
    o.Logger = [&](const std::string&) { ++reports; };
    int calls = 0;
    EXPECT_EQ(robustly::Run(
                  [&] {
                      if (++calls < 4) throw std::runtime_error("x");
                  },
                  o),
              3);
    EXPECT_EQ(reports, 0);
}

TEST(Robust, NonStandardExceptionIsCaughtToo) {
    RunOptions o;
    o.Logger = [](const std::string&) {};
    int calls = 0;
    EXPECT_EQ(robustly::Run(
                  [&] {
                      if (++calls == 1) throw 42;
                  },
                  o),
              1);
}

// Fault timing on a fake clock that moves `step` per fault.
TEST(Robust, GivesUpWhenFaultsStayTooFastForTheTimeout) {
    const struct {
        const char* what;
        double rate;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds step;
        int stopAfter;   // the task returns normally on this call
        int wantFaults;  // faults when it gave up, or the value Run returned
        bool wantGiveUp;
        const char* wantRate;
    } cases[] = {
        // 10 faults/s, limit 1/s, 5 s: the average reads 0 for the first 10 faults; the
        // 11th (t = 1.1 s) starts the excess, the fault at t = 6.1 s (the 61st) ends it.
        {"agent defaults", 1, 5000ms, 100ms, 1000, 61, true, "10.00"},
        // Age 30: the first value is taken as it is, so the excess starts at once.
        {"age 30", 1, 30000ms, 100ms, 1000, 301, true, "10.00"},
        // Defaults of 0: 1/s and 1 s; the excess starts with the 11th fault (t = 1.1 s).
        {"zero means defaults", 0, 0ms, 100ms, 1000, 21, true, "10.00"},
        // Faults every 2 s stay under 1/s: restarted for ever.
        {"slow faults", 1, 5000ms, 2000ms, 200, 199, false, ""},
        // Fast, but under a generous limit.
        {"under a high limit", 20, 5000ms, 100ms, 200, 199, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WallTime fake = WallTime(std::chrono::seconds(1700000000));
        RunOptions o;
        o.RateLimit = c.rate;
        o.Timeout = c.timeout;
        o.PrintStack = true;
        int reports = 0;
        o.Logger = [&](const std::string&) { ++reports; };
        o.Now = [&] { return fake; };
        int calls = 0;
        try {
            const int n = robustly::Run(
                [&] {
                    if (++calls == c.stopAfter) return;
                    fake += c.step;
                    throw std::runtime_error("boom");
                },
                o);
            EXPECT_FALSE(c.wantGiveUp);
            EXPECT_EQ(n, c.wantFaults);
        } catch (const GiveUp& e) {
            EXPECT_TRUE(c.wantGiveUp);
            const std::string text = e.what();
            const GiveUpText m = parseGiveUp(text);
            ASSERT_TRUE(m.ok) << text;
            EXPECT_EQ(m.faults, c.wantFaults) << text;
            EXPECT_EQ(m.rate, c.wantRate) << text;
            EXPECT_EQ(reports, c.wantFaults - 1) << "no report for the fault that gives up";
        }
    }
}

TEST(Robust, RateDroppingBelowLimitRestartsTheExcessClock) {
    WallTime fake = WallTime(std::chrono::seconds(1700000000));
    RunOptions o;
    o.RateLimit = 1;
    o.Timeout = 5s;
    o.Logger = [](const std::string&) {};
    o.Now = [&] { return fake; };
    // Faults 1-11 every 0.9 s: the 11th (t = 9.9 s) lifts the average above 1/s. Fault
    // 12 comes 10 s later and brings it back under the limit. From fault 13 (t = 20.4 s)
    // faults come every 0.5 s: a new excess starts there and runs out 5 s later, at
    // fault 23. Had the first excess been kept, fault 13 would have given up.
    int calls = 0;
    try {
        robustly::Run(
            [&] {
                ++calls;
                fake += calls <= 11   ? std::chrono::milliseconds(900)
                        : calls == 12 ? std::chrono::milliseconds(10000)
                                      : std::chrono::milliseconds(500);
                throw std::runtime_error("boom");
            },
            o);
        FAIL() << "should give up";
    } catch (const GiveUp& e) {
        EXPECT_EQ(std::string(e.what()).rfind("giving up after 23 errors at ", 0), 0u) << e.what();
    }
}

TEST(Robust, NestedGiveUpIsNotSwallowed) {
    RunOptions o;
    o.Logger = [](const std::string&) {};
    EXPECT_THROW(robustly::Run([] { throw GiveUp("inner"); }, o), GiveUp);
}
