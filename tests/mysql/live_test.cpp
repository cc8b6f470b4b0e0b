// The decoder on live loopback traffic: a real mariadb client against the local
// MariaDB server, captured with libpcap on lo through the agent's sniffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/queue_capacities.h"
#include "core/ids.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/pipeline.h"
#include "test_util.h"
#include "../live_mariadb.h"

namespace ks::mysql {
namespace {

using namespace std::chrono_literals;

// The agent's sniffer on lo for 127.0.0.1:3306, decoding into the given queues, running
// on its own thread from construction until stop().
// Other live tests run on the same loopback at the same time, and this capture decodes
// their traffic too: its queue must hold their events until the test has stopped the
// capture, or the capture thread would wait on a full queue and never stop.
constexpr size_t kLiveEventQueue = size_t{1} << 18;

class LoopbackCapture {
public:
    LoopbackCapture(Channel<QueryEventPtr>& events, LoginEventChannel& logins) {
        log::SetLevel(log::WARN);
        CaptureOptionValues v;
        v.binding = "127.0.0.1:3306";
        v.captureDevice = "lo";
        v.bufferSize = 4 << 20;
        v.timeoutMs = 50;
        SnifferOutputs outputs;
        outputs.decoder = {&events, &logins};
        pipeline_ =
            std::make_unique<CapturePipeline>(*MakeCaptureConfig(v), MakeHandlerFactory(test::makeConfig()), outputs);
        auto devs = pipeline_->SelectDevices().devices;
        if (devs.size() != 1) {
            error_ = "expected the one device lo, got " + std::to_string(devs.size());
            return;
        }
        auto s = pipeline_->OpenLive(devs[0]);
        if (!s) {
            error_ = s.error().text();
            return;
        }
        sniffer_ = *s;
        run_ = std::thread([this] { pipeline_->RunSniffer(*sniffer_); });
        if (!sniffer_->WaitRegistered(10s)) error_ = "the sniffer did not start";
    }
    ~LoopbackCapture() { stop(); }

    bool running() const { return run_.joinable(); }
    const std::string& error() const { return error_; }
    void stop() {
        if (!run_.joinable()) return;
        StopAllSniffers();
        run_.join();
    }

private:
    std::unique_ptr<CapturePipeline> pipeline_;
    std::shared_ptr<TcpConnectionSniffer> sniffer_;
    std::thread run_;
    std::string error_;
};

TEST(LiveDecoder, RealClientOnLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    Channel<QueryEventPtr> events(kLiveEventQueue);
    LoginEventChannel logins(64);
    LoopbackCapture capture(events, logins);
    ASSERT_TRUE(capture.running()) << capture.error();

    const int rc = std::system(
        "mariadb --skip-ssl --comments --force --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest -e \""
        "SELECT 'live-mysql-marker' /* app=live */; "
        "SELECT * FROM no_such_table_live;\" >/dev/null 2>&1");
    EXPECT_NE(rc, -1);
    const int syntax = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest -e 'SELEC broken live "
        "syntax' "
        ">/dev/null 2>&1");
    EXPECT_NE(syntax, 0);
    const int bad = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pwrong-password kstest -e 'SELECT 1' "
        ">/dev/null 2>&1");
    EXPECT_NE(bad, 0);

    // Other live tests may run at the same time on the same loopback: wait for this
    // test's own events, not for a count of any.
    std::vector<QueryEventPtr> got;
    int quits = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool failedLogin = false;
    bool ownSeen = false;
    auto isOwn = [](const QueryEventPtr& e) {
        return e->Text().find("live-mysql-marker") != std::string::npos ||
               e->Text().find("SELECT * FROM no_such_table_live") != std::string::npos ||
               e->Text() == "SELEC broken live syntax";
    };
    int own = 0;
    while (std::chrono::steady_clock::now() < deadline && !(quits >= 2 && failedLogin && ownSeen)) {
        QueryEventPtr e;
        if (events.receive_for(e, 100ms) != RecvStatus::Ok) continue;
        got.push_back(e);
        if (e->Digest() == "protocol com_quit") ++quits;
        if (e->Verb() == "login" && e->Error() == "1045") failedLogin = true;
        if (isOwn(e)) ownSeen = ++own == 3;
    }
    capture.stop();

    auto find = [&](auto pred) {
        auto it = std::find_if(got.begin(), got.end(), pred);
        return it == got.end() ? nullptr : *it;
    };
    auto login = find([](const QueryEventPtr& e) { return e->Verb() == "login" && e->Error().empty(); });
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Text(), "LOGIN user=kstest db=kstest");
    EXPECT_EQ(login->User(), "kstest");
    EXPECT_FALSE(login->ConnectionId().empty());

    auto marker = find([](const QueryEventPtr& e) { return e->Text().find("live-mysql-marker") != std::string::npos; });
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->Digest(), "select ?");
    EXPECT_EQ(marker->User(), "kstest");
    EXPECT_EQ(marker->Database(), "kstest");
    ASSERT_FALSE(marker->Tags().empty());
    EXPECT_EQ(marker->Tags()[0].Name, "app");
    EXPECT_EQ(marker->Tags()[0].Value, "live");
    EXPECT_EQ(marker->Origin().rfind("127.0.0.1:", 0), 0u);

    auto missing = find(
        [](const QueryEventPtr& e) { return e->Text().find("SELECT * FROM no_such_table_live") != std::string::npos; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Error(), "1146");

    auto broken = find([](const QueryEventPtr& e) { return e->Text() == "SELEC broken live syntax"; });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->Error(), "1064");
    EXPECT_EQ(broken->Digest(), "malformed query");
    EXPECT_EQ(broken->QueryID(), IDFromString("malformed query"));

    EXPECT_TRUE(failedLogin);
    bool failureCoded = false;
    for (LoginEventCode code{}; logins.try_receive(code) == RecvStatus::Ok;) {
        failureCoded = failureCoded || code == LoginEventCode::Failure;
    }
    EXPECT_TRUE(failureCoded);
    EXPECT_GE(quits, 2);
}

// A second client library, with its own way of writing the protocol: every request of
// its session must come out as exactly one event, in order, with the right identity.
TEST(LiveDecoder, SecondClientLibraryOneEventPerRequest) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    if (std::system("/usr/bin/python3 -c 'import pymysql' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-pymysql is not installed (scripts/install-deps)";
    }
    Channel<QueryEventPtr> events(kLiveEventQueue);
    LoginEventChannel logins(64);
    LoopbackCapture capture(events, logins);
    ASSERT_TRUE(capture.running()) << capture.error();

    // Events are collected while the script runs: the queue is bounded. Each one
    // collected is signalled, so the test waits for exactly the events it needs.
    std::vector<QueryEventPtr> got;
    std::mutex gotMu;
    std::condition_variable gotCv;
    std::atomic<bool> stop{false};
    std::thread collect([&] {
        while (!stop) {
            QueryEventPtr e;
            if (events.receive_for(e, 50ms) != RecvStatus::Ok) continue;
            std::lock_guard<std::mutex> lk(gotMu);
            got.push_back(e);
            gotCv.notify_all();
        }
    });
    const std::string cmd = "/usr/bin/python3 " + std::string(KS_TEST_DATA) + "/mysql/pymysql_session.py";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    std::string out;
    while (fgets(line, sizeof line, p)) out += line;
    EXPECT_EQ(pclose(p), 0) << out;
    const std::string origin = "127.0.0.1:" + out.substr(0, out.find('\n'));
    EXPECT_NE(out.find("login-error 1045"), std::string::npos) << out;

    // The session's last request is its quit, and the refused login is another
    // connection's: wait until both events are in. They must come while the capture
    // runs: on a quiet link nothing else will push them out.
    {
        std::unique_lock<std::mutex> lk(gotMu);
        const bool inTime = gotCv.wait_until(lk, std::chrono::steady_clock::now() + 20s, [&] {
            bool quit = false, refused = false;
            for (const auto& e : got) {
                quit = quit || (e->Origin() == origin && e->Digest() == "protocol com_quit");
                refused = refused || (e->Verb() == "login" && e->Error() == "1045");
            }
            return quit && refused;
        });
        EXPECT_TRUE(inTime) << "the last events were held back until the capture stopped";
    }
    // Once the sniffer's thread has ended every event it will make is queued: stop
    // collecting and take what is left.
    capture.stop();
    stop = true;
    collect.join();
    for (QueryEventPtr e; events.try_receive(e) == RecvStatus::Ok;) got.push_back(e);

    struct Want {
        const char* action;
        const char* verb;
        const char* error;
        const char* text;  // a prefix of the event's text
    };
    const std::vector<Want> want = {
        {"query", "login", "", "LOGIN user=kstest db=kstest"},
        {"query", "set", "", "SET AUTOCOMMIT = 0"},
        {"query", "create", "", "CREATE TABLE IF NOT EXISTS pm_live"},
        {"query", "delete", "", "DELETE FROM pm_live"},
        {"query", "insert", "", "INSERT INTO pm_live (id, name) VALUES (1, 'a'),(2, 'b\\'q'),(3, 'c')"},
        {"query", "commit", "", "COMMIT"},
        {"query", "select", "", "SELECT id, name FROM pm_live WHERE id > 0"},
        {"query", "update", "", "UPDATE pm_live SET name = 'z' WHERE id = 1"},
        {"query", "select", "1146", "SELECT * FROM pm_no_such_table"},
        {"query", "unknown", "1064", "SELEC pm broken"},
        {"query", "protocol", "", ""},                          // ping
        {"query", "login", "", "LOGIN user=kstest db=kstest"},  // init database
        {"query", "select", "", "SELECT REPEAT('x', 70000)"},
        {"query", "protocol", "", ""},  // quit
    };
    std::vector<QueryEventPtr> mine;
    for (const auto& e : got)
        if (e->Origin() == origin) mine.push_back(e);
    ASSERT_EQ(mine.size(), want.size()) << "one event per request of the session";
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& e = mine[i];
        EXPECT_EQ(e->Action(), want[i].action) << i;
        EXPECT_EQ(e->Verb(), want[i].verb) << i;
        EXPECT_EQ(e->Error(), want[i].error) << i;
        EXPECT_EQ(e->Text().rfind(want[i].text, 0), 0u) << i << ": " << e->Text();
        EXPECT_EQ(e->User(), "kstest") << i;
        EXPECT_EQ(e->Database(), "kstest") << i;
    }
    EXPECT_EQ(mine[10]->Digest(), "protocol com_ping");
    EXPECT_EQ(mine[9]->Digest(), "malformed query");
    EXPECT_EQ(mine[13]->Digest(), "protocol com_quit");
    // The refused login of the second connection.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const QueryEventPtr& e) {
        return e->Verb() == "login" && e->Error() == "1045" && e->Text() == "LOGIN user=kstest";
    }));
}

}  // namespace
}  // namespace ks::mysql
