// The real agent replays real captures into the aggregator sink's Unix socket and the
// store: the calls per digest in the top view must be what the decoder saw.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "local_service/aggregator_sink.h"
#include "local_service/store.h"
#include "store_test_util.h"

namespace ks::local_service {
namespace {

// Agent and decoder binaries from the build folder, and the capture files both of them read.
const std::string kAgent = std::string(KS_BUILD_DIR) + "/ks-mysql-query";
const std::string kQueryEvents = std::string(KS_BUILD_DIR) + "/ks-query-events";
const std::string kCaptures = std::string(KS_TEST_DATA) + "/pcap/";

// Runs cmd through the shell and returns all it printed to standard output; rc gets the exit
// status, or -1 if the command ended by a signal, and is left as it was when popen fails.
std::string run(const std::string& cmd, int& rc) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Per digest, the number of decoded calls and their summed duration in microseconds.
struct Expected {
    double Calls = 0;
    double TimeUs = 0;
};

TEST(ReplayIngest, TopCallsMatchTheDecodedEvents) {
    // One lock folder shared by every agent run in the loop.
    testing::TempDir lockDir;
    struct Case {
        std::string capture;
        bool textOverUdp;  // else binary datagrams on the Unix stream socket
    } cases[] = {{"cli_basic.pcap", false},  {"prepared.pcap", false}, {"multi.pcap", false},
                 {"compressed.pcap", false}, {"ipv6.pcap", false},     {"cli_basic.pcap", true},
                 {"prepared.pcap", true}};
    for (const Case& c : cases) {
        const std::string& capture = c.capture;
        SCOPED_TRACE(capture + (c.textOverUdp ? " (text over UDP)" : " (Unix socket)"));
        const std::string file = kCaptures + capture;
        const std::string binding = capture == "ipv6.pcap" ? "[::1]:3306" : "127.0.0.1:3306";

        int rc = -1;
        // The decoder prints one JSON object per event, with a hex digest under query and a
        // duration in nanoseconds; its standard error is discarded.
        const std::string events = run(kQueryEvents + " --binding=" + binding + " " + file + " 2>/dev/null", rc);
        ASSERT_EQ(rc, 0);
        std::map<uint64_t, Expected> expected;
        double bandEvents = 0;
        // Splits on newlines; a last line with no newline still parses, since find returns npos
        // and substr then takes the rest.
        for (size_t pos = 0; pos < events.size();) {
            const size_t end = events.find('\n', pos);
            const std::string line = events.substr(pos, end - pos);
            pos = end == std::string::npos ? events.size() : end + 1;
            if (line.empty()) continue;
            const auto event = nlohmann::json::parse(line);
            const uint64_t id = std::stoull(event.at("query").get<std::string>(), nullptr, 16);
            const double ns = event.at("duration_ns").get<double>();
            expected[id].Calls += 1;
            // E.g. an event of 1,500 ns adds 1.5 us to its digest's time.
            expected[id].TimeUs += ns / 1000;
            // The agent's histogram leaves out durations of 1 us or less.
            if (ns > 1000) bandEvents += 1;
        }
        // With no decoded events every later comparison would have nothing to check, so the case
        // stops here.
        ASSERT_FALSE(expected.empty());

        testing::TempDir dir;
        auto store = Store::Open(dir.path() + "/state");
        ASSERT_TRUE(store.ok()) << store.error().text();
        AggregatorSinkOptions o;
        // One transport per case: a Unix socket path with UDP off, or UDP on a port the system
        // picks, read back by UdpPort once Start has run.
        o.SocketPath = c.textOverUdp ? "" : dir.path() + "/aggr/ks-aggregator.sock";
        o.UdpAddress = c.textOverUdp ? "127.0.0.1:0" : "";
        AggregatorSink sink(**store, o);
        // Start returns a falsy value when it succeeds, which this asserts.
        ASSERT_FALSE(sink.Start());
        const std::string aggr = c.textOverUdp
                                     ? "--aggr-bin-proto=false --aggr-uri=127.0.0.1:" + std::to_string(sink.UdpPort())
                                     : "--aggr-uri=" + o.SocketPath;

        // Standard error is merged into agentLog so it is printed when the exit code or the call
        // counts differ.
        const std::string agentLog =
            run(kAgent + " --host-id=1 --api-token=test --fetch-config=false --api-uri=https://127.0.0.1:1 --binding=" +
                    binding + " --dump-file=" + file + " " + aggr + " --log-type=stderr --lock-dir=" + lockDir.path() +
                    " 2>&1",
                rc);
        EXPECT_EQ(rc, 0) << agentLog;
        // The agent has written everything when it exits; the sink may still be
        // reading it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Starting from all ones means the first poll can never match; the loop ends once two
        // polls 100 ms apart see the same nonzero count, or after three seconds.
        uint64_t lastSeen = ~uint64_t{0};
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t seen = sink.GetStats().Observations;
            if (seen == lastSeen && seen != 0) break;
            lastSeen = seen;
        }
        sink.Stop();
        // No input the sink read may be counted as malformed.
        EXPECT_EQ(sink.GetStats().Malformed, 0u);
        // Flush before reading so Top sees everything the sink passed to the store.
        ASSERT_FALSE((*store)->Flush());

        // A window from 0 to 2^40 seconds covers any capture's timestamps, with room for 10,000
        // digests.
        const auto top = (*store)->Top({0, int64_t{1} << 40, TopSort::Calls, 10'000});
        std::map<uint64_t, double> calls;
        for (const TopRow& r : top) {
            // Every returned id is recorded, even ones the decoder never saw, so the map
            // comparison below fails on extra and missing digests alike.
            calls[r.Id] = r.Calls;
            auto it = expected.find(r.Id);
            if (it == expected.end()) continue;
            // The agent sends whole microseconds per second and digest.
            EXPECT_NEAR(r.TotalTimeUs, it->second.TimeUs, it->second.Calls) << std::hex << r.Id;
            EXPECT_GT(r.P99LatencyUs, 0) << std::hex << r.Id;
        }
        std::map<uint64_t, double> wantCalls;
        for (const auto& [id, e] : expected) wantCalls[id] = e.Calls;
        EXPECT_EQ(calls, wantCalls) << agentLog;

        // The store's bands, summed, must count exactly the events longer than 1 us.
        double banded = 0;
        for (double c : (*store)->Bands().Counts) banded += c;
        EXPECT_EQ(banded, bandEvents);
    }
}

}  // namespace
}  // namespace ks::local_service
