// The aggregator clients' sockets on POSIX systems: UDP and Unix domain stream sockets.
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "delivery/client.h"

namespace ks::aggregator {

namespace {
// Takes the error number as an argument so callers can save errno before later calls, such as
// freeaddrinfo, overwrite it.
std::string errnoText(int err) { return std::strerror(err); }
}  // namespace

// ---- UDP ----

Result<std::unique_ptr<Client>> UdpClient::Open(std::string_view address, IpFamily family) {
    std::string host, port;
    if (Error e = SplitHostPort(address, host, port)) return e;
    addrinfo hints{};
    hints.ai_family = family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // An empty host passes a null node to getaddrinfo, which without AI_PASSIVE resolves to the
    // loopback address. Only the first result is used, for both the socket family and the
    // destination.
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        return Error(fmt::format("lookup {}: {}", address, gai_strerror(rc)));
    }
    std::unique_ptr<UdpClient> c(new UdpClient());
    c->sock_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->sock_ < 0) {
        const int err = errno;
        freeaddrinfo(res);
        return Error(fmt::format("socket: {}", errnoText(err)));
    }
    // dest_ must hold any address getaddrinfo can return. The socket is never connected, so every
    // sendto in Write names this stored destination.
    static_assert(sizeof c->dest_ >= sizeof(sockaddr_storage));
    std::memcpy(c->dest_, res->ai_addr, res->ai_addrlen);
    c->destLen_ = static_cast<unsigned>(res->ai_addrlen);
    freeaddrinfo(res);
    return std::unique_ptr<Client>(std::move(c));
}

UdpClient::~UdpClient() { Close(); }

// Idempotent: sock_ becomes -1, so a second Close does nothing and a later Write reports "closed".
Error UdpClient::Close() {
    if (sock_ >= 0) {
        ::close(static_cast<int>(sock_));
        sock_ = -1;
    }
    return {};
}

WriteResult UdpClient::Write(std::span<const uint8_t> data) {
    if (sock_ < 0) return {0, Error("UdpClient.Write: closed")};
    // A datagram goes out whole or not at all, so n is either the full size or an error;
    // MSG_NOSIGNAL turns a would-be signal into an error return.
    const ssize_t n = ::sendto(static_cast<int>(sock_), data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(dest_), static_cast<socklen_t>(destLen_));
    if (n < 0) return {0, Error(fmt::format("write udp: {}", errnoText(errno)))};
    return {static_cast<size_t>(n), {}};
}

// ---- local stream socket ----

Result<std::unique_ptr<Client>> UnixClient::Open(std::string_view path) {
    // A path of exactly sizeof(sun_path) bytes is refused as well, so the zeroed sockaddr_un in
    // Write always keeps a terminating zero byte after the copied path.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return Error(fmt::format("unix socket path too long: {}", path));
    }
    // Nothing is dialled here: the first Write connects.
    return std::unique_ptr<Client>(new UnixClient(std::string(path)));
}

UnixClient::~UnixClient() { Close(); }

void UnixClient::dropLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Clearing path_ makes later Writes fail with "closed". Reset, by contrast, keeps the path, so the
// next Write dials again.
Error UnixClient::Close() {
    std::lock_guard<std::mutex> lk(mu_);
    dropLocked();
    path_.clear();
    return {};
}

void UnixClient::Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    dropLocked();
}

WriteResult UnixClient::Write(std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> lk(mu_);
    // A dropped or never-made connection is redialled on each Write. An empty write therefore only
    // connects and returns {0, no error}, which is how a probe tests the socket.
    if (fd_ < 0) {
        if (path_.empty()) return {0, Error("UnixClient.Write: closed")};
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {0, Error("UnixClient.Write: cannot connect")};
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path_.data(), path_.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return {0, Error("UnixClient.Write: cannot connect")};
        }
        fd_ = fd;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            // A write cut short by a signal is retried. Any other error drops the connection so
            // the next Write redials, and it reports the bytes already sent.
            if (errno == EINTR) continue;
            const int err = errno;
            dropLocked();
            return {done, Error(fmt::format("write unix {}: {}", path_, errnoText(err)))};
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // A send that takes nothing from non-empty data is treated as a dead connection and dropped.
    if (done == 0 && !data.empty()) {
        dropLocked();
        return {0,
                Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", done, data.size()))};
    }
    return {done, {}};
}

}  // namespace ks::aggregator
