/*
 * Checks the logger through a capturing sink and an injected clock. The tests cover level
 * thresholds and clamping, when the pid and the source position appear, and how the plain, ln and
 * f forms join their arguments. They also cover Panic throwing, Fatal exiting (in death tests) and
 * whole lines under concurrent writers. The sink, clock and level are process-wide, so every test
 * that changes them restores the defaults afterwards, through Captured or ResetSink.
 */
#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// One or more digits, in the regular expressions of the death tests: GoogleTest's own
// simple syntax on Windows, POSIX extended ones elsewhere.
#ifdef _WIN32
#define KS_DIGITS "\\d+"
#else
#define KS_DIGITS "[0-9]+"
#endif

// Routes every line into lines and pins the clock at the epoch so the date prefix is predictable.
// The destructor restores the default sink, the real clock and the INFO level so later tests start
// clean.
struct Captured {
    std::vector<std::string> lines;
    Captured() {
        ks::log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
        ks::log::SetClock([] { return std::chrono::system_clock::from_time_t(0); });
    }
    ~Captured() {
        ks::log::ResetSink();
        ks::log::SetClock(nullptr);
        ks::log::SetLevel(ks::log::INFO);
    }
};

// The expected date prefix for the injected clock in local time.
std::string prefix() {
    std::time_t t = 0;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

}  // namespace

TEST(Log, PidShownOnlyAtInfoOrAbove) {
    Captured c;
    // Level 3 admits WARN but not INFO and writes no pid. From level 4 on, the pid follows the
    // level tag.
    ks::log::SetLevel(3);
    ks::log::Warnf("disk {}", "full");
    ks::log::Printf("not written at level 3");
    ks::log::SetLevel(4);
    ks::log::Warnf("disk {}", "full");
    ks::log::Printf("checkin OK");
    ASSERT_EQ(c.lines.size(), 3u);
    const std::string pid = "pid[" + std::to_string(getpid()) + "] ";
    EXPECT_EQ(c.lines[0], prefix() + "[WARN] disk full\n");
    EXPECT_EQ(c.lines[1], prefix() + "[WARN] " + pid + "disk full\n");
    EXPECT_EQ(c.lines[2], prefix() + "[INFO] " + pid + "checkin OK\n");
}

TEST(Log, LevelClampingAndSourcePositions) {
    Captured c;
    // Out-of-range levels are clamped: 9 becomes DEBUG and -1 becomes 0, where even errors are
    // dropped.
    ks::log::SetLevel(9);
    EXPECT_EQ(ks::log::GetLevel(), ks::log::DEBUG);
    ks::log::Debugf("x");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find("log_test.cpp:"), std::string::npos) << c.lines[0];
    ks::log::SetLevel(-1);
    EXPECT_EQ(ks::log::GetLevel(), 0);
    ks::log::Errorf("suppressed");
    EXPECT_EQ(c.lines.size(), 1u);
    ks::log::SetLevel(6);
    // A trailing newline in the format is not doubled.
    ks::log::Debugf("y\n");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].find("log_test.cpp"), std::string::npos) << "positions only at SOURCE";
    EXPECT_EQ(c.lines[1].back(), '\n');
    EXPECT_NE(c.lines[1].substr(c.lines[1].size() - 3), "\n\n");
    // At SOURCE level every form names the caller's line, not the logger's.
    ks::log::SetLevel(7);
    // line holds the line number of Println. The next two calls must stay on the lines directly
    // below it for the offsets checked in the loop to match.
    const unsigned line = __LINE__ + 1;
    ks::log::Println("plain", "form");
    ks::log::Warn("plain");
    ks::log::Writeln(ks::log::ERROR, "levelled");
    ASSERT_EQ(c.lines.size(), 5u);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_NE(c.lines[i].find("log_test.cpp:" + std::to_string(line + i - 2) + ": "), std::string::npos)
            << c.lines[i];
    }
}

TEST(LogDeathTest, FatalExitsWithOneEvenWhenDisabled) {
    // Level 0 silences all output, yet Fatalf still exits with code 1.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(0);
            ks::log::Fatalf("boom {}", 1);
        },
        testing::ExitedWithCode(1), "");
    // The death test matches this pattern against what the child wrote to stderr.
    EXPECT_EXIT(ks::log::Fatalf("host-id flag required."), testing::ExitedWithCode(1),
                "\\[FATAL\\].*host-id flag required.");
}

TEST(Log, LnAndPlainForms) {
    Captured c;
    ks::log::SetLevel(3);
    ks::log::Println("not", "written");
    // The ln form puts a blank between every two arguments.
    ks::log::Warnln("a", 1, 2, "b");
    ks::log::Warn("a", 1, 2, "b", 3.5);
    ks::log::Writeln(ks::log::ERROR, "x", std::string("y"));
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines[0], prefix() + "[WARN] a 1 2 b\n");
    // blanks only between two values that are not strings
    EXPECT_EQ(c.lines[1], prefix() + "[WARN] a1 2b3.5\n");
    EXPECT_EQ(c.lines[2], prefix() + "[ERROR] x y\n");
}

TEST(Log, PanicWritesAtErrorLevelAndThrows) {
    Captured c;
    // At level 1, Panicf writes nothing but still throws ProgrammingFault.
    ks::log::SetLevel(1);
    EXPECT_THROW(ks::log::Panicf("bad state {}", 3), ks::ProgrammingFault);
    EXPECT_TRUE(c.lines.empty());
    ks::log::SetLevel(2);
    try {
        ks::log::Panicln("bad", "state");
        FAIL();
    } catch (const ks::ProgrammingFault& e) {
        // The exception carries the formatted message without the date and tag, but with its
        // trailing newline.
        EXPECT_EQ(std::string(e.what()), "bad state\n");
    }
    ASSERT_EQ(c.lines.size(), 1u);
    // The panic line is tagged FATAL and, at level 2, carries no pid.
    EXPECT_EQ(c.lines[0], prefix() + "[FATAL] bad state\n");
    EXPECT_THROW(ks::log::Panic("x"), ks::ProgrammingFault);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines.back(), prefix() + "[FATAL] x\n");
}

TEST(LogDeathTest, FatalWithCodeAlwaysShowsPid) {
    // The pid is shown even at level 1, below INFO, where other lines omit it.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(1);
            ks::log::FatalExitCode(9, "need to run as root / elevated admin");
        },
        testing::ExitedWithCode(9), "\\[FATAL\\] pid\\[" KS_DIGITS "\\] need to run as root / elevated admin");
    // At level 0 stderr stays empty, but the exit code is still 3.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(0);
            ks::log::FatalExitCode(3, "api-token flag required.");
        },
        testing::ExitedWithCode(3), "^$");
    EXPECT_EXIT(ks::log::Fatalln("a", 1), testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[" KS_DIGITS "\\] a 1\n");
}

// A fatal error whose line cannot be written (the output hangs) still ends the process
// with its code, a few seconds later.
TEST(LogDeathTest, FatalEndsTheProcessWhenTheOutputHangs) {
    // The sink never returns in time. Exit code 7 proves the fatal path stopped waiting and ended
    // the process by itself.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(1);
            // Hangs far longer than the fatal path waits; should it come back, the
            // process ends with a code the test does not expect.
            ks::log::SetSink([](std::string_view) {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                _exit(99);
            });
            ks::log::FatalExitCode(7, "stuck");
        },
        testing::ExitedWithCode(7), "");
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
    std::mutex mu;
    std::vector<std::string> lines;
    ks::log::SetSink([&](std::string_view l) {
        std::lock_guard<std::mutex> lk(mu);
        lines.emplace_back(l);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Each line ends with 50 copies of its writer's letter, so a line mixed from two
                // writers would show a foreign letter at its tail.
                ks::log::Printf("writer {} line {} {}", t, i, std::string(50, static_cast<char>('a' + t)));
                // Changes the level while other threads are writing. INFO still admits Printf, so
                // all 800 lines (4 writers times 200) arrive.
                if (i == 100) ks::log::SetLevel(ks::log::INFO);
            }
        });
    }
    for (auto& th : threads) th.join();
    ks::log::ResetSink();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) {
        const auto at = l.find("writer ");
        ASSERT_NE(at, std::string::npos) << l;
        // The digit just after "writer " (7 characters) names the thread and maps back to its
        // letter.
        const char c = static_cast<char>('a' + (l[at + 7] - '0'));
        // The tail is 51 characters: the 50 letters plus the newline.
        EXPECT_EQ(l.substr(l.size() - 51), std::string(50, c) + "\n") << l;
    }
}
