/*
 * Exercises AggregatorSink, which takes binbuf-encoded observation datagrams from a Unix stream
 * socket and from UDP (where text lines are also accepted), hands the decoded observations to a
 * ServiceSink, and counts what it saw in GetStats. Each test starts a sink through Fixture, writes
 * raw bytes with the small socket helpers, and checks the result two ways: in the observations a
 * RecordingSink collected, and in the counters. Delivery does not happen inside the test's write,
 * so tests poll with waitFor or a deadline loop rather than checking right after sending. The
 * counters checked are StreamDatagrams, Malformed, RefusedConnections, RefusedPeers, UdpPackets
 * and Observations.
 */
#include "local_service/aggregator_sink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "store_test_util.h"

namespace ks::local_service {
namespace {

using testing::TempDir;

// Records what the sink hands over.
class RecordingSink : public ServiceSink {
public:
    // Appends under mu_ because the aggregator may call this while the test thread reads through
    // obs() or waitFor.
    void AddObservations(std::span<const Observation> obs) override {
        std::lock_guard lk(mu_);
        obs_.insert(obs_.end(), obs.begin(), obs.end());
        ++calls_;
    }
    // Other record kinds are dropped; these tests only look at observations.
    void AddDigests(std::span<const DigestInfo>) override {}
    void AddSample(StoredSample) override {}
    void AddCheckin(CheckinRecord) override {}
    void AddFeature(FeatureRecord) override {}
    void AddEvent(EventRecord) override {}
    void AddConfigReport(uint64_t, std::string, std::string) override {}
    void AddProfile(uint64_t, std::string, std::string, std::string) override {}

    // Returns a copy taken under the lock, so the caller can compare it while more observations
    // keep arriving.
    std::vector<Observation> obs() {
        std::lock_guard lk(mu_);
        return obs_;
    }
    // Waits until at least n observations arrived (or a second passed).
    std::vector<Observation> waitFor(size_t n) {
        // Polls every 5 ms for up to two seconds. On timeout it returns whatever has arrived, so
        // the caller's EXPECT_EQ shows the shortfall instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lk(mu_);
                if (obs_.size() >= n) return obs_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return obs();
    }

private:
    std::mutex mu_;
    std::vector<Observation> obs_;
    size_t calls_ = 0;
};

// Builds n Count observations with distinct names and values. For example, i = 2 gives name
// "host.queries.q.1000000000000002.tput", value 2.5 and timestamp ts. Host defaults to 7 so a
// second batch can use a different host.
std::vector<Observation> someObs(size_t n, Ts ts, uint64_t host = 7) {
    std::vector<Observation> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back({host, "host.queries.q." + std::to_string(1000000000000000 + i) + ".tput", double(i) + 0.5,
                       specimen_type::Count, ts, 0});
    }
    return out;
}

// One datagram per call, as the agent's stream client writes them.
std::vector<uint8_t> encode(std::span<const Observation> obs) {
    // Encodes into a buffer of the stream buffer size, then trims it to the bytes written. The
    // EXPECT checks that every observation fit into this one datagram.
    std::vector<uint8_t> buf(kStreamBufferSize);
    const BinbufResult r = EncodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(r.observations, obs.size());
    buf.resize(r.bytes);
    return buf;
}

// Returns -1 when connect fails, so tests can assert that a socket is refused or gone. The path is
// cut to fit sun_path with room left for its terminating NUL.
int dialUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because write may take fewer bytes than asked. A failed ASSERT_GT returns only from this
// helper, and the test goes on.
void writeAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        ASSERT_GT(n, 0);
        data = data.subspan(static_cast<size_t>(n));
    }
}

// Whether the peer closed the connection (read sees end or reset within a second).
bool peerClosed(int fd) {
    // The one-second receive timeout makes a still-open peer fail the read with a timeout error,
    // which counts as not closed. A reset counts as closed as well as end of file, because a close
    // with unread data may reset.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends one datagram to loopback. The result of sendto is ignored, so a lost packet only shows up
// in the later waits and counters.
void sendUdp(uint16_t port, std::string_view data) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// Gives a view of the bytes without copying them, so the vector must outlive every use of the
// view.
std::string_view asText(const std::vector<uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct Fixture {
    // dir and sink are declared before agg, so agg is destroyed first and never outlives the sink
    // it writes to.
    TempDir dir;
    RecordingSink sink;
    std::string path = dir.path() + "/aggr/ks-aggregator.sock";
    std::unique_ptr<AggregatorSink> agg;

    // Options come in by value so a test can set limits such as MaxConnections. The socket path
    // and UDP address are always overwritten, and port 0 lets the system pick a free UDP port.
    explicit Fixture(AggregatorSinkOptions o = {}) {
        o.SocketPath = path;
        o.UdpAddress = "127.0.0.1:0";
        agg = std::make_unique<AggregatorSink>(sink, o);
        const Error e = agg->Start();
        EXPECT_FALSE(e) << e.text();
    }
};

// Two datagrams are sent back to back in one byte stream, and the split point moves across the
// header and the entries. Framing must not depend on where a read() ends.
TEST(AggregatorSink, StreamDatagramsBackToBackAndSplitAcrossWrites) {
    Fixture f;
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const auto a = someObs(3, 100);
    const auto b = someObs(5, 101, 0);
    std::vector<uint8_t> stream = encode(a);
    const auto second = encode(b);
    stream.insert(stream.end(), second.begin(), second.end());
    std::vector<Observation> want = a;
    want.insert(want.end(), b.begin(), b.end());

    // Whole, then cut at the header's edges, inside an entry and one byte short.
    const size_t cuts[] = {
        0, 1, kBinHeaderSize - 1, kBinHeaderSize, kBinHeaderSize + 5, stream.size() / 2, stream.size() - 1};
    std::vector<Observation> all;
    // Each cut uses a new connection. The 20 ms pause makes it likely that the sink reads the
    // prefix on its own before the rest arrives. The sink never clears, so all keeps growing.
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const int fd = dialUnix(f.path);
        ASSERT_GE(fd, 0);
        const std::span<const uint8_t> s(stream);
        writeAll(fd, s.subspan(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeAll(fd, s.subspan(cut));
        all.insert(all.end(), want.begin(), want.end());
        EXPECT_EQ(f.sink.waitFor(all.size()), all);
        ::close(fd);
    }
    const auto st2 = f.agg->GetStats();
    // Each connection carries two datagrams, so the seven cuts give 14.
    EXPECT_EQ(st2.StreamDatagrams, 2 * std::size(cuts));
    EXPECT_EQ(st2.Malformed, 0u);

    // Stop has to unlink the socket file; after that, dialing must fail.
    f.agg->Stop();
    EXPECT_NE(::stat(f.path.c_str(), &st), 0) << "the socket file is removed on stop";
    EXPECT_LT(dialUnix(f.path), 0);
}

TEST(AggregatorSink, MalformedStreamClosesThatConnectionOnly) {
    Fixture f;
    const auto good = encode(someObs(2, 100));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"length below the header",
         [] {
             // Twenty zero bytes with only one header byte set; the case name says which field it
             // breaks.
             std::vector<uint8_t> b(20, 0);
             b[1] = 3;
             return b;
         }()},
        {"count past the end",
         [&] {
             // Copies of the good datagram with one byte patched, so only the named field is
             // wrong.
             auto b = good;
             b[3] = 9;
             return b;
         }()},
        {"length past the entries",
         [&] {
             auto b = good;
             b.insert(b.end(), {1, 2, 3});
             // Three extra bytes are appended and the patched length grows by three, so the
             // declared length covers bytes that hold no entries.
             b[1] = static_cast<uint8_t>(b[1] + 3);
             return b;
         }()},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = dialUnix(f.path);
        ASSERT_GE(fd, 0);
        // A good datagram first: it is delivered; the bad one closes the connection.
        writeAll(fd, good);
        writeAll(fd, c.bytes);
        EXPECT_TRUE(peerClosed(fd));
        ::close(fd);
        // Only the good datagram's two observations count. A bad datagram delivers nothing, even
        // when it starts as a copy of a good one.
        delivered += 2;
        EXPECT_EQ(f.sink.waitFor(delivered).size(), delivered);
    }
    // Each case adds exactly one Malformed.
    EXPECT_EQ(f.agg->GetStats().Malformed, std::size(cases));
    // The listener goes on.
    const int fd = dialUnix(f.path);
    ASSERT_GE(fd, 0);
    writeAll(fd, good);
    EXPECT_EQ(f.sink.waitFor(delivered + 2).size(), delivered + 2);
    ::close(fd);
}

// A datagram cut off by the peer's close counts as malformed, and none of its entries are
// delivered.
TEST(AggregatorSink, PeerClosingMidDatagram) {
    Fixture f;
    const auto good = encode(someObs(4, 100));
    const int fd = dialUnix(f.path);
    ASSERT_GE(fd, 0);
    writeAll(fd, std::span<const uint8_t>(good).subspan(0, good.size() - 3));
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Malformed is counted some time after the close, hence the deadline loop.
    while (f.agg->GetStats().Malformed == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(f.agg->GetStats().Malformed, 1u);
    EXPECT_TRUE(f.sink.obs().empty());
}

TEST(AggregatorSink, ConnectionCap) {
    AggregatorSinkOptions o;
    o.MaxConnections = 2;
    Fixture f(o);
    const int a = dialUnix(f.path), b = dialUnix(f.path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const auto good = encode(someObs(1, 100));
    // Both connections write first, so the sink has certainly taken both before the third
    // connection dials.
    writeAll(a, good);
    writeAll(b, good);
    EXPECT_EQ(f.sink.waitFor(2).size(), 2u);
    const int c = dialUnix(f.path);
    ASSERT_GE(c, 0);  // accepted by the kernel, then closed by the sink
    EXPECT_TRUE(peerClosed(c));
    EXPECT_EQ(f.agg->GetStats().RefusedConnections, 1u);
    ::close(a);
    ::close(b);
    ::close(c);
}

// Points from another local user would be shown as the agent's: the socket's mode keeps
// such a user out, and a peer that gets past the mode is still closed unread.
TEST(AggregatorSink, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Fixture f;
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto good = encode(someObs(2, 100));
    // Connects as user nobody and writes one datagram; the exit code says how far it got:
    // 1 = connect refused, 0 = written and then closed by the sink, 2 = still open.
    auto asNobody = [&] {
        // Drops to gid and then uid 65534 in a child; the group goes first because setgid fails
        // once the uid is dropped. _exit keeps the child from running the parent's gtest teardown.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const int fd = dialUnix(f.path);
            if (fd < 0) ::_exit(1);
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A short or
            // failed send is taken to mean closed, exit 0.
            if (::send(fd, good.data(), good.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(good.size())) ::_exit(0);
            ::_exit(peerClosed(fd) ? 0 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 means the child did not exit normally, for example it was killed by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ::chmod(f.dir.path().c_str(), 0755);
    ::chmod((f.dir.path() + "/aggr").c_str(), 0755);
    EXPECT_EQ(asNobody(), 1) << "the socket file's mode lets another user in";
    ::chmod(f.path.c_str(), 0666);
    EXPECT_EQ(asNobody(), 0) << "a peer of another user was not closed";
    EXPECT_EQ(f.agg->GetStats().RefusedPeers, 1u);
    // The service's own user still gets through.
    const int fd = dialUnix(f.path);
    ASSERT_GE(fd, 0);
    writeAll(fd, good);
    EXPECT_EQ(f.sink.waitFor(2).size(), 2u);
    ::close(fd);
    // Observations counts only the two points from the service's own user, not the two that nobody
    // sent.
    EXPECT_EQ(f.agg->GetStats().Observations, 2u) << "the other user's points were taken";
}

TEST(AggregatorSink, UdpBinaryAndText) {
    Fixture f;
    ASSERT_NE(f.agg->UdpPort(), 0);
    const auto a = someObs(3, 100);
    // The same binary encoding is accepted over UDP, sent as a single packet.
    sendUdp(f.agg->UdpPort(), asText(encode(a)));
    EXPECT_EQ(f.sink.waitFor(3), a);

    // Text lines, one of them bad; the good ones are kept and stamped on arrival.
    std::string text;
    // Timestamps are 0 in the input because text lines are stamped on arrival. The first line ends
    // in CRLF and is followed by a bad line and an empty line.
    const std::vector<Observation> lines = {{42, "a.b", 1.5, 'c', 0, 0}, {0, "x.y", 2500, 't', 0, 0}};
    for (const Observation& o : lines) {
        EncodeObservationText(o, text);
        text += "\r\n";
        if (&o == &lines[0]) text += "not a line\n\n";
    }
    // Taken before sending, so a stamp must fall within [before, before + 2] even if the second
    // ticks over.
    const auto before = static_cast<Ts>(::time(nullptr));
    sendUdp(f.agg->UdpPort(), text);
    auto got = f.sink.waitFor(5);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 2; ++i) {
        // Offset 3 skips the three observations from the binary packet.
        Observation o = got[3 + i];
        EXPECT_GE(o.Timestamp, before);
        EXPECT_LE(o.Timestamp, before + 2);
        o.Timestamp = 0;
        EXPECT_EQ(o, lines[i]);
    }
    // One Malformed: "not a line" counts, and the empty line is skipped without counting.
    EXPECT_EQ(f.agg->GetStats().Malformed, 1u);

    // A binary datagram whose length field matches but whose entries do not.
    auto bad = encode(someObs(2, 100));
    bad[3] = 3;
    sendUdp(f.agg->UdpPort(), asText(bad));
    // And one byte of garbage.
    sendUdp(f.agg->UdpPort(), std::string_view("\x01", 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (f.agg->GetStats().Malformed < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(f.agg->GetStats().Malformed, 3u);
    EXPECT_EQ(f.sink.obs().size(), 5u);
    // Four packets in all: the binary one, the text one, the bad binary one and the one-byte one.
    EXPECT_EQ(f.agg->GetStats().UdpPackets, 4u);
}

TEST(AggregatorSink, SocketFileCases) {
    TempDir dir;
    RecordingSink sink;
    const std::string path = dir.path() + "/s.sock";
    AggregatorSinkOptions o;
    o.SocketPath = path;
    o.UdpAddress = "";
    {
        // A stale socket file (no one listening) is replaced.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
        AggregatorSink s(sink, o);
        // Start returns an Error, so false means it started.
        EXPECT_FALSE(s.Start());
        // A second service on the same live socket is refused, and leaves it alone.
        AggregatorSink other(sink, o);
        // Fails because the socket now has a live listener. Its Stop must not unlink that socket,
        // which dialing then shows.
        EXPECT_TRUE(other.Start());
        other.Stop();
        EXPECT_GE(dialUnix(path), 0);
    }
    {
        // A file that is no socket is never removed.
        std::ofstream(path) << "keep me";
        // A regular file at the path makes Start fail, and the file's content must be left as it
        // was.
        AggregatorSink s(sink, o);
        EXPECT_TRUE(s.Start());
        std::ifstream in(path);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "keep me");
        ::unlink(path.c_str());
    }
    // A missing port, a bracketed address without a colon, a host under the reserved .invalid
    // domain that never resolves, and a non-numeric port each make Start fail.
    for (const char* bad : {"127.0.0.1", "[::1]8034", "no-such-host.invalid:1", "127.0.0.1:notaport"}) {
        AggregatorSinkOptions u;
        u.SocketPath = "";
        u.UdpAddress = bad;
        AggregatorSink s(sink, u);
        EXPECT_TRUE(s.Start()) << bad;
    }
    AggregatorSinkOptions v6;
    v6.SocketPath = "";
    // A bracketed IPv6 loopback address with port 0 binds and reports the port it got.
    v6.UdpAddress = "[::1]:0";
    AggregatorSink s6(sink, v6);
    EXPECT_FALSE(s6.Start());
    EXPECT_NE(s6.UdpPort(), 0);
}

}  // namespace
}  // namespace ks::local_service
