// Live capture on the loopback device against the local MariaDB server, driven by
// the real command-line client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "mysql/decoder.h"

#include "pipeline/pipeline.h"
#include "tcp/recording_handler.h"
#include "../live_mariadb.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

// Skips the test unless it runs as root and the server is reachable. It expands to two bare if
// statements, so it belongs as a full statement at the top of a test body, not inside an unbraced
// if.
#define SKIP_UNLESS_LIVE()                                         \
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root"; \
    if (!ks::testing::MariadbReachable())                          \
    GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 "  \
                    "(run scripts/start-services)"

// The options must stay valid, since the result is dereferenced without a check. The buffer is 4
// MiB.
CaptureConfig loopbackConfig() {
    CaptureOptionValues v;
    v.binding = "127.0.0.1:3306";
    v.captureDevice = "lo";
    v.bufferSize = 4 << 20;
    return *MakeCaptureConfig(v);
}

TEST(Live, LoopbackSeesRealClientConnections) {
    SKIP_UNLESS_LIVE();
    auto log = std::make_shared<testing::CallLog>();
    ConnectionEventChannel events(256);
    SynLatencyChannel syn(64);
    SnifferOutputs outputs;
    outputs.connectionEvents = &events;
    outputs.synLatency = &syn;
    const CapturePipeline pipeline(loopbackConfig(), testing::RecordingFactory(log), outputs);
    // For a loopback binding, SelectDevices must pick the loopback device and nothing else.
    auto devs = pipeline.SelectDevices().devices;
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Name, "lo");

    auto s = pipeline.OpenLive(devs[0]);
    ASSERT_TRUE(s) << s.error().text();
    auto sniffer = *s;
    // RunSniffer blocks, so it gets its own thread, which ends only after StopAllSniffers.
    std::thread run([&] { pipeline.RunSniffer(*sniffer); });
    // The client starts once the capture is in place.
    ASSERT_TRUE(sniffer->WaitRegistered(10s));

    // --skip-ssl keeps the exchange in plain text, so the marker can be found in the recorded
    // request bytes.
    const int rc = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest "
        "-e \"SELECT 'live-capture-marker'\" >/dev/null 2>&1");
    ASSERT_EQ(rc, 0);

    std::vector<ConnectionState> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls in 200 ms steps until a CloseFin arrives or 20 seconds have passed.
    while (std::chrono::steady_clock::now() < deadline &&
           std::find(seen.begin(), seen.end(), ConnectionState::CloseFin) == seen.end()) {
        ConnectionState st;
        if (events.receive_for(st, 200ms) == RecvStatus::Ok) seen.push_back(st);
    }
    // Stopping the sniffer is what lets the run thread return so it can be joined.
    StopAllSniffers();
    run.join();

    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::OpenSyn), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::CloseFin), seen.end());
    std::chrono::nanoseconds lat;
    // At least one SYN latency sample must have been reported for the connection.
    EXPECT_EQ(syn.try_receive(lat), RecvStatus::Ok);
    bool marker = false;
    for (size_t h = 0; h < log->perHandler.size(); ++h)
        for (const auto& c : log->of(h))
            marker = marker || (c.kind == "req" && c.bytes.find("live-capture-marker") != std::string::npos);
    EXPECT_TRUE(marker);
    EXPECT_TRUE(sniffer->GetPacketStats().error().is_eof());
}

// Auto mode moves a connection to the workers once its decoder leaves data pending (a
// response over several segments); from then on its packets cross threads, as in
// async mode. The three modes capture side by side on the same traffic, and each
// must count every statement the load sent.
TEST(Live, EveryCaptureModeCountsWhatSyncCounts) {
    SKIP_UNLESS_LIVE();
    if (std::system("/usr/bin/python3 -c 'import pymysql' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-pymysql is missing";
    // With these values 8 × 1500 = 12000 marked statements are expected; every 25th one (i = 0,
    // 25, …) asks for the big result.
    constexpr int kThreads = 8, kPerThread = 1500, kBigEvery = 25;
    const std::string script = ::testing::TempDir() + "ks_live_load.py";
    {
        std::ofstream f(script);
        // Each thread: small selects, and every kBigEvery-th one a 300 KB answer
        // that spans segments.
        f << fmt::format(R"(import pymysql, threading
def run():
    c = pymysql.connect(host='127.0.0.1', port=3306, user='kstest', password='kstest', database='kstest')
    cur = c.cursor()
    for i in range({}):
        if i % {} == 0:
            cur.execute("SELECT REPEAT('x', 300000) AS ks_auto_marker_big")
        else:
            cur.execute("SELECT %s AS ks_auto_marker", (i,))
        cur.fetchall()
    c.close()
ts = [threading.Thread(target=run) for _ in range({})]
[t.start() for t in ts]
[t.join() for t in ts]
)",
                         kPerThread, kBigEvery, kThreads);
    }
    // One capture mode's pipeline, sniffer and event channel, with counters filled by that side's
    // own counting thread. The counters are atomic because the main thread reads them while the
    // counting thread writes.
    struct Side {
        std::string mode;
        QueryEventChannel events{4096};
        std::atomic<uint64_t> marked{0}, all{0};
        std::shared_ptr<TcpConnectionSniffer> sniffer;
        std::thread run, count;
    };
    Side sides[3];
    sides[0].mode = "sync";
    sides[1].mode = "auto";
    sides[2].mode = "async";
    auto decoder = mysql::MakeDecoderConfig(mysql::DecoderSettings{});
    ASSERT_TRUE(decoder) << decoder.error().text();
    std::vector<std::unique_ptr<CapturePipeline>> pipelines;
    for (Side& side : sides) {
        CaptureOptionValues v;
        v.binding = "127.0.0.1:3306";
        v.captureDevice = "lo";
        v.captureMode = side.mode;
        // 64 MiB capture buffer for the heavy load on three sniffers at once.
        v.bufferSize = 64 << 20;
        auto cfg = MakeCaptureConfig(v);
        ASSERT_TRUE(cfg) << cfg.error().text();
        SnifferOutputs outputs;
        outputs.decoder.events = &side.events;
        // Pipelines are held by unique_ptr, so the raw pointer handed to each run thread stays
        // valid while the vector grows.
        pipelines.push_back(std::make_unique<CapturePipeline>(*cfg, mysql::MakeHandlerFactory(*decoder), outputs));
        auto devs = pipelines.back()->SelectDevices().devices;
        ASSERT_EQ(devs.size(), 1u);
        auto s = pipelines.back()->OpenLive(devs[0]);
        ASSERT_TRUE(s) << s.error().text();
        side.sniffer = *s;
        // The loop ends when receive yields no event, which needs the channel to be closed; that
        // happens only after this side's run thread has been joined.
        side.count = std::thread([&side] {
            while (auto e = side.events.receive()) {
                ++side.all;
                // Both column aliases contain "ks_auto_marker", so big and small statements count
                // alike.
                if ((*e)->Text().find("ks_auto_marker") != std::string::npos) ++side.marked;
            }
        });
        side.run = std::thread([&side, p = pipelines.back().get()] { p->RunSniffer(*side.sniffer); });
        // Each sniffer is registered before the next one is set up, and all of them before the
        // load starts.
        ASSERT_TRUE(side.sniffer->WaitRegistered(10s));
    }
    // KS_LIVE_LOAD names another load (a sysbench run, say): then the two modes'
    // counts of all events are compared with each other.
    const char* otherLoad = std::getenv("KS_LIVE_LOAD");
    ASSERT_EQ(std::system(otherLoad ? otherLoad : ("/usr/bin/python3 " + script).c_str()), 0);
    // Until both have seen everything, or a while after the load ended.
    const uint64_t want = otherLoad ? 0 : uint64_t(kThreads) * kPerThread;
    if (otherLoad) std::this_thread::sleep_for(2s);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits on the sync and auto sides only; the async side is checked afterwards against the same
    // count.
    while (std::chrono::steady_clock::now() < deadline && (sides[0].marked < want || sides[1].marked < want))
        std::this_thread::sleep_for(50ms);
    // Stats are read before the stop, because afterwards they report end of file instead of
    // values.
    Stat stats[3];
    for (int i = 0; i < 3; ++i) {
        auto st = sides[i].sniffer->GetPacketStats();
        ASSERT_TRUE(st) << st.error().text();
        stats[i] = *st;
    }
    StopAllSniffers();
    // The run thread is joined before the channel is closed, so no event is produced after close;
    // closing then ends the counting thread's loop.
    for (Side& side : sides) {
        side.run.join();
        side.events.close();
        side.count.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(sides[i].mode);
        // A packet the kernel dropped is lost to either mode alike: say so rather than
        // blame the mode.
        EXPECT_EQ(stats[i].Dropped, 0u) << "the kernel dropped packets; the counts below can't be compared";
        EXPECT_EQ(sides[i].marked.load(), want);
    }
    for (int i = 1; i < 3; ++i) {
        if (otherLoad)
            std::printf("events: sync %llu, %s %llu\n", static_cast<unsigned long long>(sides[0].all.load()),
                        sides[i].mode.c_str(), static_cast<unsigned long long>(sides[i].all.load()));
        EXPECT_EQ(sides[i].all.load(), sides[0].all.load()) << sides[i].mode << " and sync counted different numbers";
    }
}

TEST(Live, EndOfOneSnifferStopsTheOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    const auto factory = testing::RecordingFactory(std::make_shared<testing::CallLog>());
    const CapturePipeline livePipeline(loopbackConfig(), factory, SnifferOutputs{});
    // Builds the loopback Netdevice straight from the normalised binding instead of going through
    // SelectDevices.
    Netdevice lo = DenormalizeBindings(livePipeline.Config().binding, false, true, "lo");
    auto s = livePipeline.OpenLive(lo);
    ASSERT_TRUE(s) << s.error().text();
    auto live = *s;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        live->Run(100);
        ended = true;
    });
    ASSERT_TRUE(live->WaitRegistered(10s));
    // Stats can still be read while the live sniffer is running.
    ASSERT_TRUE(live->GetPacketStats());

    CaptureOptionValues file;
    file.dumpFile = std::string(KS_TEST_DATA) + "/pcap/multi.pcap";
    file.binding = "127.0.0.1:3306";
    // The file run ends at its end of file and returns a falsy Error.
    EXPECT_FALSE(CapturePipeline(*MakeCaptureConfig(file), factory, SnifferOutputs{}).RunFile());
    run.join();  // returns because the file sniffer's end stopped it
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ks
