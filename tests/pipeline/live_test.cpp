// Live capture on the loopback device against the local MariaDB server, driven by
// the real command-line client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pipeline/pipeline.h"
#include "tcp/recording_handler.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

bool mariadbReachable() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3306);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

#define SKIP_UNLESS_LIVE()                                         \
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root"; \
    if (!mariadbReachable())                                       \
    GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 "  \
                    "(run scripts/start-services)"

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
    auto devs = pipeline.SelectDevices().devices;
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Name, "lo");

    auto s = pipeline.OpenLive(devs[0]);
    ASSERT_TRUE(s) << s.error().text();
    auto sniffer = *s;
    std::thread run([&] { pipeline.RunSniffer(*sniffer); });
    // The client starts once the capture is in place.
    ASSERT_TRUE(sniffer->WaitRegistered(10s));

    const int rc = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest "
        "-e \"SELECT 'live-capture-marker'\" >/dev/null 2>&1");
    ASSERT_EQ(rc, 0);

    std::vector<ConnectionState> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           std::find(seen.begin(), seen.end(), ConnectionState::CloseFin) == seen.end()) {
        ConnectionState st;
        if (events.receive_for(st, 200ms) == RecvStatus::Ok) seen.push_back(st);
    }
    StopAllSniffers();
    run.join();

    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::OpenSyn), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::CloseFin), seen.end());
    std::chrono::nanoseconds lat;
    EXPECT_EQ(syn.try_receive(lat), RecvStatus::Ok);
    bool marker = false;
    for (size_t h = 0; h < log->perHandler.size(); ++h)
        for (const auto& c : log->of(h))
            marker = marker || (c.kind == "req" && c.bytes.find("live-capture-marker") != std::string::npos);
    EXPECT_TRUE(marker);
    EXPECT_TRUE(sniffer->GetPacketStats().error().is_eof());
}

TEST(Live, EndOfOneSnifferStopsTheOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    const auto factory = testing::RecordingFactory(std::make_shared<testing::CallLog>());
    const CapturePipeline livePipeline(loopbackConfig(), factory, SnifferOutputs{});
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
    ASSERT_TRUE(live->GetPacketStats());

    CaptureOptionValues file;
    file.dumpFile = std::string(KS_TEST_DATA) + "/pcap/multi.pcap";
    file.binding = "127.0.0.1:3306";
    EXPECT_FALSE(CapturePipeline(*MakeCaptureConfig(file), factory, SnifferOutputs{}).RunFile());
    run.join();  // returns because the file sniffer's end stopped it
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ks
