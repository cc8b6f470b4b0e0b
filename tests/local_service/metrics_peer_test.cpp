// The metrics-agent peer over a real local socket, and the MariaDB source against the
// live server: samples read into the sink, records written back, bad streams dropped.
#include "local_service/metrics_peer.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/conninfo.h"
#include "delivery/gob.h"
#include "local_service/mariadb_source.h"
#include "platform/local_pipe.h"
#include "recording_sink.h"
#include "store_test_util.h"
#include "../live_mariadb.h"

namespace ks::local_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingSink;

using testing::TempDir;

class FixedSource : public AgentDataSource {
public:
    explicit FixedSource(std::vector<MetricAgentData> r) : records_(std::move(r)) {}
    std::vector<MetricAgentData> Records() override { return records_; }

private:
    std::vector<MetricAgentData> records_;
};

TEST(MetricsPeer, SamplesInRecordsOutBadStreamsDropped) {
    TempDir dir;
    RecordingSink sink;
    const std::vector<MetricAgentData> records = {{1, "sql_mode", "ANSI_QUOTES"},
                                                  EncodeConninfo({"12", "127.0.0.1:5000", "u", "db", 0, 0})};
    FixedSource source(records);
    MetricsPeerOptions o;
    o.RunDir = dir.path() + "/run/";
    o.HostId = 99;
    o.SendEvery = 100ms;
    MetricsPeer peer(sink, &source, o);
    ASSERT_FALSE(peer.Start());
    // Where the agent dials, in a folder of its own.
    EXPECT_EQ(peer.SocketPath(), dir.path() + "/run/ks-mysql-metrics_99/ipc");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/run/ks-mysql-metrics_99").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto conn = platform::DialPipe(peer.SocketPath(), 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto& c = **conn;
    c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    gob::MetricAgentDataReader reader([&c](char* b, size_t n) { return c.Read(b, n); });
    // Sent at once and again at every interval.
    for (int i = 0; i < 4; ++i) {
        auto r = reader.Next();
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->Type, records[i % 2].Type);
        EXPECT_EQ(r->Name, records[i % 2].Name);
        EXPECT_EQ(r->Value, records[i % 2].Value);
    }

    gob::QuerySampleEncoder enc([&c](std::string_view b) { return c.Write(b); });
    QuerySample s;
    s.Query = 0xfeedface12345678ULL;
    s.Database = "kstest";
    s.User = "kstest";
    s.Origin = "127.0.0.1:40000";
    s.Host = 99;
    s.Ts = 1700000000;
    s.Latency = 0.0125;
    s.Text = "select 1";
    s.SampleError = "1146";
    s.ConnectionId = "77";
    ASSERT_FALSE(enc.Encode(s));
    QuerySample s2 = s;
    s2.Text = std::string(100000, 'x');
    s2.Truncated = true;
    ASSERT_FALSE(enc.Encode(s2));
    ASSERT_TRUE(sink.WaitFor([](RecordingSink& k) { return k.samples.size() == 2; }, 10s));
    sink.With([&](RecordingSink& k) {
        const QuerySample& got = k.samples[0].Sample;
        EXPECT_EQ(got.Query, s.Query);
        EXPECT_EQ(got.Database, "kstest");
        EXPECT_EQ(got.User, "kstest");
        EXPECT_EQ(got.Origin, s.Origin);
        EXPECT_EQ(got.Host, 99u);
        EXPECT_EQ(got.Ts, s.Ts);
        EXPECT_DOUBLE_EQ(got.Latency, s.Latency);
        EXPECT_EQ(got.Text, "select 1");
        EXPECT_EQ(got.SampleError, "1146");
        EXPECT_EQ(got.ConnectionId, "77");
        EXPECT_GT(k.samples[0].Received, 0);
        EXPECT_EQ(k.samples[1].Sample.Text.size(), 100000u);
        EXPECT_TRUE(k.samples[1].Sample.Truncated);
    });

    // Garbage: that connection is closed, the peer listens on.
    const std::vector<std::pair<const char*, std::string>> garbage = {
        {"huge length prefix", std::string("\xfc\x7f\xff\xff\xff", 5)},
        {"value of an undefined type", std::string("\x03\x82\x01\x00", 4)},
        {"text", "GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string(100, 'A') + "\r\n\r\n"},
    };
    uint64_t bad = 0;
    for (const auto& [why, bytes] : garbage) {
        SCOPED_TRACE(why);
        auto g = platform::DialPipe(peer.SocketPath(), 5s);
        ASSERT_TRUE(g.ok());
        ASSERT_FALSE((*g)->Write(bytes));
        (*g)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
        // Records may come first; the stream then ends, closed by the peer.
        char buf[4096];
        Result<size_t> n = size_t(0);
        do {
            n = (*g)->Read(buf, sizeof buf);
        } while (n.ok());
        EXPECT_TRUE(n.error().is_eof()) << n.error().text();
        ++bad;
        EXPECT_TRUE(sink.WaitFor([&](RecordingSink&) { return peer.Stats().BadStreams == bad; }, 5s));
    }
    auto again = platform::DialPipe(peer.SocketPath(), 5s);
    ASSERT_TRUE(again.ok());
    gob::QuerySampleEncoder enc2([&](std::string_view b) { return (*again)->Write(b); });
    ASSERT_FALSE(enc2.Encode(s));
    EXPECT_TRUE(sink.WaitFor([](RecordingSink& k) { return k.samples.size() == 3; }, 10s));
    EXPECT_EQ(peer.Stats().Connections, 5u);
    EXPECT_GE(peer.Stats().RecordsSent, 4u);

    peer.Stop();
    peer.Stop();
    EXPECT_FALSE(fs::exists(peer.SocketPath()));
}

TEST(MetricsPeer, StopWhileAnAgentIsConnected) {
    TempDir dir;
    RecordingSink sink;
    MetricsPeerOptions o;
    o.SocketPath = dir.path() + "/x/ipc";
    MetricsPeer peer(sink, nullptr, o);
    ASSERT_FALSE(peer.Start());
    auto conn = platform::DialPipe(peer.SocketPath(), 5s);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(sink.WaitFor([&](RecordingSink&) { return peer.Stats().Connections == 1; }, 5s));
    peer.Stop();  // returns: the reader blocked on the idle connection is woken
    char b[16];
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE((*conn)->Read(b, sizeof b).error().is_eof());
}

TEST(MariadbDsn, Formats) {
    const struct {
        const char* dsn;
        MariadbDsn want;
    } good[] = {
        {"kstest:kstest@tcp(127.0.0.1:3306)/", {"kstest", "kstest", "127.0.0.1", 3306, "", ""}},
        {"u:p@ss@tcp(db.local)/shop", {"u", "p@ss", "db.local", 3306, "", "shop"}},
        {"u@tcp([::1]:3307)/", {"u", "", "::1", 3307, "", ""}},
        {"u:p@unix(/run/mysqld/mysqld.sock)/", {"u", "p", "", 3306, "/run/mysqld/mysqld.sock", ""}},
        {"u:p@/db?timeout=5s", {"u", "p", "127.0.0.1", 3306, "", "db"}},
        {"mysql://u:p%40x@127.0.0.2:3310/shop", {"u", "p@x", "127.0.0.2", 3310, "", "shop"}},
        {"mariadb://u@[::1]/", {"u", "", "::1", 3306, "", ""}},
        {"mysql://u:p@localhost", {"u", "p", "localhost", 3306, "", ""}},
    };
    ::unsetenv("KS_MARIADB_PASSWORD");
    for (const auto& c : good) {
        SCOPED_TRACE(c.dsn);
        auto d = ParseMariadbDsn(c.dsn);
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(d->User, c.want.User);
        EXPECT_EQ(d->Password, c.want.Password);
        EXPECT_EQ(d->Host, c.want.Host);
        EXPECT_EQ(d->Port, c.want.Port);
        EXPECT_EQ(d->Socket, c.want.Socket);
        EXPECT_EQ(d->Database, c.want.Database);
    }
    for (const char* bad : {"u:p@tcp(h:99999)/", "u:p@tcp(h:x)/", "u:p@tcp(::1:3306)/", "u:p@tcp(h)", "u:p@udp(h)/",
                            "mysql://u:p@[::1/", "mysql://u:p%4@h/", "u:p@unix()/"}) {
        EXPECT_FALSE(ParseMariadbDsn(bad).ok()) << bad;
    }

    // A password kept off the command line: a file first, then the environment; one in
    // the DSN wins.
    TempDir dir;
    std::ofstream(dir.path() + "/pw") << "from-file\nsecond line\n";
    EXPECT_EQ(ParseMariadbDsn("u@tcp(h)/", dir.path() + "/pw")->Password, "from-file");
    ::setenv("KS_MARIADB_PASSWORD", "from-env", 1);
    EXPECT_EQ(ParseMariadbDsn("u@tcp(h)/")->Password, "from-env");
    EXPECT_EQ(ParseMariadbDsn("u:given@tcp(h)/")->Password, "given");
    ::unsetenv("KS_MARIADB_PASSWORD");
    EXPECT_FALSE(ParseMariadbDsn("u@tcp(h)/", dir.path() + "/missing").ok());
}

TEST(MariadbSource, ReadsVariablesAndTheProcessList) {
    if (!ks::testing::MariadbReachable())
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    // A client connection of our own, with a database, over TCP.
    MYSQL* other = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(other, "127.0.0.1", "kstest", "kstest", "kstest", 3306, nullptr, 0), nullptr)
        << mysql_error(other);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(static_cast<int>(mysql_get_socket(other)), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const std::string origin = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    const std::string id = std::to_string(mysql_thread_id(other));
    ASSERT_EQ(mysql_query(other, "SELECT @@global.sql_mode, @@version"), 0);
    MYSQL_RES* res = mysql_store_result(other);
    MYSQL_ROW row = mysql_fetch_row(res);
    const std::string sqlMode = row[0], version = row[1];
    mysql_free_result(res);

    MariadbSource source(*ParseMariadbDsn("kstest:kstest@tcp(127.0.0.1:3306)/"));
    auto got = source.ReadOnce();
    mysql_close(other);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_GE(got->size(), 3u);
    EXPECT_EQ((*got)[0].Type, 1);
    EXPECT_EQ((*got)[0].Name, "sql_mode");
    EXPECT_EQ((*got)[0].Value, sqlMode);
    EXPECT_EQ((*got)[1].Name, "version");
    EXPECT_EQ((*got)[1].Value, version);
    bool found = false;
    for (const auto& r : *got) {
        if (r.Type != 2 || r.Name != origin) continue;
        found = true;
        const Conninfo h = DecodeConninfo(r);
        EXPECT_EQ(h.connId, id);
        EXPECT_EQ(h.user, "kstest");
        EXPECT_EQ(h.database, "kstest");
        EXPECT_EQ(h.runtimeSecs, 0) << "an idle connection runs nothing";
    }
    EXPECT_TRUE(found) << "no hint for " << origin;

    // Refreshed in the background; the last good records stay after a failure.
    source.Start();
    for (int i = 0; i < 100 && source.Records().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(source.Records().empty());
    source.Stop();

    MariadbSource wrong(*ParseMariadbDsn("kstest:not-the-password@tcp(127.0.0.1:3306)/"), 50ms);
    auto refused = wrong.ReadOnce();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("Access denied"), std::string::npos) << refused.error().text();
    wrong.Start();
    std::this_thread::sleep_for(300ms);  // a few failed rounds: logged, retried, nothing kept
    EXPECT_TRUE(wrong.Records().empty());
    wrong.Stop();
}

}  // namespace
}  // namespace ks::local_service
