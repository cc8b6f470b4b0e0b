#include "platform/local_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace ks::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LocalPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ks-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ipc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
    std::string path_;
};

std::string readAll4(PipeConn& c) {
    std::string out;
    char buf[4];
    while (out.size() < 4) {
        auto r = c.Read(buf, sizeof buf - out.size());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return out;
        }
        out.append(buf, *r);
    }
    return out;
}

std::string readAll(PipeConn& c) {
    std::string out;
    char buf[7];  // small, so a read returns part of what was sent
    for (;;) {
        auto r = c.Read(buf, sizeof buf);
        if (!r) {
            EXPECT_TRUE(r.error().is_eof()) << r.error().text();
            return out;
        }
        out.append(buf, *r);
    }
}

TEST_F(LocalPipeTest, BytesFlowBothWaysAndPeerCloseIsEndOfStream) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ((*l)->Addr().String(), path_);
    EXPECT_STREQ(PipeAddr::Network(), "pipe");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string big(200000, 'x');  // larger than the socket buffer: Write must loop
    auto server = std::async(std::launch::async, [&]() -> std::string {
        auto c = (*l)->Accept();
        if (!c) return "accept: " + c.error().text();
        EXPECT_EQ((*c)->LocalAddr().String(), path_);
        EXPECT_EQ((*c)->RemoteAddr().String(), path_);
        std::string got;
        char buf[4096];
        while (got.size() < big.size()) {
            auto r = (*c)->Read(buf, sizeof buf);
            if (!r) return "read: " + r.error().text();
            got.append(buf, *r);
        }
        if (Error e = (*c)->Write("pong")) return "write: " + e.text();
        // The client's close is the end of our stream.
        if (!(*c)->Read(buf, sizeof buf).error().is_eof()) return "no end of stream";
        return got;
    });
    auto d = DialPipe(path_, 1s);
    ASSERT_TRUE(d) << d.error().text();
    size_t written = 0;
    ASSERT_FALSE((*d)->Write(big, &written));
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(readAll4(**d), "pong");
    (*d)->Close();
    EXPECT_EQ(server.get(), big);
    // Our side closed: every operation now fails without touching the socket.
    char b[1];
    EXPECT_EQ((*d)->Read(b, 1).error().text(), kPipeClosedText);
    EXPECT_EQ((*d)->Write("x").text(), kPipeClosedText);
    EXPECT_FALSE((*d)->Close());  // idempotent
}

TEST_F(LocalPipeTest, ReadAfterPeerCloseAndWriteToGonePeer) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto d = DialPipe(path_, 1s);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_FALSE((*d)->Write("last words"));
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    (*d)->Close();
    // What was sent before the close is still read, then the end of the stream.
    EXPECT_EQ(readAll(**c), "last words");
    char b[4];
    EXPECT_TRUE((*c)->Read(b, sizeof b).error().is_eof());
    // Writing to a peer that has gone ends the stream instead of raising SIGPIPE
    // (which would end this test process).
    Error e;
    for (int i = 0; i < 100 && !e; ++i) e = (*c)->Write(std::string(4096, 'y'));
    EXPECT_TRUE(e.is_eof()) << e.text();
}

TEST_F(LocalPipeTest, BadNames) {
    const std::string tooLong = dir_ + "/" + std::string(200, 'n');
    const std::string noFolder = dir_ + "/missing/ipc";
    for (const std::string& name : {std::string(), tooLong, noFolder}) {
        auto l = ListenPipe(name);
        ASSERT_FALSE(l) << name;
        EXPECT_EQ(l.error().text(), "Invalid pipe address '" + name + "'.");
        EXPECT_FALSE(IsPipeTimeout(l.error()));
    }
    auto d = DialPipe(tooLong, 100ms);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Invalid pipe address '" + tooLong + "'.");
}

TEST_F(LocalPipeTest, ListenOnATakenNameFails) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto again = ListenPipe(path_);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find(path_), std::string::npos) << again.error().text();
}

TEST_F(LocalPipeTest, DialNobodyTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    auto d = DialPipe(path_, 100ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Timed out waiting for pipe '" + path_ + "' to come available");
    EXPECT_TRUE(IsPipeTimeout(d.error()));
    EXPECT_GE(took, 99ms);  // it waited for the listener rather than failing at once
}

// Waiting for a listener sleeps between attempts up to the very end: the last stretch
// before the deadline was once spent retrying in a tight loop, which a connection
// manager dialling a missing peer every few hundred milliseconds paid all day.
TEST_F(LocalPipeTest, DialNobodyWaitsWithoutSpinning) {
    auto threadCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto cpuStart = threadCpu();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(DialPipe(path_, 3ms));
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto cpu = threadCpu() - cpuStart;
    // Sleeping, the dials use a small fraction of the time they take; a spin uses about
    // a third of it here (and only less when the machine takes the CPU away).
    EXPECT_LT(cpu * 8, wall) << "cpu " << std::chrono::duration<double, std::milli>(cpu).count() << " ms in "
                             << std::chrono::duration<double, std::milli>(wall).count() << " ms";
}

TEST_F(LocalPipeTest, DialWaitsForAListenerThatComesLate) {
    std::unique_ptr<PipeListener> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(150ms);
        auto l = ListenPipe(path_);
        ASSERT_TRUE(l) << l.error().text();
        late = std::move(*l);
    });
    auto d = DialPipe(path_, 5s);
    starter.join();
    ASSERT_TRUE(d) << d.error().text();
}

TEST_F(LocalPipeTest, CloseCancelsAPendingAccept) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto waiting = std::async(std::launch::async, [&]() -> std::string {
        auto c = (*l)->Accept();
        return c ? std::string("accepted") : c.error().text();
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE((*l)->Close());
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kPipeClosedText);
    EXPECT_EQ((*l)->Accept().error().text(), kPipeClosedText);
    EXPECT_FALSE(fs::exists(path_));  // the socket file goes with the listener
}

TEST_F(LocalPipeTest, APeerThatLeftBeforeAcceptIsSkipped) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    {
        auto gone = DialPipe(path_, 1s);
        ASSERT_TRUE(gone) << gone.error().text();
        (*gone)->Close();
    }
    auto stays = DialPipe(path_, 1s);
    ASSERT_TRUE(stays) << stays.error().text();
    ASSERT_FALSE((*stays)->Write("here"));
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    char b[8];
    auto r = (*c)->Read(b, sizeof b);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(b, *r), "here");
}

TEST_F(LocalPipeTest, DeadlinesAndCloseEndWaitingIo) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto d = DialPipe(path_, 1s);
    ASSERT_TRUE(d) << d.error().text();
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    char b[8];

    // A passed read deadline.
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto r = (*c)->Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pipe IO timed out waiting for '" + path_ + "'");
    EXPECT_TRUE(IsPipeTimeout(r.error()));
    // Cleared: a later read sees data again.
    (*c)->SetReadDeadline({});
    ASSERT_FALSE((*d)->Write("ok"));
    r = (*c)->Read(b, sizeof b);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::string(b, *r), "ok");

    // A write deadline while the peer reads nothing: the socket buffer fills up.
    (*d)->SetDeadline(std::chrono::steady_clock::now() + 100ms);
    size_t written = 0;
    Error w = (*d)->Write(std::string(16 << 20, 'z'), &written);
    EXPECT_TRUE(IsPipeTimeout(w)) << w.text();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, size_t{16} << 20);
}

TEST_F(LocalPipeTest, CloseEndsAReadWaitingForData) {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    auto d = DialPipe(path_, 1s);
    ASSERT_TRUE(d) << d.error().text();
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    auto pending = std::async(std::launch::async, [&] {
        char b[8];
        return (*c)->Read(b, sizeof b);
    });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    (*c)->Close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kPipeClosedText);
    // The peer sees the end of the stream at once.
    char b[8];
    EXPECT_TRUE((*d)->Read(b, sizeof b).error().is_eof());
}

// A peer of another user is refused on both sides. Needs root to take another user's
// identity in a child process.
TEST_F(LocalPipeTest, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // the other user listens here too
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);  // let the other user reach the socket
    const uid_t nobody = 65534;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(4);
        char b;
        // Stay until the server drops us.
        _exit(read(fd, &b, 1) <= 0 ? 0 : 6);
    }
    auto c = (*l)->Accept();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("refusing peer of user 65534"), std::string::npos) << c.error().text();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    (*l)->Close();

    // Dialling a listener of another user is refused too.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
        auto ln = ListenPipe(dir_ + "/other");
        if (!ln) _exit(4);
        chmod((dir_ + "/other").c_str(), 0777);
        if (write(ready[1], "r", 1) != 1) _exit(5);
        auto peer = (*ln)->Accept();
        _exit(0);
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    auto d = DialPipe(dir_ + "/other", 1s);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text().find("refusing peer of user 65534"), std::string::npos) << d.error().text();
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

}  // namespace
}  // namespace ks::platform
