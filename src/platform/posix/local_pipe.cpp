// Local pipes on POSIX systems: Unix domain stream sockets named by their path.
//
// Every socket is non-blocking; an operation that would block waits in poll() on the
// socket and on a wake pipe of its own, which Close writes to, so that a Read, Write
// or Accept waiting in another thread returns at once. The socket descriptor itself is
// closed only by the destructor, so no waiting thread can ever see its number reused.
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace ks::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
    char buf[256];
    // The GNU form returns the text; the POSIX form fills buf. Handle both.
    auto r = strerror_r(err, buf, sizeof buf);
    if constexpr (std::is_same_v<decltype(r), char*>) {
        return std::string(r);
    } else {
        return std::string(r == 0 ? buf : "unknown error");
    }
}

Error invalidAddress(const std::string& name) { return Error(fmt::format("Invalid pipe address '{}'.", name)); }
Error dialTimedOut(const std::string& name) {
    return Error(fmt::format("Timed out waiting for pipe '{}' to come available", name));
}
Error ioTimedOut(const std::string& name) { return Error(fmt::format("Pipe IO timed out waiting for '{}'", name)); }

bool setNonBlockCloexec(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    const int fdfl = fcntl(fd, F_GETFD);
    return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) >= 0;
}

int newSocket() {
#ifdef SOCK_NONBLOCK
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && !setNonBlockCloexec(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

void noSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Fills `sa` for `name`; false when the name cannot be a socket path.
bool makeAddr(const std::string& name, sockaddr_un& sa, socklen_t& len) {
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // Room for the terminating NUL; an embedded NUL would name another path.
    if (name.empty() || name.size() >= sizeof sa.sun_path || name.find('\0') != std::string::npos) return false;
    std::memcpy(sa.sun_path, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return true;
}

// The user id of the peer of a connected socket.
bool peerUid(int fd, uid_t& uid) {
#if defined(SO_PEERCRED)
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
#else
    gid_t gid = 0;
    return getpeereid(fd, &uid, &gid) == 0;
#endif
}

// Refuses a peer running as another user; root may read our memory anyway, so a root
// peer learns nothing it could not have taken.
Error checkPeer(int fd, const std::string& name) {
    uid_t uid = 0;
    if (!peerUid(fd, uid)) {
        return Error(fmt::format("pipe '{}': cannot read the peer's credentials: {}", name, errnoText(errno)));
    }
    const uid_t self = geteuid();
    if (uid != self && uid != 0) {
        return Error(fmt::format("pipe '{}': refusing peer of user {} (this agent runs as user {})", name, uid, self));
    }
    return {};
}

// A wake pipe: Close writes one byte; waiters poll its read end.
struct Waker {
    int rd = -1;
    int wr = -1;
    Waker() {
        int p[2];
        if (pipe(p) == 0) {
            rd = p[0];
            wr = p[1];
            setNonBlockCloexec(rd);
            setNonBlockCloexec(wr);
        }
    }
    ~Waker() {
        if (rd >= 0) ::close(rd);
        if (wr >= 0) ::close(wr);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool ok() const { return rd >= 0; }
    void wake() const {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wr, &b, 1);
    }
};

enum class WaitResult { Ready, Closed, TimedOut, Failed };

// Waits until `fd` shows `events`, the waker fires or the deadline (zero: none) passes.
WaitResult waitFor(int fd, short events, const Waker& waker, Clock::time_point deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline != Clock::time_point{}) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return WaitResult::TimedOut;
            // Round up so that we never wake just before the deadline and spin.
            timeoutMs = static_cast<int>(
                std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24LL * 3600 * 1000));
        }
        pollfd fds[2] = {{fd, events, 0}, {waker.rd, POLLIN, 0}};
        const int n = poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (fds[1].revents != 0) return WaitResult::Closed;
        if (fds[0].revents != 0) return WaitResult::Ready;
    }
}

int64_t toRep(PipeDeadline t) { return t.time_since_epoch().count(); }
PipeDeadline fromRep(int64_t r) { return PipeDeadline(PipeDeadline::duration(r)); }

}  // namespace

// ---- connection ----

struct PipeConn::Impl {
    int fd = -1;
    std::string name;
    Waker waker;
    std::atomic<bool> closed{false};
    std::atomic<int64_t> readDeadline{0};
    std::atomic<int64_t> writeDeadline{0};

    Impl(int f, std::string n) : fd(f), name(std::move(n)) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::~PipeConn() = default;

Result<size_t> PipeConn::Read(char* buf, size_t n) {
    Impl& c = *impl_;
    if (c.closed.load(std::memory_order_acquire)) return Error(kPipeClosedText);
    if (n == 0) return size_t{0};
    const PipeDeadline deadline = fromRep(c.readDeadline.load(std::memory_order_relaxed));
    for (;;) {
        const ssize_t got = ::recv(c.fd, buf, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return Error::Eof();
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ECONNRESET || err == EPIPE) return Error::Eof();
        if (err != EAGAIN && err != EWOULDBLOCK) return Error(fmt::format("read {}: {}", c.name, errnoText(err)));
        switch (waitFor(c.fd, POLLIN, c.waker, deadline)) {
            case WaitResult::Ready: break;
            case WaitResult::Closed: return Error(kPipeClosedText);
            case WaitResult::TimedOut: return ioTimedOut(c.name);
            case WaitResult::Failed: return Error(fmt::format("read {}: {}", c.name, errnoText(errno)));
        }
    }
}

Error PipeConn::Write(std::string_view data, size_t* written) {
    Impl& c = *impl_;
    size_t done = 0;
    auto finish = [&](Error e) {
        if (written) *written = done;
        return e;
    };
    if (c.closed.load(std::memory_order_acquire)) return finish(Error(kPipeClosedText));
    const PipeDeadline deadline = fromRep(c.writeDeadline.load(std::memory_order_relaxed));
    while (done < data.size()) {
        const ssize_t put = ::send(c.fd, data.data() + done, data.size() - done, kSendFlags);
        if (put >= 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EPIPE || err == ECONNRESET) return finish(Error::Eof());
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return finish(Error(fmt::format("write {}: {}", c.name, errnoText(err))));
        }
        switch (waitFor(c.fd, POLLOUT, c.waker, deadline)) {
            case WaitResult::Ready: break;
            case WaitResult::Closed: return finish(Error(kPipeClosedText));
            case WaitResult::TimedOut: return finish(ioTimedOut(c.name));
            case WaitResult::Failed: return finish(Error(fmt::format("write {}: {}", c.name, errnoText(errno))));
        }
    }
    return finish({});
}

Error PipeConn::Close() {
    Impl& c = *impl_;
    if (c.closed.exchange(true, std::memory_order_acq_rel)) return {};
    c.waker.wake();
    // The peer sees the end of the stream now, not when the last owner lets go.
    if (::shutdown(c.fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        return Error(fmt::format("close {}: {}", c.name, errnoText(errno)));
    }
    return {};
}

PipeAddr PipeConn::LocalAddr() const { return PipeAddr{impl_->name}; }
PipeAddr PipeConn::RemoteAddr() const { return PipeAddr{impl_->name}; }

void PipeConn::SetDeadline(PipeDeadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
}
void PipeConn::SetReadDeadline(PipeDeadline t) { impl_->readDeadline.store(toRep(t), std::memory_order_relaxed); }
void PipeConn::SetWriteDeadline(PipeDeadline t) { impl_->writeDeadline.store(toRep(t), std::memory_order_relaxed); }

namespace {

std::unique_ptr<PipeConn> makeConn(int fd, const std::string& name) {
    noSigpipe(fd);
    auto impl = std::make_unique<PipeConn::Impl>(fd, name);
    if (!impl->waker.ok()) return nullptr;
    return std::make_unique<PipeConn>(std::move(impl));
}

}  // namespace

// ---- listener ----

struct PipeListener::Impl {
    int fd = -1;
    std::string name;
    Waker waker;
    std::mutex mu;  // serialises accepts with each other and with Close
    std::atomic<bool> closed{false};

    Impl(int f, std::string n) : fd(f), name(std::move(n)) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::~PipeListener() { Close(); }

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
    Impl& l = *impl_;
    std::lock_guard<std::mutex> lk(l.mu);
    for (;;) {
        if (l.closed.load(std::memory_order_acquire)) return Error(kPipeClosedText);
        const int fd = ::accept(l.fd, nullptr, nullptr);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return Error(fmt::format("accept {}: {}", l.name, errnoText(err)));
            switch (waitFor(l.fd, POLLIN, l.waker, {})) {
                case WaitResult::Ready: continue;
                case WaitResult::Closed: return Error(kPipeClosedText);
                case WaitResult::TimedOut: continue;
                case WaitResult::Failed: return Error(fmt::format("accept {}: {}", l.name, errnoText(errno)));
            }
            continue;
        }
        if (!setNonBlockCloexec(fd)) {
            const int err = errno;
            ::close(fd);
            return Error(fmt::format("accept {}: {}", l.name, errnoText(err)));
        }
        // A peer that connected and already left without sending anything is skipped,
        // so that the caller only ever serves live peers.
        pollfd p{fd, POLLIN, 0};
        int pending = 0;
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) {
            ::close(fd);
            continue;
        }
        if (Error e = checkPeer(fd, l.name)) {
            ::close(fd);
            return e;
        }
        auto conn = makeConn(fd, l.name);
        if (!conn) return Error(fmt::format("accept {}: {}", l.name, errnoText(errno)));
        return conn;
    }
}

Error PipeListener::Close() {
    Impl& l = *impl_;
    if (l.closed.exchange(true, std::memory_order_acq_rel)) return {};
    l.waker.wake();
    // Wait for a pending accept to leave before the file goes.
    std::lock_guard<std::mutex> lk(l.mu);
    if (::unlink(l.name.c_str()) != 0 && errno != ENOENT) {
        return Error(fmt::format("close {}: {}", l.name, errnoText(errno)));
    }
    return {};
}

PipeAddr PipeListener::Addr() const { return PipeAddr{impl_->name}; }

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
    sockaddr_un sa{};
    socklen_t len = 0;
    if (!makeAddr(name, sa, len)) return invalidAddress(name);
    const int fd = newSocket();
    if (fd < 0) return Error(fmt::format("listen {}: {}", name, errnoText(errno)));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return invalidAddress(name);
        return Error(fmt::format("listen {}: {}", name, errnoText(err)));
    }
    // Only our own user may connect; the peer check at accept is the second lock.
    ::chmod(name.c_str(), 0700);
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return Error(fmt::format("listen {}: {}", name, errnoText(err)));
    }
    auto impl = std::make_unique<PipeListener::Impl>(fd, name);
    if (!impl->waker.ok()) {
        ::unlink(name.c_str());
        return Error(fmt::format("listen {}: {}", name, errnoText(errno)));
    }
    return std::make_unique<PipeListener>(std::move(impl));
}

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& name, std::chrono::nanoseconds timeout) {
    sockaddr_un sa{};
    socklen_t len = 0;
    if (!makeAddr(name, sa, len)) return invalidAddress(name);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int fd = newSocket();
        if (fd < 0) return Error(fmt::format("dial {}: {}", name, errnoText(errno)));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
            if (Error e = checkPeer(fd, name)) {
                ::close(fd);
                return e;
            }
            auto conn = makeConn(fd, name);
            if (!conn) return Error(fmt::format("dial {}: {}", name, errnoText(errno)));
            return conn;
        }
        const int err = errno;
        ::close(fd);
        if (err == ENOTDIR || err == ENAMETOOLONG) return invalidAddress(name);
        // Nobody listens yet (no file, a stale file) or every slot is taken: wait a
        // little, as the other side may be starting.
        if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) {
            return Error(fmt::format("dial {}: {}", name, errnoText(err)));
        }
        // At most every tenth of a second, and once more at the deadline.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return dialTimedOut(name);
}

std::string PipeNameForSocketPath(const std::string& socketPath, const std::string&) { return socketPath; }

std::string_view SocketPathSeparators() { return "/"; }

}  // namespace ks::platform
