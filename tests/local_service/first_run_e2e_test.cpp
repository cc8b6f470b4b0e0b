// What a new user does on one host: ks-local-service serves, the agent captures the
// loopback MariaDB pointed at it (its API over HTTPS with the service's own
// certificate, verification on), a client runs statements, and the user looks: `top
// --once`, the page's JSON and the page itself in a headless browser all show the
// statements' digest with the calls that ran.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "../app/agent_process.h"
#include "outside_programs.h"
#include "program_run.h"
#include "../live_mariadb.h"

namespace ks::local_service {
namespace {

using namespace std::chrono_literals;
using ks::testing::AgentProcess;
using testing::ProgramRun;
using testing::readFile;
namespace fs = std::filesystem;

// The digits that follow `prefix` in the service's log, "" when it is not there.
std::string portAfter(const std::string& log, const std::string& prefix) {
    const size_t at = log.find(prefix);
    if (at == std::string::npos) return "";
    size_t end = at + prefix.size();
    while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
    return log.substr(at + prefix.size(), end - at - prefix.size());
}

// The standard output of a shell command (its errors go nowhere).
std::string run(const std::string& cmd) { return ks::test::RunCommand(cmd + " 2>/dev/null").Output; }

TEST(FirstRun, ServiceAndAgentShowTheStatementsThatRan) {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    if (!fs::exists(testing::kProgram)) GTEST_SKIP() << testing::kProgram << " is not built";
    char tmpl[] = "/tmp/ks-first-run.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "serve");
    fs::create_directories(dir / "top");
    const std::string state = (dir / "state").string(), runDir = (dir / "run").string();
    const std::string aggrSocket = runDir + "/ks-aggregator/ks-aggregator.sock";

    ProgramRun serve(dir / "serve",
                     {"serve", "--state-dir=" + state, "--run-dir=" + runDir, "--host-id=41",
                      "--aggr-socket=" + aggrSocket, "--aggr-udp=", "--api-port=0", "--http-port=0", "--config-file="});
    ASSERT_TRUE(serve.WaitForErr("ks-local-service ready", 30s)) << serve.Err();
    const std::string log = serve.Err();
    const std::string apiUri = "https://127.0.0.1:" + portAfter(log, "API https://127.0.0.1:");
    const std::string page = "http://127.0.0.1:" + portAfter(log, "web page http://127.0.0.1:") + "/";
    ASSERT_NE(apiUri.back(), ':') << log;
    ASSERT_NE(page, "http://127.0.0.1:/") << log;
    std::string token = readFile(fs::path(state) / "api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_FALSE(token.empty());

    AgentProcess agent(
        {"--host-id=41", "--api-uri=" + apiUri, "--binding=127.0.0.1:3306", "--capture-device=lo", "--log-type=stderr",
         "--lock-dir=" + dir.string(), "--run-dir=" + runDir, "--aggr-uri=" + aggrSocket},
        {}, {"KS_API_TOKEN=" + token, "SSL_CERT_FILE=" + state + "/tls/cert.pem"});
    ASSERT_TRUE(agent.waitFor("sniffer agent for device", 30s)) << agent.err();
    for (int i = 0; i < 10; ++i) agent.poll(100ms);  // the capture is running

    // 37 statements of one digest, over one client connection.
    constexpr int kCalls = 37;
    std::string statements;
    for (int i = 0; i < kCalls; ++i) statements += "SELECT " + std::to_string(i) + " AS first_run_probe;";
    ASSERT_EQ(
        std::system(
            ("mariadb -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest -e '" + statements + "' >/dev/null").c_str()),
        0);

    // The page's JSON, until the digest's calls are all there (a second of metrics, then
    // the store's flush).
    const std::string digestText = "select ? as first_run_probe";
    double calls = 0;
    std::string top;
    for (int i = 0; i < 100 && calls < kCalls; ++i) {
        agent.poll(100ms);
        const std::string body = run("curl -fsS '" + page + "api/top?window=600&limit=50'");
        const auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded()) continue;
        for (const auto& row : j["rows"])
            if (row["text"] == digestText) calls = row["calls"].get<double>();
    }
    EXPECT_EQ(calls, kCalls) << "the page's JSON does not count the statements that ran";
    EXPECT_TRUE(agent.err().find("checkin OK") != std::string::npos || !agent.exited()) << agent.err();

    // What the user types in another terminal: top from the database, read-only.
    ProgramRun topOnce(dir / "top",
                       {"top", "--once", "--state-dir=" + state, "--window=10m", "--width=200", "--config-file="});
    ASSERT_EQ(topOnce.Wait(30s), 0) << topOnce.Err();
    EXPECT_NE(topOnce.Out().find(digestText), std::string::npos) << topOnce.Out();

    // The page in a real browser lists it.
    if (ks::test::FindProgram("chromium").empty()) {
        ADD_FAILURE() << "chromium is not installed (scripts/install-deps installs it)";
    } else {
        const std::string dom =
            run("chromium --headless=new --no-sandbox --disable-gpu --virtual-time-budget=6000 "
                "--dump-dom '" +
                page + "'");
        EXPECT_NE(dom.find(digestText), std::string::npos) << dom.substr(0, 2000);
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(20s), 0) << agent.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(15s), 0) << serve.Err();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ks::local_service
