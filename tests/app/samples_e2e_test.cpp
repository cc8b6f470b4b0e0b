// Query samples end to end: the real agent captures MariaDB traffic of real clients on
// the loopback device while a Go program standing in for the sibling metrics agent
// listens on the local socket, sends it a server variable and a connection hint, and
// prints every sample it decodes. What the samples say is checked against an
// independent replay of the same traffic (tcpdump's capture through ks-query-events);
// the new digests must reach the API stand-in once each and the self-statistics the
// aggregator receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/standin.h"
#include "../delivery/gopeer.h"
#include "../delivery/receivers.h"
#include "agent_process.h"
#include "line_process.h"
#include "../live_mariadb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::testing::AgentProcess;
using ks::testing::LineProcess;
using ks::testing::StandIn;

namespace {

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// The first event of the replay whose text is `text`.
std::optional<json> EventFor(const std::vector<json>& events, const std::string& text) {
    for (const auto& e : events)
        if (e["text"] == text) return e;
    return std::nullopt;
}

std::string Base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char c : in) {
        const size_t k = chars.find(c);
        if (k == std::string::npos) break;
        val = (val << 6) + static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// A sample's text: Go writes a byte slice as base64, an empty one as null.
std::string SampleText(const json& sample) {
    const json& t = sample["Text"];
    return t.is_string() ? Base64Decode(t.get<std::string>()) : std::string();
}

uint64_t HexId(const std::string& s) { return std::stoull(s, nullptr, 16); }

TEST(SamplesEndToEnd, MetricsAgentPeerGetsSamplesAndSendsHints) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    if (!Shell("/usr/bin/python3 -c 'import pymysql' 2>/dev/null")) GTEST_SKIP() << "python3-pymysql is missing";
    if (!ks::testing::HaveProgram("tcpdump")) GTEST_SKIP() << "tcpdump is missing";
    KS_REQUIRE_GOPEER(peerPath);

    const std::string dir = ks::testing::MakeTempDir("ks-samples-e2e");
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    ASSERT_TRUE(
        Shell("mariadb --protocol=socket -e \"CREATE TABLE IF NOT EXISTS kstest.ks_e2e_samples "
              "(id INT PRIMARY KEY, v INT); REPLACE INTO kstest.ks_e2e_samples VALUES (1, 10), (2, 20)\""));

    // A connection the agent only sees in the middle of its session: its user and
    // database can only come from the metrics agent's hint.
    LineProcess client({"/usr/bin/python3", std::string(KS_TEST_DATA) + "/../app/samples_client.py"});
    const auto hello = client.ReadLine(20s);
    ASSERT_TRUE(hello.has_value()) << "the client did not connect";
    const json early = json::parse(*hello);
    const std::string earlyOrigin = "127.0.0.1:" + std::to_string(early["port"].get<int>());
    const std::string earlyId = std::to_string(early["id"].get<int64_t>());

    // The metrics agent's side: ANSI_QUOTES in the server's sql_mode, and the hint.
    const std::string runDir = dir + "/run";
    const std::string socketDir = runDir + "/ks-mysql-metrics_7";
    fs::create_directories(socketDir);
    fs::permissions(socketDir, fs::perms::owner_all);
    const std::string records = dir + "/records.jsonl";
    {
        std::ofstream f(records);
        f << json{{"Type", 1}, {"Name", "sql_mode"}, {"Value", "STRICT_TRANS_TABLES,ANSI_QUOTES"}}.dump() << "\n";
        f << json{{"Type", 2}, {"Name", earlyOrigin}, {"Value", earlyId + "\nkstest\nkstest\n0\n0"}}.dump() << "\n";
    }
    const std::string samplesOut = dir + "/samples.jsonl";
    // The hint is sent again every second, as a metrics agent refreshes its view of the
    // process list: the first one may come before the capture has started.
    ks::testing::Process peer(
        {peerPath, "-listen", socketDir + "/ipc", "-send", records, "-repeat", "1s", "-out", samplesOut});

    const std::string pcap = dir + "/traffic.pcap";
    ks::testing::Process tcpdump({"tcpdump", "-i", "lo", "-U", "-s", "0", "-w", pcap, "tcp port 3306"});

    StandIn api;
    api.SetRules({{"default", {{"status", 200}, {"body", ""}}}});
    ks::testing::UdpReceiver aggregator;
    AgentProcess agent({"--host-id=7", "--api-token=tok-samples", "--api-uri=" + api.base(), "--binding=127.0.0.1:3306",
                        "--capture-device=lo", "--log-type=stderr", "--lock-dir=" + dir, "--run-dir=" + runDir,
                        "--aggr-uri=" + aggregator.Address(), "--ansi-quotes=auto-false"},
                       {}, {"SSL_CERT_FILE=" + api.caFile()});
    ASSERT_TRUE(agent.waitFor("changed default ANSI_QUOTES to TRUE", 30s)) << agent.err();
    ASSERT_TRUE(agent.waitFor("sniffer agent for device", 30s)) << agent.err();
    // Two more rounds of the hint reach the running capture.
    for (int i = 0; i < 25; ++i) agent.poll(100ms);

    const std::vector<std::string> mid = {"SELECT \"v\" FROM ks_e2e_samples WHERE id = 1",
                                          "SELECT * FROM ks_e2e_no_such_table"};
    const std::vector<std::string> fresh = {"SELECT id, \"v\" FROM ks_e2e_samples WHERE id = 2",
                                            "SELECT nope FROM ks_e2e_samples"};
    client.WriteLine(json{{"mid", mid}, {"new", fresh}}.dump());
    std::map<std::string, json> ran;
    for (;;) {
        const auto line = client.ReadLine(30s);
        ASSERT_TRUE(line.has_value()) << "the client stopped";
        const json j = json::parse(*line);
        if (j.contains("done")) break;
        ran[j["statement"]] = j;
        agent.poll(10ms);
    }
    const std::string freshOrigin = "127.0.0.1:" + std::to_string(ran[fresh[0]]["port"].get<int>());
    EXPECT_NE(ran[mid[1]]["error"], 0);
    EXPECT_NE(ran[fresh[1]]["error"], 0);

    // Samples for all four statements, then a second or two for the digest batches and
    // the self-statistics.
    std::vector<json> samples;
    for (int i = 0; i < 100; ++i) {
        samples = JsonLines(ReadFile(samplesOut));
        std::set<std::string> texts;
        for (const auto& s : samples) texts.insert(SampleText(s));
        if (texts.count(mid[0]) && texts.count(mid[1]) && texts.count(fresh[0]) && texts.count(fresh[1])) break;
        agent.poll(100ms);
    }
    for (int i = 0; i < 25; ++i) agent.poll(100ms);
    agent.signal(SIGINT);
    const auto code = agent.wait(15s);
    ASSERT_TRUE(code.has_value()) << agent.err();
    EXPECT_EQ(*code, 0) << agent.err();

    // The independent reading of the same traffic.
    ::kill(tcpdump.pid(), SIGINT);
    std::this_thread::sleep_for(500ms);
    const std::string replay = dir + "/replay.jsonl";
    ASSERT_TRUE(Shell(std::string(KS_BUILD_DIR) + "/ks-query-events --binding=127.0.0.1:3306 --ansi-quotes=true " +
                      pcap + " > " + replay + " 2>/dev/null"));
    const std::vector<json> events = JsonLines(ReadFile(replay));

    std::set<uint64_t> statementIds;
    for (const auto& [statements, origin] : {std::pair{mid, earlyOrigin}, std::pair{fresh, freshOrigin}}) {
        for (const std::string& text : statements) {
            SCOPED_TRACE(text);
            const auto ev = EventFor(events, text);
            ASSERT_TRUE(ev.has_value()) << "the replay has no event for the statement";
            const uint64_t id = HexId((*ev)["query"]);
            statementIds.insert(id);
            std::optional<json> sample;
            for (const auto& s : samples)
                if (s["Query"].get<uint64_t>() == id) sample = s;
            ASSERT_TRUE(sample.has_value()) << "no sample with the replay's query id " << (*ev)["query"] << "\n"
                                            << ReadFile(samplesOut) << agent.err();
            EXPECT_EQ(SampleText(*sample), text);
            EXPECT_EQ((*sample)["Origin"], origin);
            EXPECT_EQ((*sample)["Origin"], (*ev)["origin"]);
            EXPECT_EQ((*sample)["SampleError"], (*ev)["error"]);
            EXPECT_EQ((*sample)["Host"], 7);
            EXPECT_EQ((*sample)["Ts"], (*ev)["timestamp_ns"].get<int64_t>() / 1000000000);
            // Both read the kernel's timestamps of the same packets, through two sockets.
            EXPECT_NEAR((*sample)["Latency"].get<double>(), (*ev)["duration_ns"].get<double>() / 1e9, 0.0005);
            // The early connection's identity comes from the hint; the replay, which
            // also only saw it mid-session, cannot know it.
            EXPECT_EQ((*sample)["User"], "kstest");
            EXPECT_EQ((*sample)["Database"], "kstest");
            if (origin == earlyOrigin) {
                EXPECT_EQ((*sample)["ConnectionId"], earlyId);
            } else {
                EXPECT_EQ((*sample)["User"], (*ev)["user"]);
                EXPECT_EQ((*sample)["Database"], (*ev)["database"]);
                EXPECT_EQ((*sample)["ConnectionId"], (*ev)["connection_id"]);
            }
        }
    }

    // ANSI_QUOTES from the metrics agent changed the digest: the double-quoted name is a
    // column, not a string, and without that mode the statement has another query id.
    const auto quoted = EventFor(events, mid[0]);
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ((*quoted)["digest"], "select \"v\" from ks_?_samples where id=?");
    const std::string plainReplay = dir + "/replay-no-ansi.jsonl";
    ASSERT_TRUE(Shell(std::string(KS_BUILD_DIR) + "/ks-query-events --binding=127.0.0.1:3306 --ansi-quotes=false " +
                      pcap + " > " + plainReplay + " 2>/dev/null"));
    const auto unquoted = EventFor(JsonLines(ReadFile(plainReplay)), mid[0]);
    ASSERT_TRUE(unquoted.has_value());
    EXPECT_EQ((*unquoted)["digest"], "select ? from ks_?_samples where id=?");
    EXPECT_NE((*unquoted)["query"], (*quoted)["query"]);

    // Each new digest reached the service once, though every statement ran twice.
    std::map<uint64_t, int> posted;
    for (const auto& r : api.Requests()) {
        if (r["method"] != "PUT" || r["path"] != "/v2/queries") continue;
        for (const auto& q : json::parse(r["body"].get<std::string>()))
            ++posted[std::stoull(q["id"].get<std::string>())];
    }
    for (uint64_t id : statementIds) EXPECT_EQ(posted[id], 1) << std::hex << id;

    // The self-statistics reached the aggregator.
    std::string all;
    for (const auto& d : aggregator.Datagrams()) all += d;
    for (const char* name : {"agents.ks_mysql_query.samples_sent.tput", "agents.ks_mysql_query.digests_sent.tput",
                             "agents.all.libpcap.lo.packets_received.tput"})
        EXPECT_NE(all.find(name), std::string::npos) << name;
}

}  // namespace
