// The whole agent replays a real capture to a real UDP receiver: what the aggregator
// receives per digest must be exactly what the decoder saw in that capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/telemetry.h"

namespace {

// The agent under test, started through the shell exactly as a user would start it.
const std::string kAgent = std::string(KS_BUILD_DIR) + "/ks-mysql-query";
// A tool that prints one JSON object per decoded event, each with an "action" and a "query" field.
// Its output is the reference for the agent's totals.
const std::string kQueryEvents = std::string(KS_BUILD_DIR) + "/ks-query-events";
const std::string kCaptures = std::string(KS_TEST_DATA) + "/pcap/";

// Receives datagrams on 127.0.0.1 until stopped.
class UdpReceiver {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads that port back with
    // getsockname. This lets several runs use their own receivers without clashing.
    UdpReceiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // With a 100 ms receive timeout, recv returns without data at least that often, so the
        // thread sees stop_ and Stop never waits much longer than that.
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            std::vector<uint8_t> buf(65536);
            while (!stop_) {
                const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
                // Only this thread appends to datagrams_ and there is no lock, so datagrams() may
                // only be read after Stop has joined it.
                if (n > 0) datagrams_.emplace_back(buf.begin(), buf.begin() + n);
            }
        });
    }
    ~UdpReceiver() {
        Stop();
        close(fd_);
    }
    // The joinable check makes a second call, such as the one from the destructor, do nothing.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    const std::vector<std::vector<uint8_t>>& datagrams() const { return datagrams_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::vector<uint8_t>> datagrams_;
};

// Runs `cmd` through the shell and collects only its standard output, so callers add their own
// stderr redirections. `rc` gets the exit status, or -1 when the command ended by a signal.
std::string run(const std::string& cmd, int& rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace

TEST(AgentReplay, AggregatorReceivesOneTputPerDecodedEvent) {
    // One lock directory serves every capture: the agent runs one capture at a time and exits
    // before the next starts.
    char lockDir[] = "/tmp/ks-replay-lock-XXXXXX";
    ASSERT_NE(mkdtemp(lockDir), nullptr);
    for (const char* capture : {"cli_basic.pcap", "prepared.pcap", "multi.pcap", "compressed.pcap", "ipv6.pcap"}) {
        SCOPED_TRACE(capture);
        const std::string file = kCaptures + capture;
        const std::string binding = std::string(capture) == "ipv6.pcap" ? "[::1]:3306" : "127.0.0.1:3306";

        int rc = -1;
        // Counts what the decoder alone sees in the capture; these counts are what the agent must
        // report.
        const std::string events = run(kQueryEvents + " --binding=" + binding + " " + file + " 2>/dev/null", rc);
        ASSERT_EQ(rc, 0);
        std::map<std::string, double> expected;
        for (size_t pos = 0; pos < events.size();) {
            const size_t end = events.find('\n', pos);
            const std::string line = events.substr(pos, end - pos);
            pos = end == std::string::npos ? events.size() : end + 1;
            if (line.empty()) continue;
            // Families are kept per action: host.queries.q.<id>, .p., .e., .c.
            const auto event = nlohmann::json::parse(line);
            const std::string action = event.at("action").get<std::string>();
            // The key is the first letter of the action, a dot and the query id, e.g. action "q…"
            // with id "0123456789abcdef" gives "q.0123456789abcdef". Repeated events add up to the
            // count for that digest.
            expected[action.substr(0, 1) + "." + event.at("query").get<std::string>()] += 1;
        }
        ASSERT_FALSE(expected.empty());

        UdpReceiver receiver;
        const std::string agentLog =
            run(kAgent + " --host-id=1 --api-token=test --fetch-config=false --api-uri=https://127.0.0.1:1 --binding=" +
                    binding + " --dump-file=" + file + " --aggr-uri=127.0.0.1:" + std::to_string(receiver.port()) +
                    " --log-type=stderr --lock-dir=" + lockDir + " 2>&1",
                rc);
        EXPECT_EQ(rc, 0) << agentLog;
        // Gives datagrams the agent sent just before it exited time to arrive before the receiver
        // stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.Stop();

        std::map<std::string, double> tput;
        std::set<std::string> bands;
        bool totals = false;
        for (const auto& d : receiver.datagrams()) {
            // Each datagram must fit in 508 bytes.
            EXPECT_LE(d.size(), 508u);
            std::vector<ks::Observation> obs;
            size_t consumed = 0;
            ASSERT_TRUE(ks::DecodeObservationsBinbuf(d, obs, consumed));
            for (const auto& o : obs) {
                const std::string& n = o.Name;
                const std::string prefix = "host.queries.";
                // Accepts only names laid out as prefix (13 characters), a letter, a dot, a
                // 16-character id and ".tput", 36 characters in all. For example,
                // "host.queries.q.0123456789abcdef.tput" yields the key "q.0123456789abcdef".
                if (n.rfind(prefix, 0) == 0 && n.size() == prefix.size() + 2 + 16 + 5 && n[prefix.size() + 1] == '.' &&
                    n.compare(n.size() - 5, 5, ".tput") == 0) {
                    // Summing over every datagram adds up the reports for a digest across the
                    // whole replay, which is what the decoder's count covers.
                    tput[n.substr(prefix.size(), 2 + 16)] += o.Value;
                }
                if (n.rfind("host.totals.queries.latency.band_", 0) == 0) bands.insert(n);
                if (n.rfind("host.totals.queries.", 0) == 0) totals = true;
            }
        }
        // Map equality demands the same digests with the same counts: no digest may be missing,
        // extra or off by one.
        EXPECT_EQ(tput, expected) << agentLog;
        EXPECT_TRUE(totals);
        // Thirteen distinct latency band names must appear.
        EXPECT_EQ(bands.size(), 13u);
    }
    rmdir(lockDir);
}
