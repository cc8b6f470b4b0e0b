// Agent connections over Windows named pipes: the pipe name derived from the socket
// path, the active side dialing a listener, the passive side listening on the derived
// name.
#include "delivery/agent_connections.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace ks::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns true only when the channel closes within the limit; a received value or a timeout both
// count as false.
bool closedWithin(Channel<Unit>& ch, std::chrono::milliseconds limit) {
    Unit u;
    return ch.receive_for(u, limit) == RecvStatus::Closed;
}

// Turns a read into a comparable string: the data, "<eof>", or the error text in angle brackets.
std::string readSome(platform::PipeConn& c) {
    char buf[256];
    auto r = c.Read(buf, sizeof buf);
    if (!r) return r.error().is_eof() ? "<eof>" : "<" + r.error().text() + ">";
    return std::string(buf, *r);
}

// A short retry delay keeps the reconnect loops quick in tests.
AgentConnectOptions fast() {
    AgentConnectOptions o;
    o.retryDelay = 10ms;
    return o;
}

class AgentPipesTest : public ::testing::Test {
protected:
    // A static counter plus the process id gives each test its own directory. It is wiped before
    // use and again in TearDown.
    void SetUp() override {
        static int n = 0;
        dir_ = (fs::temp_directory_path() /
                ("ks-agents-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++)))
                   .string();
        fs::remove_all(dir_);
        path_ = dir_ + "\\ks-mysql-metrics_7\\ipc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
    std::string path_;
};

TEST(ResolvePipeName, WindowsPipeNames) {
    const struct {
        const char* path;
        const char* pipe;
    } cases[] = {
        {"C:\\agents\\ks-mysql-metrics_1234\\ipc", "\\\\.\\pipe\\c_agents_ks_mysql_metrics_1234_ipc"},
        {"  /var/run/kestrune/ks-mysql-metrics_7/ipc \n", "\\\\.\\pipe\\var_run_kestrune_ks_mysql_metrics_7_ipc"},
    };
    // The path is trimmed and lowercased, and runs of colons, separators and dashes become single
    // '_' with leading ones dropped. The result is prefixed with the pipe namespace.
    for (const auto& c : cases) {
        auto r = ResolvePipeName(c.path);
        ASSERT_TRUE(r) << c.path << ": " << r.error().text();
        EXPECT_EQ(*r, c.pipe);
    }
    // Blank paths, paths made only of separators and paths containing '?' are refused.
    for (const char* bad : {"", "   ", "\\.\\-\\", "C:\\what?\\ipc"}) {
        auto r = ResolvePipeName(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "invalid socket name") << bad;
    }
}

TEST_F(AgentPipesTest, ActiveSideDialsThePipeOfTheSocketPath) {
    auto name = ResolvePipeName(path_);
    ASSERT_TRUE(name) << name.error().text();
    auto l = platform::ListenPipe(*name);
    ASSERT_TRUE(l) << l.error().text();
    std::atomic<int> runs{0};
    // Write and Read report failure as a truthy result. The handler asks to reconnect after round
    // 1 and to exit after round 2.
    CommFunc echo = [&](const PipeConnPtr& c, const RestartSignalPtr&) {
        const int n = ++runs;
        if (c->Write("round " + std::to_string(n))) return int(kCommReconnect);
        char buf[16];
        auto r = c->Read(buf, sizeof buf);
        if (!r) return int(kCommReconnect);
        return n < 2 ? int(kCommReconnect) : int(kCommExit);
    };
    auto r = ConnectAgents(path_, "", true, nullptr, {echo}, nullptr, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    for (int round = 1; round <= 2; ++round) {
        // Each round is a fresh connection dialed by the manager.
        auto c = (*l)->Accept();
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_EQ(readSome(**c), "round " + std::to_string(round));
        ASSERT_FALSE((*c)->Write("ack"));
        // The manager closes each connection once its handler has returned.
        EXPECT_EQ(readSome(**c), "<eof>");
    }
    EXPECT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(AgentPipesTest, PassiveSideCreatesTheRunDirAndListensOnTheDerivedName) {
    // Writes once, then blocks on the restart signal until the manager stops it.
    CommFunc greet = [](const PipeConnPtr& c, const RestartSignalPtr& restart) {
        if (c->Write("hello")) return int(kCommReconnect);
        restart->C().receive();
        return int(kCommReconnect);
    };
    auto r = ConnectAgents(path_, "", false, nullptr, {greet}, nullptr, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    // The run directory is made, though no file appears in it: the pipe lives elsewhere.
    EXPECT_TRUE(fs::is_directory(dir_ + "\\ks-mysql-metrics_7"));
    EXPECT_FALSE(fs::exists(path_));
    auto name = ResolvePipeName(path_);
    ASSERT_TRUE(name);
    auto d = platform::DialPipe(*name, 5s);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(readSome(**d), "hello");
    (*r)->RequestExit();
    EXPECT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    // Shutting down closes the connection that was being served.
    EXPECT_EQ(readSome(**d), "<eof>");
}

TEST_F(AgentPipesTest, StartErrors) {
    CommFunc idle = [](const PipeConnPtr&, const RestartSignalPtr&) { return int(kCommExit); };
    const struct {
        std::string path;
        bool active;
        std::string error;
    } cases[] = {
        {"\\?\\", true, "error resolving address: \\?\\ invalid socket name"},
        {"ipc", false, "invalid socket path ipc"},
        {".\\ipc", false, "invalid socket path .\\ipc"},
        {"\\ipc", false, "invalid socket path \\ipc"},
    };
    // The active side wraps the pipe-name error together with the address. The passive side
    // rejects these paths with "invalid socket path" followed by the path.
    for (const auto& c : cases) {
        auto r = ConnectAgents(c.path, "x", c.active, nullptr, {idle});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

}  // namespace
}  // namespace ks::delivery
