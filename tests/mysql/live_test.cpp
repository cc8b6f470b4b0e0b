// The decoder on live loopback traffic: a real mariadb client against the local
// MariaDB server, captured with libpcap on lo through the agent's sniffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/ids.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "tcp/capture.h"
#include "test_util.h"

namespace ks::mysql {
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

TEST(LiveDecoder, RealClientOnLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    if (!mariadbReachable()) GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    log::SetLevel(log::WARN);
    test::resetDecoderSettings();

    SnifferSettings settings;
    settings.binding = "127.0.0.1:3306";
    settings.captureDevice = "lo";
    settings.capture.bufferSize = 4 << 20;
    settings.capture.timeoutMs = 50;
    auto devs = SelectCaptureDevices(settings);
    ASSERT_EQ(devs.size(), 1u);

    Channel<QueryEventPtr> events(kQueryEventQueueCapacity);
    LoginEventChannel logins(64);
    auto s = NewLiveSniffer(settings, devs[0], MakeHandlerFactory(events, &logins), nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().text();
    auto sniffer = *s;
    std::thread run([&] { sniffer->Run(settings.maxConn); });
    for (int i = 0; i < 200 && !sniffer->GetPacketStats(); ++i) std::this_thread::sleep_for(5ms);

    const int rc = std::system(
        "mariadb --skip-ssl --comments --force --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest -e \""
        "SELECT 'live-mysql-marker' /* app=live */; "
        "SELECT * FROM no_such_table_live;\" >/dev/null 2>&1");
    EXPECT_NE(rc, -1);
    const int syntax = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pkstest kstest -e 'SELEC broken live syntax' "
        ">/dev/null 2>&1");
    EXPECT_NE(syntax, 0);
    const int bad = std::system(
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -P 3306 -u kstest -pwrong-password kstest -e 'SELECT 1' "
        ">/dev/null 2>&1");
    EXPECT_NE(bad, 0);

    std::vector<QueryEventPtr> got;
    int quits = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool failedLogin = false;
    while (std::chrono::steady_clock::now() < deadline && !(quits >= 2 && failedLogin)) {
        QueryEventPtr e;
        if (events.receive_for(e, 100ms) != RecvStatus::Ok) continue;
        got.push_back(e);
        if (e->Digest() == "protocol com_quit") ++quits;
        if (e->Verb() == "login" && e->Error() == "1045") failedLogin = true;
    }
    StopAllSniffers();
    run.join();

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

    auto missing = find([](const QueryEventPtr& e) { return e->Text().find("SELECT * FROM no_such_table_live") != std::string::npos; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Error(), "1146");

    auto broken = find([](const QueryEventPtr& e) { return e->Text() == "SELEC broken live syntax"; });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->Error(), "1064");
    EXPECT_EQ(broken->Digest(), "malformed query");
    EXPECT_EQ(broken->QueryID(), IDFromString("malformed query"));

    EXPECT_TRUE(failedLogin);
    uint8_t code = 255;
    EXPECT_EQ(logins.try_receive(code), RecvStatus::Ok);
    EXPECT_EQ(code, LoginFailure);
    EXPECT_GE(quits, 2);
}

}  // namespace
}  // namespace ks::mysql
