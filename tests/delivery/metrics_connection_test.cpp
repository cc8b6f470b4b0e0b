/*
 * Tests ConnectToMetrics, the C++ end of the metrics agent's socket, against a Go peer spawned per
 * test or against a pipe listener that the test drives by hand. Each fixture makes a fresh
 * temporary run directory holding host 7's socket directory and a JSON-lines file of records for
 * the peer to send. ConnectToMetrics runs on an async thread started by start(). Tests watch it
 * through the messages channel, the peer's output file, captured log lines and a Recorder of task
 * states. Each run ends by closing the sample queue or the exit request channel, and the future is
 * awaited with a 10s limit so that a hang fails the test instead of blocking it.
 */
#include "delivery/metrics_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../api/log_lines.h"
#include "delivery/gob.h"
#include "gopeer.h"

// Declared for posix_spawn, so the spawned peer inherits the test's environment.
extern char** environ;

namespace ks::delivery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps every state update in arrival order, so tests can check a task's first state, last state
// and counts. The mutex is needed because Update runs on ConnectToMetrics' thread while the test
// reads from its own.
class Recorder : public TaskStatusRecorder {
public:
    void Update(std::string_view task, TaskState state) override {
        std::lock_guard<std::mutex> lk(mu_);
        states_.emplace_back(std::string(task), state);
    }
    int Count(std::string_view task, TaskState s) const {
        std::lock_guard<std::mutex> lk(mu_);
        int n = 0;
        // Counts every matching update in the history, so repeated reports of the same state each
        // count.
        for (const auto& [name, st] : states_) n += name == task && st == s ? 1 : 0;
        return n;
    }
    std::vector<TaskState> Of(std::string_view task) const {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<TaskState> out;
        for (const auto& [name, st] : states_) {
            if (name == task) out.push_back(st);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, TaskState>> states_;
};

// Polls every 5ms until cond holds or the limit passes; the last call after the deadline still
// counts a condition that turns true right at the end.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// A missing file yields an empty vector, so polling the peer's output before the peer has created
// it is harmless.
std::vector<std::string> readLines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The Go peer listening on the metrics agent's socket; killed when it goes.
class GoPeerProcess {
public:
    // argv points into the strings in args, which outlive the posix_spawn call; data() gives the
    // non-const char* that argv needs.
    GoPeerProcess(const std::string& peer, const std::string& sock, const std::string& send, const std::string& out) {
        std::vector<std::string> args = {peer, "-listen", sock, "-send", send, "-out", out};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ stays -1, so ok() is false and Kill does nothing.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~GoPeerProcess() { Kill(); }
    GoPeerProcess(const GoPeerProcess&) = delete;
    GoPeerProcess& operator=(const GoPeerProcess&) = delete;
    bool ok() const { return pid_ > 0; }
    // SIGKILL, then waitpid reaps the child; resetting pid_ makes a second call, such as the
    // destructor's after an explicit Kill, a no-op.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Fixed fields for every sample; only query 2 carries a SampleError, which lets a test tell the
// two output lines apart.
std::shared_ptr<QuerySample> sample(uint64_t query, std::string text) {
    auto s = std::make_shared<QuerySample>();
    s->Query = query;
    s->Database = "shop";
    s->User = "alice";
    s->Origin = "127.0.0.1:40000";
    s->Host = 7;
    s->Ts = 1765000000;
    s->Latency = 0.25;
    s->Text = std::move(text);
    s->SampleError = query == 2 ? "1146: Table 'shop.nope' doesn't exist" : "";
    s->ConnectionId = "5";
    return s;
}

// JSON of Go's encoding: []byte texts are base64.
std::string base64(std::string_view in) {
    // Standard alphabet with '=' padding. For example, "ab" leaves two bytes, v = 0x616200, giving
    // indices 24, 22, 8 and so "YWI=".
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, so short inputs don't underflow; the loop
    // leaves 0, 1 or 2 bytes over.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over gives two characters and two pads; two bytes give three characters and
    // one pad.
    if (in.size() - i == 1) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

class MetricsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp gives each test its own directory, and the socket sits at
        // runDir/ks-mysql-metrics_7/ipc to match host 7 passed in start().
        char tmpl[] = "/tmp/ks-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir_ = tmpl;
        sockDir_ = runDir_ + "/ks-mysql-metrics_7";
        ASSERT_EQ(mkdir(sockDir_.c_str(), 0700), 0);
        sock_ = sockDir_ + "/ipc";
        records_ = runDir_ + "/records.jsonl";
        // Four records in order, one of them of Type 0; WithAGoPeer expects only the other three,
        // in this order. The Type 2 value holds JSON-escaped newlines.
        std::ofstream(records_) << R"({"Type":1,"Name":"sql_mode","Value":"ANSI_QUOTES,STRICT_TRANS_TABLES"})"
                                   "\n"
                                << R"({"Type":0,"Name":"ignored","Value":""})"
                                   "\n"
                                << R"({"Type":2,"Name":"127.0.0.1:40000","Value":"5\nalice\nshop\n0\n0"})"
                                   "\n"
                                << R"({"Type":9,"Name":"other","Value":"x"})"
                                   "\n";
    }
    void TearDown() override { fs::remove_all(runDir_); }

    // Starts ConnectToMetrics in a thread; the future ends when it returns.
    std::future<Error> start(SampleQueue* samples, Channel<Unit>* done, Channel<MetricAgentData>* messages,
                             Channel<Unit>* exitRequest, TaskStatusRecorder* rec,
                             MetricsConnectionOptions o = fastOptions()) {
        // Copies the pointers and options and captures this for runDir_; every test waits on the
        // future before its channels and the fixture go away.
        return std::async(std::launch::async, [=, this] {
            return ConnectToMetrics(samples, done, runDir_, 7, messages, exitRequest, rec, nullptr, o);
        });
    }

    // A short retry delay keeps the reconnect tests fast.
    static MetricsConnectionOptions fastOptions() {
        MetricsConnectionOptions o;
        o.connect.retryDelay = 20ms;
        return o;
    }

    // Waits up to 10s for each message and stops early on a timeout or a closed channel, so
    // callers check the size.
    std::vector<MetricAgentData> takeMessages(Channel<MetricAgentData>& q, size_t n) {
        std::vector<MetricAgentData> out;
        while (out.size() < n) {
            MetricAgentData m;
            if (q.receive_for(m, 10s) != RecvStatus::Ok) break;
            out.push_back(m);
        }
        return out;
    }

    std::string runDir_, sockDir_, sock_, records_;
};

// A trailing slash on the run directory is not doubled, and the largest uint64 host is printed in
// full.
TEST(MetricsSocketPath, JoinsRunDirHostAndName) {
    EXPECT_EQ(MetricsSocketPath("/var/run/kestrune", 1234), "/var/run/kestrune/ks-mysql-metrics_1234/ipc");
    EXPECT_EQ(MetricsSocketPath("/run/ks/", 18446744073709551615ULL),
              "/run/ks/ks-mysql-metrics_18446744073709551615/ipc");
}

// The Go peer sends variables and a hint and receives samples; closing the sample
// queue ends it all.
TEST_F(MetricsConnectionTest, WithAGoPeer) {
    KS_REQUIRE_GOPEER(peer);
    const std::string out = runDir_ + "/out.jsonl";
    GoPeerProcess go(peer, sock_, records_, out);
    ASSERT_TRUE(go.ok());
    SampleQueue samples(100);
    Channel<Unit> done(1);
    Channel<MetricAgentData> messages(512);
    Recorder rec;
    // No exit request channel here, so only closing the sample queue can end this run.
    auto result = start(&samples, &done, &messages, nullptr, &rec);

    // Every record but the one of type 0, in order.
    const auto got = takeMessages(messages, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Type, 1);
    EXPECT_EQ(got[0].Name, "sql_mode");
    EXPECT_EQ(got[0].Value, "ANSI_QUOTES,STRICT_TRANS_TABLES");
    EXPECT_EQ(got[1].Type, 2);
    EXPECT_EQ(got[1].Name, "127.0.0.1:40000");
    EXPECT_EQ(got[1].Value, "5\nalice\nshop\n0\n0");
    EXPECT_EQ(got[2].Type, 9);

    // try_send never blocks; the queue of 100 has room for both.
    ASSERT_TRUE(samples.try_send(sample(1, "SELECT \"a\" FROM t")));
    ASSERT_TRUE(samples.try_send(sample(2, "SELECT * FROM nope")));
    // The peer writes one JSON line per sample it receives.
    ASSERT_TRUE(eventually([&] { return readLines(out).size() == 2; })) << readLines(out).size();
    const auto lines = readLines(out);
    EXPECT_NE(lines[0].find("\"Query\":1,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"User\":\"alice\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"Database\":\"shop\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"Origin\":\"127.0.0.1:40000\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"Latency\":0.25"), std::string::npos) << lines[0];
    // Go's JSON encodes a []byte Text as base64, hence the encoded comparison.
    EXPECT_NE(lines[0].find("\"Text\":\"" + base64("SELECT \"a\" FROM t") + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"SampleError\":\"1146: Table 'shop.nope' doesn't exist\""), std::string::npos)
        << lines[1];

    // Closing the queue ends the run; a result that converts to false means no error.
    samples.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    Unit u;
    // Exactly one value arrives on done when the run returns.
    EXPECT_EQ(done.try_receive(u), RecvStatus::Ok);  // exactly one value
    EXPECT_EQ(done.try_receive(u), RecvStatus::Empty);
    EXPECT_EQ(rec.Of("connectToMetrics").front(), TaskState::Started);
    EXPECT_EQ(rec.Of("connectToMetrics").back(), TaskState::Exited);
    EXPECT_GE(rec.Count("connectToMetrics", TaskState::OK), 1);
    EXPECT_EQ(rec.Of("collectServerVars").front(), TaskState::Warn);
    EXPECT_GE(rec.Count("collectServerVars", TaskState::OK), 3);
    // forwardSamples must report exactly Warn and then OK, with no further state.
    EXPECT_EQ(rec.Of("forwardSamples"), (std::vector<TaskState>{TaskState::Warn, TaskState::OK}));
}

// A peer that vanishes costs a reconnect; samples queued meanwhile wait in the
// bounded queue and reach the next peer.
TEST_F(MetricsConnectionTest, PeerThatVanishesCostsAReconnect) {
    KS_REQUIRE_GOPEER(peer);
    testing::LogLines logs;
    const std::string out1 = runDir_ + "/out1.jsonl";
    const std::string out2 = runDir_ + "/out2.jsonl";
    auto go = std::make_unique<GoPeerProcess>(peer, sock_, records_, out1);
    SampleQueue samples(100);
    Channel<MetricAgentData> messages(512);
    Recorder rec;
    // Capacity 0; closing this channel at the end stops the run.
    Channel<Unit> exitRequest(0);
    auto result = start(&samples, nullptr, &messages, &exitRequest, &rec);
    ASSERT_EQ(takeMessages(messages, 3).size(), 3u);
    ASSERT_TRUE(samples.try_send(sample(1, "one")));
    ASSERT_TRUE(eventually([&] { return readLines(out1).size() == 1; }));

    // After the kill, waiting for the read error and two Error reports makes sure the next sample
    // is queued while no peer is connected.
    go->Kill();
    ASSERT_TRUE(eventually([&] { return !logs.With("error reading server vars:").empty(); }));
    ASSERT_TRUE(eventually([&] { return rec.Count("connectToMetrics", TaskState::Error) >= 2; }));
    ASSERT_TRUE(samples.try_send(sample(2, "two, while nobody listens")));

    // A fresh peer on the same socket path; the queued sample must reach out2.
    go = std::make_unique<GoPeerProcess>(peer, sock_, records_, out2);
    ASSERT_EQ(takeMessages(messages, 3).size(), 3u);  // the new peer's records
    ASSERT_TRUE(eventually([&] { return readLines(out2).size() == 1; }));
    EXPECT_NE(readLines(out2)[0].find(base64("two, while nobody listens")), std::string::npos);

    exitRequest.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

// Streams that break off or make no sense: a warning and a reconnect each time.
TEST_F(MetricsConnectionTest, BrokenStreamsCostAReconnect) {
    // A valid stream of the records as Go writes it, to cut short.
    KS_REQUIRE_GOPEER(peer);
    std::string stream;
    {
        const std::string file = runDir_ + "/records.gob";
        // The peer's -encode-data writes the records as a gob stream, which the cases below cut
        // short.
        ASSERT_EQ(std::system(("'" + peer + "' -encode-data '" + file + "' -send '" + records_ + "'").c_str()), 0);
        std::ifstream in(file, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(in), {});
        // Long enough that dropping three bytes still leaves a partial record.
        ASSERT_GT(stream.size(), 40u);
    }
    // The test listens on the socket itself, so it controls every byte that ConnectToMetrics
    // reads.
    auto l = platform::ListenPipe(sock_);
    ASSERT_TRUE(l) << l.error().text();
    testing::LogLines logs;
    Channel<MetricAgentData> messages(512);
    Channel<Unit> exitRequest(0);
    // No sample queue, so only the reading side is exercised.
    auto result = start(nullptr, nullptr, &messages, &exitRequest, nullptr);
    const std::string cases[] = {
        stream.substr(0, stream.size() - 3),         // closes mid-record
        std::string("\xff\xff\xff\xff\xff\x01", 6),  // nonsense
        std::string(9, '\x7f') + std::string(100, 'z'),
    };
    for (const std::string& bytes : cases) {
        // One connection per case; each Accept returns only because ConnectToMetrics dialled again
        // after the previous bad stream.
        auto c = (*l)->Accept();
        ASSERT_TRUE(c) << c.error().text();
        // Write returns an error value that converts to false on success.
        ASSERT_FALSE((*c)->Write(bytes));
        (*c)->Close();
    }
    // Still dialling after all that.
    auto c = (*l)->Accept();
    // A fourth dial after three bad streams shows the retry loop is still running; this stream is
    // valid.
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_FALSE((*c)->Write(stream));
    // At least one read error is logged for each of the three bad cases.
    EXPECT_TRUE(eventually([&] { return logs.With("error reading server vars:").size() >= 3; }));
    exitRequest.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

// A peer that stops reading samples is dropped once a write misses its deadline.
TEST_F(MetricsConnectionTest, StalledPeerCostsAReconnect) {
    // No Go needed: the test accepts the connection and never reads from it.
    auto l = platform::ListenPipe(sock_);
    ASSERT_TRUE(l) << l.error().text();
    testing::LogLines logs;
    SampleQueue samples(64);
    Channel<Unit> exitRequest(0);
    MetricsConnectionOptions o = fastOptions();
    // A short write deadline makes the stall show up quickly.
    o.sampleWriteTimeout = 100ms;
    auto result = start(&samples, nullptr, nullptr, &exitRequest, nullptr, o);
    auto stalled = (*l)->Accept();
    ASSERT_TRUE(stalled) << stalled.error().text();
    // Feed samples until the socket buffer is full and the writer gives up; the
    // producer only ever offers, so it never waits on the stalled peer.
    const std::string big(64 << 10, 'q');
    // Tells the producer thread to stop once the redial has been seen.
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) {
            // Each sample carries 64 KiB of text; a failed try_send on a full queue is simply
            // dropped.
            samples.try_send(sample(3, big));
            std::this_thread::sleep_for(1ms);
        }
    });
    // Blocks until ConnectToMetrics gives up on the stalled connection, which stays open and
    // unread, and dials again.
    auto again = (*l)->Accept();
    stop = true;
    producer.join();
    ASSERT_TRUE(again) << again.error().text();
    // The log must name the pipe timeout on this socket path.
    EXPECT_FALSE(logs.With("error encoding sample: Pipe IO timed out waiting for '" + sock_ + "'").empty());
    exitRequest.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
}

// A full message queue holds the reader, but never the shutdown.
TEST_F(MetricsConnectionTest, FullMessageQueueDoesNotHoldTheExit) {
    KS_REQUIRE_GOPEER(peer);
    GoPeerProcess go(peer, sock_, records_, runDir_ + "/out.jsonl");
    // Capacity 1: the reader fills it with the first record and then blocks sending the next.
    Channel<MetricAgentData> messages(1);
    Channel<Unit> done(1);
    Channel<Unit> exitRequest(0);
    auto result = start(nullptr, &done, &messages, &exitRequest, nullptr);
    // One queued message shows the reader is now held on the full channel.
    ASSERT_TRUE(eventually([&] { return messages.size() == 1; }));
    // Closing the exit request must still end the run within 10s while the reader is blocked.
    exitRequest.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    Unit u;
    // done is signalled even on this exit.
    EXPECT_EQ(done.try_receive(u), RecvStatus::Ok);
}

TEST_F(MetricsConnectionTest, ExitWhileNobodyListens) {
    // No listener exists at all, so every dial fails.
    Channel<Unit> done(1);
    Recorder rec;
    Channel<Unit> exitRequest(0);
    auto result = start(nullptr, &done, nullptr, &exitRequest, &rec);
    // Two Error reports show it is retrying in a loop before the exit is sent.
    ASSERT_TRUE(eventually([&] { return rec.Count("connectToMetrics", TaskState::Error) >= 2; }));
    ASSERT_TRUE(exitRequest.send(Unit{}));  // a value stops it as closing would
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    Unit u;
    EXPECT_EQ(done.try_receive(u), RecvStatus::Ok);
    // The last state recorded for the connection task is Exited.
    EXPECT_EQ(rec.Of("connectToMetrics").back(), TaskState::Exited);
}

}  // namespace
}  // namespace ks::delivery
