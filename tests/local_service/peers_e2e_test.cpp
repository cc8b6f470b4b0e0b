// The real agent, live on the loopback device against MariaDB, with this service's
// peers in place of the outside ones: the API stand-in over HTTPS (trusted through
// SSL_CERT_FILE, verification on) and the metrics-agent peer fed by the MariaDB source.
// What the agent sends must arrive and be stored; what the peer tells it (sql_mode,
// connection hints) must change what the agent reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "../app/agent_process.h"
#include "../app/line_process.h"
#include "../delivery/receivers.h"
#include "local_service/api_server.h"
#include "local_service/mariadb_source.h"
#include "local_service/metrics_peer.h"
#include "local_service/tls_identity.h"
#include "recording_sink.h"
#include "store_test_util.h"
#include "../live_mariadb.h"

namespace ks::local_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::testing::AgentProcess;
using ks::testing::LineProcess;
using testing::RecordingSink;

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

using testing::TempDir;

TEST(PeersEndToEnd, RealAgentTalksToTheServicePeers) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    if (!Shell("/usr/bin/python3 -c 'import pymysql' 2>/dev/null")) GTEST_SKIP() << "python3-pymysql is missing";
    TempDir dir;
    ASSERT_TRUE(
        Shell("mariadb --protocol=socket -e \"CREATE TABLE IF NOT EXISTS kstest.ks_peers_e2e "
              "(id INT PRIMARY KEY, v INT); REPLACE INTO kstest.ks_peers_e2e VALUES (1, 10), (2, 20)\""));

    // A connection opened before the agent starts: the capture only sees it mid-session,
    // so its user and database can only come from the peer's hint.
    LineProcess client({"/usr/bin/python3", std::string(KS_TEST_DATA) + "/../app/samples_client.py"});
    const auto hello = client.ReadLine(20s);
    ASSERT_TRUE(hello.has_value()) << "the client did not connect";
    const json early = json::parse(*hello);
    const std::string earlyOrigin = "127.0.0.1:" + std::to_string(early["port"].get<int>());
    const std::string earlyId = std::to_string(early["id"].get<int64_t>());

    RecordingSink sink;
    auto id = TlsIdentity::LoadOrCreate(dir.path() + "/state");
    ASSERT_TRUE(id.ok()) << id.error().text();
    ApiServerOptions ao;
    ao.CertFile = id->CertFile();
    ao.KeyFile = id->KeyFile();
    ao.Token = "tok-peers";
    ao.ConfigFile = dir.path() + "/agent.conf";
    std::ofstream(ao.ConfigFile) << "# served to the agent's configuration fetch\nmax-prep-stmts=777\n";
    ApiServer api(sink, ao);
    ASSERT_FALSE(api.Start());

    auto dsn = ParseMariadbDsn("kstest:kstest@tcp(127.0.0.1:3306)/");
    ASSERT_TRUE(dsn.ok());
    MariadbSource mariadb(*dsn, 1s);
    mariadb.Start();
    const std::string runDir = dir.path() + "/run";
    MetricsPeerOptions mo;
    mo.RunDir = runDir;
    mo.HostId = 7;
    mo.SendEvery = 1s;
    MetricsPeer peer(sink, &mariadb, mo);
    ASSERT_FALSE(peer.Start());

    ks::testing::UdpReceiver aggregator;
    // auto-true: the server's sql_mode has no ANSI_QUOTES, so the agent turning it off
    // shows that the variable arrived.
    AgentProcess agent(
        {"--host-id=7", "--api-token=tok-peers", "--api-uri=" + api.BaseUrl(), "--binding=127.0.0.1:3306",
         "--capture-device=lo", "--log-type=stderr", "--lock-dir=" + dir.path(), "--run-dir=" + runDir,
         "--aggr-uri=" + aggregator.Address(), "--ansi-quotes=auto-true"},
        {}, {"SSL_CERT_FILE=" + id->CertFile()});
    ASSERT_TRUE(agent.waitFor("changed default ANSI_QUOTES to FALSE", 30s)) << agent.err();
    ASSERT_TRUE(agent.waitFor("sniffer agent for device", 30s)) << agent.err();
    for (int i = 0; i < 25; ++i) agent.poll(100ms);  // hints reach the running capture

    const std::vector<std::string> mid = {"SELECT v FROM ks_peers_e2e WHERE id = 1",
                                          "SELECT * FROM ks_peers_e2e_no_such_table"};
    const std::vector<std::string> fresh = {"SELECT id, v FROM ks_peers_e2e WHERE id = 2"};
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

    auto sampleFor = [&](const std::string& text) {
        return sink.With([&](RecordingSink& s) -> std::optional<QuerySample> {
            for (const auto& st : s.samples)
                if (st.Sample.Text == text) return st.Sample;
            return std::nullopt;
        });
    };
    for (int i = 0; i < 100; ++i) {
        if (sampleFor(mid[0]) && sampleFor(mid[1]) && sampleFor(fresh[0])) break;
        agent.poll(100ms);
    }
    // The next digest batch, and the feature states (first published some 37 s after
    // the start).
    for (int i = 0; i < 20; ++i) agent.poll(100ms);
    for (int i = 0; i < 600 && sink.With([](RecordingSink& s) { return s.features.empty(); }); ++i) agent.poll(100ms);
    agent.signal(SIGINT);
    const auto code = agent.wait(15s);
    ASSERT_TRUE(code.has_value()) << agent.err();
    EXPECT_EQ(*code, 0) << agent.err();

    const auto now = static_cast<uint32_t>(std::time(nullptr));
    std::set<uint64_t> sampledIds;
    for (const auto& [text, origin] :
         {std::pair{mid[0], earlyOrigin}, std::pair{mid[1], earlyOrigin}, std::pair{fresh[0], freshOrigin}}) {
        SCOPED_TRACE(text);
        const auto s = sampleFor(text);
        ASSERT_TRUE(s.has_value()) << "no sample reached the peer\n" << agent.err();
        sampledIds.insert(s->Query);
        EXPECT_NE(s->Query, 0u);
        EXPECT_EQ(s->Origin, origin);
        EXPECT_EQ(s->Host, 7u);
        EXPECT_NEAR(static_cast<double>(s->Ts), static_cast<double>(now), 120);
        EXPECT_GT(s->Latency, 0);
        EXPECT_LT(s->Latency, 5);
        EXPECT_EQ(s->User, "kstest");
        EXPECT_EQ(s->Database, "kstest");
        EXPECT_EQ(s->SampleError.empty(), text != mid[1]) << s->SampleError;
        // The early connection's id is known only from the hint.
        if (origin == earlyOrigin) {
            EXPECT_EQ(s->ConnectionId, earlyId);
        }
    }

    sink.With([&](RecordingSink& s) {
        // The configuration fetch got the served file: the agent's report of its
        // settings names the value and the API as its source.
        bool reported = false;
        for (const auto& [host, agentName, body] : s.configReports) {
            EXPECT_EQ(host, 7u);
            EXPECT_EQ(agentName, "ks-mysql-query");
            const json elem = json::parse(body)["Elems"]["max-prep-stmts"];
            reported = reported || (elem["value"] == "777" && elem["source"] == "api");
        }
        EXPECT_TRUE(reported) << "no configuration report with the served value";
        ASSERT_FALSE(s.checkins.empty());
        EXPECT_EQ(s.checkins[0].Host, 7u);
        EXPECT_EQ(s.checkins[0].Agent, "ks-mysql-query");
        EXPECT_TRUE(json::parse(s.checkins[0].Json).contains("tasks"));
        ASSERT_FALSE(s.features.empty()) << agent.err();
        std::set<std::string> names;
        for (const auto& f : s.features) names.insert(f.Name);
        EXPECT_TRUE(names.count("Query Samples")) << "features: " << s.features[0].Json;
        EXPECT_FALSE(s.events.empty());
        // Every sampled statement's digest was announced once, with its text.
        for (uint64_t qid : sampledIds) {
            int n = 0;
            for (const auto& d : s.digests) {
                if (d.Id != qid) continue;
                ++n;
                EXPECT_FALSE(d.Text.empty());
                EXPECT_GT(d.FirstSeen, 0);
            }
            EXPECT_EQ(n, 1) << std::hex << qid;
        }
    });
    EXPECT_EQ(api.Stats().Unauthorized, 0u);
    EXPECT_EQ(peer.Stats().BadStreams, 0u);

    // An agent with the wrong token is refused at its first call and says so.
    AgentProcess wrong({"--host-id=7", "--api-token=not-the-token", "--api-uri=" + api.BaseUrl(),
                        "--binding=127.0.0.1:3306", "--capture-device=lo", "--log-type=stderr",
                        "--lock-dir=" + dir.path(), "--run-dir=" + runDir, "--aggr-uri=" + aggregator.Address()},
                       {}, {"SSL_CERT_FILE=" + id->CertFile()});
    const auto wrongCode = wrong.wait(30s);
    ASSERT_TRUE(wrongCode.has_value()) << wrong.err();
    EXPECT_NE(*wrongCode, 0);
    EXPECT_NE(wrong.err().find("401"), std::string::npos) << wrong.err();
    EXPECT_GE(api.Stats().Unauthorized, 1u);

    peer.Stop();
    mariadb.Stop();
    api.Stop();
}

}  // namespace
}  // namespace ks::local_service
