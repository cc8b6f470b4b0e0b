/*
 * Takes in aggregator observations for the service. Start binds an optional Unix stream socket and
 * an optional UDP socket and gives each its own thread; both threads poll an eventfd that Stop
 * writes to end them. The stream thread accepts peers, keeps a bounded buffer per connection and
 * cuts it into length-prefixed binary datagrams. The UDP thread reads each packet as either one
 * binary datagram or text lines. Both collect observations into a batch and pass it to the shared
 * ServiceSink when it reaches BatchSize or when nothing more is queued.
 */
#include "local_service/aggregator_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "delivery/telemetry.h"
#include "local_service/warn_limiter.h"
#include "log/log.h"

namespace ks::local_service {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Big-endian: bytes 0x01 0x02 give 258. A datagram's length is read this way, so it is never above
// 65535.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Whole seconds since the Unix epoch; all text lines of one UDP packet get the same value.
Ts nowTs() {
    return static_cast<Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    // "[::1]:8034" gives host "::1" and port "8034". Otherwise the last colon splits, so ":8034"
    // gives an empty host, and "localhost" fails because it has no colon. An empty port fails in
    // both forms.
    if (!addr.empty() && addr.front() == '[') {
        const size_t close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        const size_t colon = addr.rfind(':');
        if (colon == std::string::npos) return false;
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    return !port.empty();
}

// Whether the peer of an accepted connection runs as this process's user or as root
// (who could write anything anyway); `uid` is the peer's user, or -1 when unknown.
bool peerAllowed(int fd, uid_t& uid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // If the credentials cannot be read, the peer is refused and uid is set to -1 for the log.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        uid = static_cast<uid_t>(-1);
        return false;
    }
    uid = cred.uid;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// Whether something accepts connections on the socket file.
bool socketAlive(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // connect succeeds only while some process listens on the file; a file left by an ended
    // process refuses. Start has checked the path length before this runs.
    const bool alive = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return alive;
}

}  // namespace

// Shared by both loop threads and GetStats, hence atomics; each WarnLimiter rate-limits one kind
// of warning.
struct AggregatorSink::Counters {
    std::atomic<uint64_t> observations{0}, streamDatagrams{0}, udpPackets{0}, malformed{0}, refused{0}, connections{0},
        refusedPeers{0};
    WarnLimiter malformedLog, refusedLog, errorLog, peerLog;
};

// A datagram's length field caps it at 65535 bytes. With at least 64 KiB of buffer, a partly read
// datagram always leaves a free byte, so a read never gets a zero-length buffer, whose result of 0
// would look like a closed peer.
AggregatorSink::AggregatorSink(ServiceSink& sink, AggregatorSinkOptions opt)
    : sink_(sink), opt_(std::move(opt)), counters_(std::make_unique<Counters>()) {
    // A full datagram must always fit.
    if (opt_.ConnectionBuffer < 0x10000) opt_.ConnectionBuffer = 0x10000;
    if (opt_.BatchSize == 0) opt_.BatchSize = 1;
}

AggregatorSink::~AggregatorSink() { Stop(); }

// Opens the eventfd, then the Unix socket, then the UDP socket; threads start only when all of
// them succeeded. A failure goes through fail, which calls Stop to close what was opened and to
// remove a socket file bound here.
Error AggregatorSink::Start() {
    if (started_) return Error("aggregator sink already started");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Error(fmt::format("eventfd: {}", errnoText(errno)));
    auto fail = [this](Error e) {
        Stop();
        return e;
    };
    if (!opt_.SocketPath.empty()) {
        const std::string& path = opt_.SocketPath;
        sockaddr_un sa{};
        if (path.size() >= sizeof sa.sun_path) return fail(Error(fmt::format("socket path too long: {}", path)));
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::path(path).parent_path();
        // The folder is created only when it is missing, and only then set to 0700; an existing
        // folder keeps its mode.
        if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (ec) return fail(Error(fmt::format("create {}: {}", dir.string(), ec.message())));
            ::chmod(dir.c_str(), 0700);
        }
        struct stat st {};
        // lstat does not follow links, so a symlink here is not a socket and Start fails. A socket
        // with a listener means another instance is running; only a dead one is removed.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return fail(Error(fmt::format("{} exists and is not a socket", path)));
            if (socketAlive(path)) return fail(Error(fmt::format("{} is in use by another process", path)));
            ::unlink(path.c_str());  // stale, from a process that ended without removing it
        }
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd_ < 0) return fail(Error(fmt::format("socket: {}", errnoText(errno))));
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            return fail(Error(fmt::format("listen unix {}: {}", path, errnoText(errno))));
        }
        // Set right after bind, so that Stop, reached by a later failure, removes the file this
        // call created.
        socketBound_ = true;
        // Only the service's user (and root) may write points: the agent runs as the
        // same user (the package's units) or as root.
        ::chmod(path.c_str(), 0600);
        // listen comes after the chmod. Until then a connect to the file is refused, so no peer
        // gets in while the file still has its default mode. The backlog is 64.
        if (::listen(listenFd_, 64) != 0) return fail(Error(fmt::format("listen unix {}: {}", path, errnoText(errno))));
    }
    if (!opt_.UdpAddress.empty()) {
        std::string host, port;
        if (!splitHostPort(opt_.UdpAddress, host, port)) {
            return fail(Error(fmt::format("bad UDP address {:?}: want host:port", opt_.UdpAddress)));
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        // With AI_PASSIVE, an empty host gives the wildcard address, so ":8034" listens on all
        // interfaces. AI_NUMERICSERV makes a service name instead of a number fail.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
            return fail(Error(fmt::format("UDP address {}: {}", opt_.UdpAddress, gai_strerror(rc))));
        }
        // Only the first result is tried. errno is saved before freeaddrinfo, so the message
        // reports the socket or bind failure.
        udpFd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (udpFd_ < 0 || ::bind(udpFd_, res->ai_addr, res->ai_addrlen) != 0) {
            const int err = errno;
            ::freeaddrinfo(res);
            return fail(Error(fmt::format("listen udp {}: {}", opt_.UdpAddress, errnoText(err))));
        }
        ::freeaddrinfo(res);
        // Bursts of a busy agent queue up here rather than in drops.
        const int rcvbuf = 4 << 20;
        ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Reading the bound address back gives the port the kernel chose when the option asked for
        // port 0.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(udpFd_, reinterpret_cast<sockaddr*>(&bound), &len);
        if (bound.ss_family == AF_INET) {
            udpPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        } else if (bound.ss_family == AF_INET6) {
            udpPort_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
        }
    }
    started_ = true;
    if (listenFd_ >= 0) streamThread_ = std::thread([this] { streamLoop(); });
    if (udpFd_ >= 0) udpThread_ = std::thread([this] { udpLoop(); });
    return {};
}

// Writing to the eventfd makes it readable, which ends both loops at their next poll. The threads
// are joined before any descriptor is closed, so neither loop uses a closed one. Each step checks
// its own state, so a second Stop, or a Stop after a failed Start, does nothing more.
void AggregatorSink::Stop() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (streamThread_.joinable()) streamThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    // Only a file this sink bound is removed; a path refused in Start as in use stays.
    if (socketBound_) {
        ::unlink(opt_.SocketPath.c_str());
        socketBound_ = false;
    }
    if (udpFd_ >= 0) {
        ::close(udpFd_);
        udpFd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    started_ = false;
}

// Each counter is loaded separately, so the fields are not one snapshot.
AggregatorSink::Stats AggregatorSink::GetStats() const {
    const Counters& c = *counters_;
    return {c.observations.load(), c.streamDatagrams.load(), c.udpPackets.load(),  c.malformed.load(),
            c.refused.load(),      c.connections.load(),     c.refusedPeers.load()};
}

// Connections, their buffers and the batch belong to this thread; only the sink call and the
// counters are shared.
void AggregatorSink::streamLoop() {
    struct Conn {
        int fd;
        std::vector<uint8_t> buf;  // bytes of an unfinished datagram
        size_t used = 0;
    };
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    std::vector<Observation> batch;
    batch.reserve(opt_.BatchSize);
    Counters& c = *counters_;
    auto flush = [&] {
        if (batch.empty()) return;
        c.observations += batch.size();
        sink_.AddObservations(batch);
        batch.clear();
    };
    // Takes every whole datagram at the front of the connection's buffer. False when
    // the stream holds something that is not a datagram.
    auto drain = [&](Conn& conn) {
        size_t off = 0;
        bool ok = true;
        // Each datagram begins with its 16-bit total length. When that length is more than is
        // buffered, the loop waits for a later read. A length below the header size can never be
        // valid, so the stream is given up.
        while (conn.used - off >= kBinHeaderSize) {
            const uint8_t* p = conn.buf.data() + off;
            const size_t total = getU16(p);
            if (total < kBinHeaderSize) {
                ok = false;
                break;
            }
            if (total > conn.used - off) break;  // the rest comes with a later read
            size_t consumed = 0;
            const size_t before = batch.size();
            // On failure, whatever this datagram added to the batch is removed, so no half-decoded
            // datagram reaches the sink; datagrams decoded earlier from the same read stay.
            if (!DecodeObservationsBinbuf(std::span<const uint8_t>(p, total), batch, consumed)) {
                batch.resize(before);
                ok = false;
                break;
            }
            ++c.streamDatagrams;
            off += consumed;
            if (batch.size() >= opt_.BatchSize) flush();
        }
        if (off != 0) {
            // Moves the unfinished tail to the front, so the next read appends to it; after this,
            // used is less than one datagram's length.
            std::memmove(conn.buf.data(), conn.buf.data() + off, conn.used - off);
            conn.used -= off;
        }
        return ok;
    };
    auto closeConn = [&](size_t i) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    };

    for (;;) {
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const Conn& conn : conns) fds.push_back({conn.fd, POLLIN, 0});
        // Rebuilt on every pass: index 0 is the eventfd, 1 the listening socket, then one entry
        // per connection in the order of conns. A timeout of -1 waits until something is ready.
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            c.errorLog.Warnf("aggregator sink: poll: {}", errnoText(errno));
            break;
        }
        // Any event on the eventfd, readiness or error, ends the loop; the connections still open
        // are closed after it.
        if (fds[0].revents != 0) break;
        // Connections first (their indexes match fds[2..]), from the back so closing
        // one keeps the others' indexes.
        for (size_t i = conns.size(); i-- > 0;) {
            const short rev = fds[i + 2].revents;
            if (rev == 0) continue;
            Conn& conn = conns[i];
            bool closeIt = false;
            // One read per ready connection per pass; poll reports the connection again while more
            // data is queued.
            const ssize_t got = ::read(conn.fd, conn.buf.data() + conn.used, conn.buf.size() - conn.used);
            if (got > 0) {
                conn.used += static_cast<size_t>(got);
                if (!drain(conn)) {
                    ++c.malformed;
                    c.malformedLog.Warnf(
                        "aggregator sink: malformed datagram on the stream socket; closing the connection");
                    closeIt = true;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // A read of 0 means the peer closed; any other error besides EAGAIN and EINTR also
                // closes the connection. Bytes left at a close were an unfinished datagram and
                // count as malformed.
                if (got == 0 && conn.used != 0) {
                    ++c.malformed;
                    c.malformedLog.Warnf(
                        "aggregator sink: a peer closed its connection in the middle of a datagram ({} bytes dropped)",
                        conn.used);
                }
                closeIt = true;
            }
            if (closeIt) closeConn(i);
        }
        // Hands over what this pass decoded, so a partial batch never waits longer than one poll.
        flush();
        if (fds[1].revents & POLLIN) {
            for (;;) {
                // The listening socket is nonblocking, so accepting repeats until accept4 fails on
                // an empty queue.
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // The user check comes before the connection limit, so a peer of another user
                // counts under RefusedPeers even when the limit is also reached.
                if (uid_t uid = 0; !peerAllowed(fd, uid)) {
                    ++c.refusedPeers;  // counted before the peer can see the close
                    ::close(fd);
                    c.peerLog.Warnf("aggregator sink: refused a peer of user {} (the service runs as user {})", uid,
                                    ::geteuid());
                    continue;
                }
                if (conns.size() >= opt_.MaxConnections) {
                    ++c.refused;  // counted before the peer can see the close
                    ::close(fd);
                    c.refusedLog.Warnf("aggregator sink: {} connections open; a new one was refused",
                                       opt_.MaxConnections);
                    continue;
                }
                ++c.connections;
                // Each connection gets ConnectionBuffer bytes up front; with the defaults, 64
                // connections hold 16 MiB.
                conns.push_back({fd, std::vector<uint8_t>(opt_.ConnectionBuffer), 0});
            }
        }
    }
    for (const Conn& conn : conns) ::close(conn.fd);
}

// Each packet is decoded on its own, and the one 64 KiB buffer is reused for every packet.
void AggregatorSink::udpLoop() {
    std::vector<uint8_t> buf(0x10000);
    std::vector<Observation> batch;
    batch.reserve(opt_.BatchSize);
    Counters& c = *counters_;
    auto flush = [&] {
        if (batch.empty()) return;
        c.observations += batch.size();
        sink_.AddObservations(batch);
        batch.clear();
    };
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            c.errorLog.Warnf("aggregator sink: poll: {}", errnoText(errno));
            break;
        }
        if (fds[0].revents != 0) break;
        // Everything that is queued, then hand it over.
        for (;;) {
            // MSG_TRUNC makes recv return the packet's full length even when the packet was cut to
            // fit the buffer, so a longer packet is caught below rather than read short. A
            // negative result means the queue is empty.
            const ssize_t got = ::recv(udpFd_, buf.data(), buf.size(), MSG_TRUNC);
            if (got < 0) break;
            ++c.udpPackets;
            const auto size = static_cast<size_t>(got);
            if (size > buf.size()) {
                ++c.malformed;
                c.malformedLog.Warnf("aggregator sink: UDP datagram of {} bytes is too long; dropped", size);
                continue;
            }
            const std::span<const uint8_t> data(buf.data(), size);
            // A binary datagram starts with its own length; a text one with a host
            // number or a name.
            if (size >= kBinHeaderSize && getU16(data.data()) == size) {
                size_t consumed = 0;
                const size_t before = batch.size();
                if (!DecodeObservationsBinbuf(data, batch, consumed)) {
                    batch.resize(before);
                    ++c.malformed;
                    c.malformedLog.Warnf("aggregator sink: malformed binary UDP datagram of {} bytes; dropped", size);
                }
            } else {
                const std::string_view text(reinterpret_cast<const char*>(data.data()), size);
                const Ts ts = nowTs();
                size_t pos = 0;
                // "a\r\n\nb" gives the lines "a" and "b": the empty line is skipped, and a last
                // line without a newline still counts.
                while (pos < text.size()) {
                    size_t end = text.find('\n', pos);
                    if (end == std::string_view::npos) end = text.size();
                    std::string_view line = text.substr(pos, end - pos);
                    pos = end + 1;
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    if (line.empty()) continue;
                    Observation o;
                    // A bad line is dropped alone; the other lines of the packet are kept.
                    if (!DecodeObservationText(line, o)) {
                        ++c.malformed;
                        c.malformedLog.Warnf("aggregator sink: malformed text line on UDP; dropped: {:?}",
                                             line.substr(0, 80));
                        continue;
                    }
                    o.Timestamp = ts;
                    batch.push_back(std::move(o));
                }
            }
            // Checked once per packet, so one text packet can push a batch past BatchSize before
            // it is handed over.
            if (batch.size() >= opt_.BatchSize) flush();
        }
        flush();
    }
}

}  // namespace ks::local_service
