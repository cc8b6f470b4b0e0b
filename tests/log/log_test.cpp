#include "log/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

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
    ks::log::Debugf("y\n");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1].find("log_test.cpp"), std::string::npos) << "positions only at SOURCE";
    EXPECT_EQ(c.lines[1].back(), '\n');
    EXPECT_NE(c.lines[1].substr(c.lines[1].size() - 3), "\n\n");
}

TEST(LogDeathTest, FatalExitsWithOneEvenWhenDisabled) {
    EXPECT_EXIT(
        {
            ks::log::SetLevel(0);
            ks::log::Fatalf("boom {}", 1);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(ks::log::Fatalf("host-id flag required."), testing::ExitedWithCode(1), "\\[FATAL\\].*host-id flag required.");
}
