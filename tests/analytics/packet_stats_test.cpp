#include "analytics/packet_stats.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ticker.h"
#include "log/log.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

const TickTime kT0 = TickTime(std::chrono::seconds(1'700'000'000));

struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    LogLines() {
        log::SetSink([this](std::string_view l) {
            std::lock_guard<std::mutex> lk(mu);
            lines.emplace_back(l);
        });
    }
    ~LogLines() { log::ResetSink(); }
    std::vector<std::string> Matching(std::string_view part) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

double Value(const Sample& s, const std::string& name) {
    auto it = s.Points.find(name);
    return it == s.Points.end() ? -1 : it->second.Value;
}

// Runs the loop over scripted answers of the counters source, one tick per answer
// at one-second steps from kT0, and returns the samples it sent.
std::vector<Sample> RunLoop(std::deque<Result<CaptureCounters>> answers, const PacketStatsSettings& settings,
                            std::function<bool()> alive = nullptr, int ticks = -1) {
    Channel<TickTime> tickQueue(1000);
    Channel<Sample> stats(1000);
    const int n = ticks < 0 ? static_cast<int>(answers.size()) : ticks;
    for (int i = 0; i < n; ++i) tickQueue.send(kT0 + std::chrono::seconds(i));
    tickQueue.close();
    PacketStatsSources sources;
    sources.counters = [&]() -> Result<CaptureCounters> {
        if (answers.empty()) return Error::Eof();
        auto a = answers.front();
        answers.pop_front();
        return a;
    };
    sources.trafficBytes = [] { return std::pair<uint64_t, uint64_t>{1000, 5000}; };
    sources.alive = std::move(alive);
    SamplePacketStats(sources, tickQueue, stats, settings);
    stats.close();
    std::vector<Sample> out;
    while (auto s = stats.receive()) out.push_back(std::move(*s));
    return out;
}

CaptureCounters Counters(uint32_t received, uint32_t dropped, uint32_t ifDropped = 0) {
    CaptureCounters c;
    c.received = received;
    c.captured = received - dropped;
    c.dropped = dropped;
    c.ifDropped = ifDropped;
    return c;
}

TEST(PacketStats, EveryCounterUnderTheDevicePrefix) {
    CaptureCounters c = Counters(100, 3, 1);
    c.decodeErrors = {{"TruncatedIP", 2}};
    c.connectionsTracked = 7;
    PacketStatsSettings st{.device = "\\Device\\NPF_{ABC}", .hostId = 9, .reportBytes = true, .statsScale = 4};
    LogLines logs;
    auto samples = RunLoop({c, Error("no handle"), c}, st, [] { return true; });
    ASSERT_EQ(samples.size(), 2u);  // the failed read skips its tick
    const Sample& s = samples[0];
    EXPECT_EQ(s.Host, 9u);
    EXPECT_EQ(s.Timestamp, 1'700'000'000u);
    EXPECT_EQ(samples[1].Timestamp, 1'700'000'002u);
    const std::string p = "agents.all.libpcap.device_npf_abc_";
    EXPECT_EQ(Value(s, p + ".packets_received.tput"), 100);
    EXPECT_EQ(Value(s, p + ".packets_captured.tput"), 97);
    EXPECT_EQ(Value(s, p + ".packets_dropped.tput"), 3);
    EXPECT_EQ(Value(s, p + ".packets_ifdropped.tput"), 1);
    EXPECT_EQ(Value(s, p + ".packets_decerr_TruncatedIP.tput"), 2);
    EXPECT_EQ(Value(s, p + ".connections_tracked.count"), 7);
    EXPECT_EQ(Value(s, "host.status.bytes_received"), 4000);
    EXPECT_EQ(Value(s, "host.status.bytes_sent"), 20000);
    EXPECT_EQ(logs.Matching("PacketStats: no handle").size(), 1u);
}

TEST(PacketStats, ByteTotalsOnlyForTheReportingDeviceWhileTheDatabaseLooksAlive) {
    struct Case {
        bool reportBytes;
        bool haveAlive;  // a liveness source at all
        bool alive;
        bool want;
    } cases[] = {
        {true, true, true, true}, {true, true, false, false}, {false, true, true, false}, {true, false, false, false}};
    for (const auto& c : cases) {
        PacketStatsSettings st{.device = "lo", .reportBytes = c.reportBytes};
        std::function<bool()> alive;
        if (c.haveAlive) alive = [&] { return c.alive; };
        auto samples = RunLoop({Counters(1, 0)}, st, alive);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].Points.count("host.status.bytes_received") == 1, c.want);
    }
}

TEST(PacketStats, EndsWhenTheCaptureEndsAndSendsNothingInDryRun) {
    // Five ticks, two answers: the third read says the capture has ended.
    auto samples = RunLoop({Counters(1, 0), Counters(2, 0)}, {.device = "lo"}, nullptr, 5);
    EXPECT_EQ(samples.size(), 2u);
    EXPECT_TRUE(RunLoop({Counters(1, 0), Counters(2, 0)}, {.device = "lo", .dryRun = true}).empty());
}

// Drops are logged with their counts, at most once a minute, and what accumulates
// between two warnings is reported in full by the second.
TEST(PacketStats, DropsAreLoggedWithTheirCountsAtMostOncePerMinute) {
    LogLines logs;
    std::deque<Result<CaptureCounters>> answers;
    answers.push_back(Counters(1000, 0));
    answers.push_back(Counters(2000, 10));  // t=1: first drops, warned at once
    for (uint32_t i = 2; i < 61; ++i) answers.push_back(Counters(1000 * (i + 1), 10 + i));  // one more each second
    answers.push_back(Counters(62000, 75, 5));  // t=61: a minute after the first warning
    answers.push_back(Counters(63000, 75, 5));  // t=62: nothing new, nothing said
    RunLoop(answers, {.device = "eth0"});
    auto warnings = logs.Matching("Capture on eth0 lost packets");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("10 dropped for want of buffer space and 0 by the interface, out of 2000 received"),
              std::string::npos)
        << warnings[0];
    // Between t=1 and t=61: 65 more kernel drops, 5 by the interface, 60,000 received.
    EXPECT_NE(warnings[1].find("65 dropped for want of buffer space and 5 by the interface, out of 60000 received "
                               "in the last 60 s"),
              std::string::npos)
        << warnings[1];
}

// The library's counters are 32-bit: a wrap between two reads is still a small count.
TEST(PacketStats, DropCountsSurviveTheCounterWrapping) {
    LogLines logs;
    std::deque<Result<CaptureCounters>> answers;
    CaptureCounters before = Counters(0xFFFFFFF8u, 0xFFFFFFF0u);
    answers.push_back(before);  // t=0: everything dropped so far is reported at once
    CaptureCounters after = before;
    after.received = 0x100;  // wrapped: 264 more
    after.dropped = 0x10;    // wrapped: 32 more
    for (int i = 1; i <= 60; ++i) answers.push_back(after);
    RunLoop(answers, {.device = "lo"});
    auto warnings = logs.Matching("Capture on lo lost packets");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("4294967280 dropped"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("32 dropped for want of buffer space and 0 by the interface, out of 264 received in "
                               "the last 60 s"),
              std::string::npos)
        << warnings[1];
}

// The task subscribes under the scrubbed device name and ends when its ticks close.
TEST(PacketStats, TaskSubscribesUnderTheScrubbedDeviceName) {
    EXPECT_EQ(PacketStatsTaskName("\\Device\\NPF_{ABC}"), "SamplePacketStats-device_npf_abc_");
    EXPECT_EQ(PacketStatsTaskName("eth0"), "SamplePacketStats-eth0");
    ManualClock clock{kT0};
    auto ticker = NewTicker(-1ns, 1s, clock);
    Channel<Sample> stats(10);
    PacketStatsSources sources;
    sources.counters = []() -> Result<CaptureCounters> { return Counters(1, 0); };
    std::thread th([&] { RunPacketStatsTask(*ticker, sources, stats, {.device = "\\Device\\NPF_{ABC}"}); });
    while (!ticker->IsSubscribed("SamplePacketStats-device_npf_abc_")) std::this_thread::yield();
    ticker->Stop();
    th.join();
    EXPECT_FALSE(ticker->IsSubscribed("SamplePacketStats-device_npf_abc_"));
}

}  // namespace
}  // namespace ks
