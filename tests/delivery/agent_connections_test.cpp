/*
 * Tests ConnectAgents, which runs a list of handler functions over a local socket, either dialing
 * a peer (active) or listening for one (passive). Each handler's return code decides what happens
 * next: kCommReconnect runs it again on a new connection, kCommDone removes it and kCommExit ends
 * the manager. States go to an optional recorder, and the manager closes ExitCompleted when it
 * stops. The fixture gives each test a fresh temporary directory, and the tests play the peer
 * themselves with ListenPipe and DialPipe.
 */
#include "delivery/agent_connections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../api/log_lines.h"

namespace ks::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::DialPipe;
using platform::ListenPipe;
using platform::PipeConn;
using platform::PipeListener;

// Recorder is locked because manager threads report states while the test polls Count from its own
// thread.
class Recorder : public TaskStatusRecorder {
public:
    void Update(std::string_view task, TaskState state) override {
        std::lock_guard<std::mutex> lk(mu_);
        states_.emplace_back(std::string(task), state);
    }
    int Count(TaskState s) const {
        std::lock_guard<std::mutex> lk(mu_);
        int n = 0;
        // Count tallies entries with that state across every task name.
        for (const auto& [name, st] : states_) n += st == s ? 1 : 0;
        return n;
    }
    std::vector<std::pair<std::string, TaskState>> All() const {
        std::lock_guard<std::mutex> lk(mu_);
        // Returns a copy, so callers can iterate without holding the lock.
        return states_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, TaskState>> states_;
};

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

bool closedWithin(Channel<Unit>& ch, std::chrono::milliseconds limit) {
    Unit u;
    // Only a close counts; a received value or a timeout both give false.
    return ch.receive_for(u, limit) == RecvStatus::Closed;
}

std::string readSome(PipeConn& c) {
    char buf[256];
    auto r = c.Read(buf, sizeof buf);
    // EOF becomes "<eof>" and other errors their text in angle brackets, so a single equality
    // check covers data and outcome alike.
    if (!r) return r.error().is_eof() ? "<eof>" : "<" + r.error().text() + ">";
    return std::string(buf, *r);
}

class AgentConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/ks-agents-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ipc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static AgentConnectOptions fast() {
        AgentConnectOptions o;
        // A short retry delay keeps reconnect loops within the tests' time limits.
        o.retryDelay = 10ms;
        return o;
    }

    std::string dir_;
    std::string path_;
};

TEST(ResolvePipeName, TrimsAndRefusesWhatScrubsAway) {
    EXPECT_EQ(*ResolvePipeName("  /var/run/kestrune/ks-mysql-metrics_7/ipc \n"),
              "/var/run/kestrune/ks-mysql-metrics_7/ipc");
    // Input that is empty after trimming, that scrubs away to nothing, or that contains '?' is
    // refused with the same message.
    for (const char* bad : {"", "   ", "/./-/", "/run/what?/ipc"}) {
        auto r = ResolvePipeName(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "invalid socket name") << bad;
    }
}

TEST(OneShotSignal, RaisedOnceByAnyNumberOfCallers) {
    OneShotSignal s("restartActive");
    EXPECT_FALSE(s.IsRaised());
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { s.Raise(); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(s.IsRaised());
    EXPECT_TRUE(s.C().closed());
    EXPECT_EQ(s.Name(), "restartActive");
}

TEST_F(AgentConnectionsTest, StartErrors) {
    // This handler never runs, since every case fails before any connection is made.
    CommFunc idle = [](const PipeConnPtr&, const RestartSignalPtr&) { return int(kCommExit); };
    std::ofstream(dir_ + "/file") << "x";
    // 200 characters is longer than a socket address can hold.
    const std::string tooLong = dir_ + "/" + std::string(200, 'n');
    const struct {
        std::string path;
        bool active;
        std::string error;
    } cases[] = {
        {"/?/", true, "error resolving address: /?/ invalid socket name"},
        {"ipc", false, "invalid socket path ipc"},
        {"./ipc", false, "invalid socket path ./ipc"},
        {"/ipc", false, "invalid socket path /ipc"},
        {dir_ + "/file/sub/ipc", false, "error creating run dir: mkdir " + dir_ + "/file: not a directory"},
        {tooLong, false, "Invalid pipe address '" + tooLong + "'."},
    };
    // Relative paths and a socket directly under the root are refused. Only the active case with
    // an unresolvable name reports a resolve error; the others fail on path checks, directory
    // creation or address length.
    for (const auto& c : cases) {
        auto r = ConnectAgents(c.path, "x", c.active, nullptr, {idle});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST_F(AgentConnectionsTest, NoHandlersCompletesAtOnce) {
    Recorder rec;
    // With no handlers, the manager completes at once and reports no state at all.
    auto r = ConnectAgents(path_, "nothing", true, nullptr, {}, &rec);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(closedWithin(*(*r)->ExitCompleted(), 1s));
    EXPECT_TRUE(rec.All().empty());
}

TEST_F(AgentConnectionsTest, PassiveModeCreatesItsFolderPrivate) {
    const std::string sock = dir_ + "/a/b/ipc";
    // The handler waits on its restart signal, so only RequestExit ends it.
    CommFunc h = [](const PipeConnPtr&, const RestartSignalPtr& restart) {
        restart->C().receive();
        return int(kCommReconnect);
    };
    auto r = ConnectAgents(sock, "", false, nullptr, {h});
    ASSERT_TRUE(r) << r.error().text();
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
    // Every directory level the manager creates gets mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    (*r)->RequestExit();
    EXPECT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    r->reset();
    // Destroying the manager removes the socket file.
    EXPECT_FALSE(fs::exists(sock));  // the listener is gone with the manager
}

// The peer listens; each connection of the agent says which round it is in.
TEST_F(AgentConnectionsTest, ActiveReconnectsDropsDoneHandlersAndStopsOnExitCode) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    std::atomic<int> writerRuns{0};
    std::atomic<int> doneRuns{0};
    std::mutex mu;
    std::vector<std::string> restartNames;
    CommFunc writer = [&](const PipeConnPtr& c, const RestartSignalPtr& restart) {
        const int n = ++writerRuns;
        {
            std::lock_guard<std::mutex> lk(mu);
            restartNames.push_back(restart->Name());
        }
        // Write returns an error value that is true on failure, so a failed write reconnects;
        // after successful writes, rounds 1 and 2 reconnect and round 3 exits.
        if (c->Write("round " + std::to_string(n))) return int(kCommReconnect);
        return n < 3 ? int(kCommReconnect) : int(kCommExit);
    };
    CommFunc once = [&](const PipeConnPtr&, const RestartSignalPtr&) {
        ++doneRuns;
        return int(kCommDone);
    };
    Recorder rec;
    auto r = ConnectAgents(path_, "peer", true, nullptr, {writer, once}, &rec, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    for (int round = 1; round <= 3; ++round) {
        auto c = (*l)->Accept();
        ASSERT_TRUE(c) << c.error().text();
        // Each round arrives on a new connection, carrying its own round number.
        EXPECT_EQ(readSome(**c), "round " + std::to_string(round));
        // The manager closes each connection once its handler has returned.
        EXPECT_EQ(readSome(**c), "<eof>");
    }
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    EXPECT_EQ(writerRuns.load(), 3);
    // Returning kCommDone removes the handler after its first connection, while the writer goes on
    // to later rounds.
    EXPECT_EQ(doneRuns.load(), 1);  // removed for good after returning "done"
    // The restart signal's name is the same in every round.
    EXPECT_EQ(restartNames, (std::vector<std::string>{"restartActive2", "restartActive2", "restartActive2"}));
    r->reset();
    auto all = rec.All();
    // Expect at least Started, one OK per connection and Exited.
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all.front(), (std::pair<std::string, TaskState>{"peer", TaskState::Started}));
    EXPECT_EQ(all.back(), (std::pair<std::string, TaskState>{"peer", TaskState::Exited}));
    EXPECT_EQ(rec.Count(TaskState::OK), 3);
}

TEST_F(AgentConnectionsTest, ExitRequestEndsHandlersAndClosesTheConnection) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    std::atomic<bool> started{false};
    std::atomic<bool> sawRestart{false};
    CommFunc waiter = [&](const PipeConnPtr&, const RestartSignalPtr& restart) {
        started = true;
        restart->C().receive();
        sawRestart = true;
        return int(kCommReconnect);
    };
    // Capacity 1 lets the test send without blocking.
    auto exitRequest = std::make_shared<Channel<Unit>>(1);
    auto r = ConnectAgents(path_, "", true, nullptr, {waiter}, nullptr, exitRequest, fast());
    ASSERT_TRUE(r) << r.error().text();
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The manager raises the handler's restart signal, the handler returns, and the connection is
    // closed, as the EOF below shows.
    ASSERT_TRUE(exitRequest->send(Unit{}));  // a value stops it as closing would
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    EXPECT_TRUE(sawRestart.load());
    EXPECT_EQ(readSome(**c), "<eof>");
}

TEST_F(AgentConnectionsTest, DialFailuresAreReportedAndWarnedAtTheCadence) {
    testing::LogLines logs;
    Recorder rec;
    CommFunc h = [](const PipeConnPtr&, const RestartSignalPtr&) { return int(kCommExit); };
    AgentConnectOptions o = fast();
    o.retryDelay = 1ms;
    o.dialTimeout = 1ms;
    // Nobody listens on path_, so every dial fails. With warnEvery 4, a warning is logged for each
    // fourth error, so 10 errors give 2 warnings.
    o.warnEvery = 4;
    auto r = ConnectAgents(path_, "connectToMetrics", true, nullptr, {h}, &rec, nullptr, o);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(eventually([&] { return rec.Count(TaskState::Error) >= 10; }));
    (*r)->RequestExit();
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    r->reset();
    const int errors = rec.Count(TaskState::Error);
    const auto warned = logs.With("error dialing connection: Timed out waiting for pipe '" + path_ + "'");
    // Counted after the manager has exited, so errors is final; integer division matches the
    // warning cadence.
    EXPECT_EQ(static_cast<int>(warned.size()), errors / 4) << errors;
    EXPECT_EQ(rec.Count(TaskState::OK), 0);
}

TEST_F(AgentConnectionsTest, AFaultingHandlerCostsAReconnect) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    std::atomic<int> runs{0};
    // Each run waits until the test has accepted and closed its end: a connection the
    // agent dropped before the accept would be skipped by it as a peer that left.
    CommFunc h = [&](const PipeConnPtr& c, const RestartSignalPtr&) -> int {
        char b[8];
        (void)c->Read(b, sizeof b);
        // The first run throws; the manager logs the fault and reconnects instead of stopping, and
        // the second run exits.
        if (++runs == 1) throw std::runtime_error("boom");
        return kCommExit;
    };
    testing::LogLines logs;
    auto r = ConnectAgents(path_, "", true, nullptr, {h}, nullptr, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    // One accept for each handler run: the run that faulted and the one that exits.
    for (int i = 0; i < 2; ++i) {
        auto c = (*l)->Accept();
        ASSERT_TRUE(c) << c.error().text();
        (*c)->Close();
    }
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(logs.With("agent connection handler fault: boom").size(), 1u);
}

// The agent listens; a newer peer replaces the older one.
TEST_F(AgentConnectionsTest, PassiveReplacesThePreviousConnection) {
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<RestartSignalPtr> signals;
    CommFunc reader = [&](const PipeConnPtr& c, const RestartSignalPtr& restart) {
        {
            std::lock_guard<std::mutex> lk(mu);
            signals.push_back(restart);
        }
        for (;;) {
            char buf[64];
            auto n = c->Read(buf, sizeof buf);
            // Any read failure, including the EOF sent when a newer peer replaces this one, ends
            // the run with a reconnect.
            if (!n) return int(kCommReconnect);
            std::lock_guard<std::mutex> lk(mu);
            got.emplace_back(buf, *n);
        }
    };
    Recorder rec;
    auto r = ConnectAgents(path_, "listener", false, nullptr, {reader}, &rec, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    auto a = DialPipe(path_, 1s);
    ASSERT_TRUE(a) << a.error().text();
    // Write returns a false value on success.
    ASSERT_FALSE((*a)->Write("from a"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(mu);
        return got.size() == 1;
    }));
    auto b = DialPipe(path_, 1s);
    ASSERT_TRUE(b) << b.error().text();
    // The older peer is dropped...
    EXPECT_EQ(readSome(**a), "<eof>");
    ASSERT_FALSE((*b)->Write("from b"));
    // ...and the newer one served by a fresh run of the handler.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(mu);
        return got.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(got, (std::vector<std::string>{"from a", "from b"}));
        ASSERT_EQ(signals.size(), 2u);
        // The first run's signal was raised when peer b arrived; the second run's signal stays
        // lowered.
        EXPECT_EQ(signals[0]->Name(), "restartPassive2");
        EXPECT_TRUE(signals[0]->IsRaised());
        EXPECT_FALSE(signals[1]->IsRaised());
    }
    // One OK for each accepted peer.
    EXPECT_EQ(rec.Count(TaskState::OK), 2);
    (*r)->RequestExit();
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    // RequestExit also closes the live connection.
    EXPECT_EQ(readSome(**b), "<eof>");
}

TEST_F(AgentConnectionsTest, PassiveStopsWhenEveryHandlerIsDone) {
    CommFunc h = [](const PipeConnPtr& c, const RestartSignalPtr&) {
        c->Write("bye");
        // Once the only handler returns kCommDone, the passive manager ends after a single
        // connection.
        return int(kCommDone);
    };
    auto r = ConnectAgents(path_, "", false, nullptr, {h}, nullptr, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    auto a = DialPipe(path_, 1s);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(readSome(**a), "bye");
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
}

TEST_F(AgentConnectionsTest, ACustomRunnerStartsTheManager) {
    std::thread owned;
    // The runner receives the manager loop and starts it on a thread the test owns; that the
    // thread is joinable right after ConnectAgents shows the runner was called before it returned.
    AgentRunner runner = [&](std::function<void()> manager) { owned = std::thread(std::move(manager)); };
    // Waits for the test's end to close, so that the accept cannot miss the connection.
    CommFunc h = [](const PipeConnPtr& c, const RestartSignalPtr&) {
        char b[8];
        (void)c->Read(b, sizeof b);
        return int(kCommExit);
    };
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto r = ConnectAgents(path_, "", true, runner, {h}, nullptr, nullptr, fast());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(owned.joinable());
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    (*c)->Close();
    ASSERT_TRUE(closedWithin(*(*r)->ExitCompleted(), 5s));
    // Joined only after ExitCompleted closes, when the manager loop has ended.
    owned.join();
}

}  // namespace
}  // namespace ks::delivery
