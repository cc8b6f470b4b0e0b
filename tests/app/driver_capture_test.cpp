// The driver with this build's capture, sniffer and MySQL decoder replaying real
// captures in file mode: events travel the driver's queues and the run shuts down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/queue_capacities.h"
#include "app/driver.h"
#include "digest/switches.h"
#include "mysql/config.h"

using ks::app::AgentContext;
using ks::app::AgentOptions;
using ks::app::AgentParts;
using ks::app::DriverSettings;
using ks::app::SnifferAgent;
using ks::app::TickQueue;

namespace {

// Shared between the test and the task lambdas on other threads. The counters are atomic and
// `texts` is guarded by `mu`. The test reads them only after the agent has been destroyed.
struct Seen {
    std::mutex mu;
    std::vector<std::string> texts;
    std::atomic<int> events{0}, connectionEvents{0}, loginEvents{0};
    std::atomic<int> taggedWithConnectionId{0};
};

// A dry run replaying one of the shared captures.
AgentOptions replayOptions(const std::string& file) {
    AgentOptions o;
    o.hostId = 5;
    o.fetchConfig = false;
    // A dry run keeps everything inside the process, so no aggregator or API is needed.
    o.dryRun = true;
    o.dumpFile = std::string(KS_TEST_DATA) + "/pcap/" + file;
    return o;
}

// The capture configuration of that replay, bound to the loopback server.
::testing::AssertionResult setReplayCapture(const AgentOptions& o, DriverSettings& s) {
    ks::CaptureOptionValues capture;
    capture.binding = "127.0.0.1:3306";
    capture.dumpFile = o.dumpFile;
    // A failed configuration turns its error text into the assertion message, so setup problems
    // show up in the test output.
    auto config = ks::MakeCaptureConfig(capture);
    if (!config) return ::testing::AssertionFailure() << config.error().text();
    s.capture = *config;
    return ::testing::AssertionSuccess();
}

AgentParts replayParts(Seen& seen) {
    AgentParts p = ks::app::DefaultAgentParts();
    // Drops the default lock, which per DefaultLockIsTheAgentsLockFile is a lock file in lock-dir.
    p.lockProcess = nullptr;
    // The real fan-out and metrics loop run; output 1, which the sampling loop would
    // read, is collected here.
    p.sampleStats = ks::app::WithTicks("SampleStats", "DigestQueue", [&seen](AgentContext& ctx, TickQueue&) {
        // The loop ends when fan-out output 1 is closed and empty, which is how this replacement
        // task ends at shutdown.
        while (auto ev = ctx.queues.fanOut[1]->receive()) {
            ++seen.events;
            const auto& tags = (*ev)->Tags();
            // The connection-id tag is looked for only as the last tag of the event.
            if (!tags.empty() && tags.back().Name == "CID") ++seen.taggedWithConnectionId;
            // The lock guards only `texts`; the counters above are atomic.
            std::lock_guard<std::mutex> lk(seen.mu);
            seen.texts.push_back((*ev)->Text());
        }
    });
    p.snifferEvents =
        ks::app::WithTicks("SampleSnifferEvents", "SampleSnifferEvents", [&seen](AgentContext& ctx, TickQueue&) {
            while (ctx.queues.lruChannel->receive()) ++seen.connectionEvents;
        });
    p.loginFailures = ks::app::WithTicks("SampleLoginFailureEvents", "SampleLoginFailureEvents",
                                         [&seen](AgentContext& ctx, TickQueue&) {
                                             while (ctx.queues.loginEvents->receive()) ++seen.loginEvents;
                                         });
    return p;
}

}  // namespace

TEST(DriverReplay, CaptureFileThroughTheDriver) {
    const struct {
        const char* file;
        int minEvents;
        const char* someText;
        int minLoginEvents;
    } cases[] = {
        {"cli_basic.pcap", 10, "SELECT * FROM t WHERE id = 42", 0},
        {"login_fail.pcap", 0, nullptr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Seen seen;
        const AgentOptions o = replayOptions(c.file);
        DriverSettings s;
        ASSERT_TRUE(setReplayCapture(o, s));
        // The query event queue is owned by the test and must outlive the agent that uses it.
        ks::QueryEventChannel events(ks::queues::kQueryEvents);
        {
            // The inner scope destroys the agent before the counters are read, so no task is still
            // writing to them.
            SnifferAgent agent(o, s, replayParts(seen), events);
            agent.Run();
            agent.JoinTasks();
            EXPECT_TRUE(agent.RunningTasks().empty());
        }
        EXPECT_GE(seen.events.load(), c.minEvents);
        // Both captures must produce connection events.
        EXPECT_GT(seen.connectionEvents.load(), 0) << "connection events reach the sampler's queue";
        EXPECT_GE(seen.loginEvents.load(), c.minLoginEvents);
        if (c.someText) {
            EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), c.someText), seen.texts.end());
        }
    }
}

TEST(DriverReplay, TheRunsDecoderConfigurationReachesDecodersAndMetricAgentTask) {
    // Every event of this configuration carries the connection id; its switches are the
    // ones the metrics-agent data task must turn.
    auto switches = std::make_shared<ks::DigestSwitches>();
    ks::mysql::DecoderSettings decoderSettings;
    decoderSettings.tagWithConnIdLevel = 1;
    // The same switches object is passed to the decoder configuration and checked by the test, so
    // a change made by the metrics-agent data task is visible here.
    auto decoder = ks::mysql::MakeDecoderConfig(decoderSettings, nullptr, switches);
    ASSERT_TRUE(decoder) << decoder.error().text();

    Seen seen;
    const AgentOptions o = replayOptions("cli_basic.pcap");
    DriverSettings s;
    s.decoder = *decoder;
    ASSERT_TRUE(setReplayCapture(o, s));
    AgentParts p = replayParts(seen);
    // The server reports ANSI quotes before the capture starts.
    p.capture = [run = p.capture, switches](AgentContext& ctx) {
        ctx.queues.metricAgentData->send(ks::MetricAgentData{1, "sql_mode", "ANSI_QUOTES"});
        for (int i = 0; i < 500 && switches->ansiQuotes.load() != ks::AnsiQuotesPolicy::AutoOn; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run(ctx);
    };
    ks::QueryEventChannel events(ks::queues::kQueryEvents);
    {
        SnifferAgent agent(o, s, p, events);
        agent.Run();
        agent.JoinTasks();
    }
    // Proves the metrics-agent data task turned the decoder's switch.
    EXPECT_EQ(switches->ansiQuotes.load(), ks::AnsiQuotesPolicy::AutoOn);
    EXPECT_GE(seen.events.load(), 10);
    // Equal counts mean every decoded event carried the connection id as its last tag.
    EXPECT_EQ(seen.taggedWithConnectionId.load(), seen.events.load());
}
