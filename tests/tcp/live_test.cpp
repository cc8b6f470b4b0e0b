// Live capture on the loopback device against the local MariaDB server, driven by
// the real command-line client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "recording_handler.h"
#include "tcp/capture.h"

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

// Skips unless the test runs as root, which capture needs, and the server answers; the caller's
// semicolon ends the last GTEST_SKIP statement.
#define SKIP_UNLESS_LIVE()                                         \
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root"; \
    if (!mariadbReachable())                                       \
    GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 "  \
                    "(run scripts/start-services)"

// Settings shared by the live tests: the "lo" device, the server's address as the binding, and a
// capture buffer of 4 << 20 bytes, that is 4 MiB.
SnifferSettings loopbackSettings() {
    SnifferSettings s;
    s.binding = "127.0.0.1:3306";
    s.captureDevice = "lo";
    s.capture.bufferSize = 4 << 20;
    return s;
}

TEST(Live, LoopbackSeesRealClientConnections) {
    SKIP_UNLESS_LIVE();
    auto settings = loopbackSettings();
    auto devs = SelectCaptureDevices(settings);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Name, "lo");

    auto log = std::make_shared<testing::CallLog>();
    ConnectionEventChannel events(256);
    SynLatencyChannel syn(64);
    SnifferOutputs outputs;
    outputs.connectionEvents = &events;
    outputs.synLatency = &syn;
    // The recording factory writes each handler's calls into log, which is searched for the query
    // text after the run.
    auto s = NewLiveSniffer(settings, devs[0], testing::RecordingFactory(log), outputs);
    ASSERT_TRUE(s) << s.error().text();
    auto sniffer = *s;
    // Run blocks until StopAllSniffers is called, so it needs its own thread while this one drives
    // the client.
    std::thread run([&] { sniffer->Run(settings.maxConn); });

    // Exit code 0 means the client logged in and ran the query; its output is discarded because
    // only the captured traffic is checked.
    const int rc = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest "
        "-e \"SELECT 'live-capture-marker'\" >/dev/null 2>&1");
    ASSERT_EQ(rc, 0);

    std::vector<ConnectionState> seen;
    // States are collected until a CloseFin arrives or 20 s pass; each wait is only 200 ms so the
    // deadline is checked often.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           std::find(seen.begin(), seen.end(), ConnectionState::CloseFin) == seen.end()) {
        ConnectionState st;
        if (events.receive_for(st, 200ms) == RecvStatus::Ok) seen.push_back(st);
    }
    // Stopping must come before the join, or Run would never return and join would hang.
    StopAllSniffers();
    run.join();

    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::OpenSyn), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), ConnectionState::CloseFin), seen.end());
    std::chrono::nanoseconds lat;
    // The connection's handshake should have produced one SYN latency sample.
    EXPECT_EQ(syn.try_receive(lat), RecvStatus::Ok);
    bool marker = false;
    // Any handler's request carrying the marker shows that query bytes reached a handler.
    for (size_t h = 0; h < log->perHandler.size(); ++h)
        for (const auto& c : log->of(h))
            marker = marker || (c.kind == "req" && c.bytes.find("live-capture-marker") != std::string::npos);
    EXPECT_TRUE(marker);
    // Once stopped, the statistics answer with an end-of-stream error instead of numbers.
    EXPECT_TRUE(sniffer->GetPacketStats().error().is_eof());
}

// A live sniffer runs alongside a file capture; the file capture's end must stop the live one as
// well.
TEST(Live, EndOfOneSnifferStopsTheOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    auto settings = loopbackSettings();
    // The device is built from the binding rather than selected, so this test needs root but no
    // running server.
    Netdevice lo = DenormalizeBindings(settings.binding, false, true, "lo");
    auto s =
        NewLiveSniffer(settings, lo, testing::RecordingFactory(std::make_shared<testing::CallLog>()), SnifferOutputs{});
    ASSERT_TRUE(s) << s.error().text();
    auto live = *s;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        live->Run(100);
        ended = true;
    });
    // Wait until the live sniffer is registered (its statistics answer).
    for (int i = 0; i < 200 && !live->GetPacketStats(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(live->GetPacketStats());

    SnifferSettings file;
    file.dumpFile = std::string(KS_TEST_DATA) + "/pcap/multi.pcap";
    file.binding = "127.0.0.1:3306";
    // A false Error means the file capture finished without failing.
    EXPECT_FALSE(
        RunFileCapture(file, testing::RecordingFactory(std::make_shared<testing::CallLog>()), SnifferOutputs{}));
    run.join();  // returns because the file sniffer's end stopped it
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ks
