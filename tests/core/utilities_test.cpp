/*
 * Checks a set of small core helpers: exponential moving averages with a warm-up, host-salted
 * placement of a second within a time window, second-resolution timestamps, random hex strings, an
 * uptime counter, a checkpoint liveness window and a time formatter. Each check traces the
 * expected value by hand from the inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "core/checkpoint.h"
#include "core/ewma.h"
#include "core/gofmt.h"
#include "core/ids.h"
#include "core/ts.h"
#include "core/uptime.h"

using namespace std::chrono_literals;

TEST(MovingAverage, Simple) {
    auto a = ks::NewMovingAverage();
    // An empty average reads 0, and the first Add takes the value as it is.
    EXPECT_EQ(a->Value(), 0);
    a->Add(10);
    EXPECT_EQ(a->Value(), 10);
    a->Add(20);
    // The default weight for a new value is 2/31, as for an age of 30: 10 + 10·2/31 ≈ 10.645.
    EXPECT_DOUBLE_EQ(a->Value(), 10 + (20 - 10) * 2.0 / 31.0);
    a->Set(3);
    EXPECT_EQ(a->Value(), 3);
    // Age 30 is the simple average as well.
    auto b = ks::NewMovingAverage(30);
    b->Add(7);
    EXPECT_EQ(b->Value(), 7);
}

TEST(MovingAverage, VariableWarmsUpOverTenValues) {
    // Age 5 gives weight 2/(5+1) = 1/3.
    auto a = ks::NewMovingAverage(5);  // decay 1/3
    for (int i = 1; i <= 10; ++i) {
        a->Add(i);
        EXPECT_EQ(a->Value(), 0) << "still warming up after " << i;
    }
    a->Add(20);  // mean 5.5 of the first ten
    // The warm-up ends with the plain mean of ten values, 5.5; the eleventh mixes in: 5.5·2/3 +
    // 20/3 ≈ 10.33.
    EXPECT_DOUBLE_EQ(a->Value(), 5.5 * (2.0 / 3.0) + 20.0 / 3.0);
    const double before = a->Value();
    a->Add(2);
    EXPECT_DOUBLE_EQ(a->Value(), before * (2.0 / 3.0) + 2.0 / 3.0);

    auto b = ks::NewMovingAverage(5);
    b->Add(100);
    // Set skips the rest of the warm-up even after one value, so the next Add blends at once:
    // 4·2/3 + 1/3 = 3.
    b->Set(4);  // ends the warm-up
    EXPECT_EQ(b->Value(), 4);
    b->Add(1);
    EXPECT_DOUBLE_EQ(b->Value(), 4 * (2.0 / 3.0) + 1.0 / 3.0);
}

TEST(Ts, RandomlyWithinStaysInsideTheMinuteAndIsConstant) {
    for (uint64_t host : {uint64_t{1}, uint64_t{42}, uint64_t{0xFFFFFFFF12345678}}) {
        const ks::Ts minute = 1700000040;  // a multiple of 60
        const ks::Ts first = ks::ts::RandomlyWithin(minute, 60, {host});
        EXPECT_GE(first, minute);
        EXPECT_LT(first, minute + 60);
        // Every second of the minute maps to the same slot, so the result depends only on the
        // window the time falls in and the host salt.
        for (ks::Ts t = minute; t < minute + 60; ++t) EXPECT_EQ(ks::ts::RandomlyWithin(t, 60, {host}), first);
        const ks::Ts next = ks::ts::RandomlyWithin(minute + 60, 60, {host});
        EXPECT_GE(next, minute + 60);
        EXPECT_LT(next, minute + 120);
    }
}

TEST(Ts, RandomlyWithinNextIsTheMd5OfTimePlusSalt) {
    // MD5 of the four big-endian bytes of t + salt, first four bytes, modulo the window.
    const ks::Ts t = 1700000000;
    // The salt is added as an unsigned 32-bit value, so higher bits of the salt wrap away.
    const uint32_t salted = t + 5u;
    const uint8_t be[4] = {uint8_t(salted >> 24), uint8_t(salted >> 16), uint8_t(salted >> 8), uint8_t(salted)};
    // The upper 32 bits of the 64-bit ID are the first four hash bytes, reduced modulo the window
    // length.
    const auto want = t + static_cast<uint32_t>(ks::IDFromBytes(be) >> 32) % 3600;
    EXPECT_EQ(ks::ts::RandomlyWithinNext(t, 3600, {5}), want);
    // The salt wraps as an unsigned 32-bit number.
    EXPECT_EQ(ks::ts::RandomlyWithinNext(t, 3600, {(uint64_t{7} << 32) + 5}), want);
    // Without a salt, t alone.
    const uint8_t be0[4] = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    EXPECT_EQ(ks::ts::RandomlyWithinNext(t, 3600), t + static_cast<uint32_t>(ks::IDFromBytes(be0) >> 32) % 3600);
    // Different hosts spread out.
    std::set<ks::Ts> seconds;
    for (uint64_t h = 1; h <= 50; ++h) seconds.insert(ks::ts::RandomlyWithin(t, 60, {h}));
    // The spread is statistical: 50 hosts over 60 slots must land on more than 20 distinct
    // seconds.
    EXPECT_GT(seconds.size(), 20u);
    // A zero window returns t unchanged.
    EXPECT_EQ(ks::ts::RandomlyWithinNext(t, 0, {5}), t);
}

TEST(Ts, NowAndTime) {
    const ks::Ts now = ks::ts::Now();
    const auto sys =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Only lateness is bounded, allowing one second for the clock to turn between the two reads.
    EXPECT_LE(static_cast<int64_t>(sys.count()) - now, 1);
    EXPECT_EQ(ks::ts::Time(1700000000).time_since_epoch(), std::chrono::seconds(1700000000));
    // FromTime truncates, so 999 ms does not round up to the next second.
    EXPECT_EQ(ks::ts::FromTime(ks::ts::Time(1700000000) + 999ms), 1700000000u);
}

TEST(Rand, HexOfTheRequestedLength) {
    const std::string a = ks::Rand();
    // The default length is 16, doubled to 32 hex digits; Rand(n) gives 2n digits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, ks::Rand());
    EXPECT_EQ(ks::Rand(4).size(), 8u);
    EXPECT_EQ(ks::Rand(0), "");
}

TEST(Uptime, CountsWholeSeconds) {
    const uint64_t a = ks::uptime::Seconds();
    std::this_thread::sleep_for(1100ms);
    const uint64_t b = ks::uptime::Seconds();
    EXPECT_GE(b, a + 1);
    // A 1.1 s sleep moves a whole-second counter by 1 or 2, depending on where in a second the
    // first read fell.
    EXPECT_LE(b, a + 2);
}

TEST(CheckPoint, AliveForFifteenSeconds) {
    const auto t0 = std::chrono::steady_clock::now();
    // This expects that nothing earlier in the process has set a checkpoint.
    EXPECT_FALSE(ks::dbstatus::IsAliveAt(t0)) << "no checkpoint yet";
    ks::dbstatus::SetCheckPointAt(t0);
    const struct {
        std::chrono::nanoseconds after;
        bool alive;
    } cases[] = {{0s, true}, {14999ms, true}, {15s, false}, {60s, false}};
    for (const auto& c : cases) EXPECT_EQ(ks::dbstatus::IsAliveAt(t0 + c.after), c.alive) << c.after.count();
    ks::dbstatus::SetCheckPoint();
    EXPECT_TRUE(ks::dbstatus::IsAlive());
}

TEST(GoTime, Text) {
    const std::string s = ks::gofmt::Time(ks::WallTime(std::chrono::seconds(1700000000)) + 120ms);
    const std::string utc = ks::gofmt::Time(ks::WallTime(std::chrono::seconds(1700000000)));
    // Local time; with TZ unset this is UTC.
    EXPECT_NE(s.find(".12 "), std::string::npos) << s;
    EXPECT_EQ(utc.find('.'), std::string::npos) << utc;
}
