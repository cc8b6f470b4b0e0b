#include "delivery/client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ks::aggregator {

namespace {

std::mutex g_dummyMu;  // guards g_dummyBuf
std::string g_dummyBuf;

std::string errnoText(int err) { return std::strerror(err); }

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
    if (!addr.empty() && addr.front() == '[') {
        const size_t close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = std::string(addr.substr(1, close - 1));
        port = std::string(addr.substr(close + 2));
        return true;
    }
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
    port = std::string(addr.substr(colon + 1));
    return true;
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
    if (address == kTestDummyAddress) return std::unique_ptr<Client>(new DummyClient());
    std::string_view net = network;
    if (net == "auto") net = (!address.empty() && address.front() == '/') ? "unix" : "udp";
    if (net == "udp") return UdpClient::Open(address, AF_UNSPEC);
    if (net == "udp4") return UdpClient::Open(address, AF_INET);
    if (net == "udp6") return UdpClient::Open(address, AF_INET6);
    if (net == "unix") return UnixClient::Open(address);
    throw ProgrammingFault("unsupported network type: " + std::string(network));
}

std::string DummyClientContents() {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    return g_dummyBuf;
}

// ---- UDP ----

Result<std::unique_ptr<Client>> UdpClient::Open(std::string_view address, int family) {
    std::string host, port;
    if (!splitHostPort(address, host, port)) {
        return Error(fmt::format("address {}: missing port in address", address));
    }
    // A numeric port must fit 16 bits; the resolver would quietly take it modulo 65536.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        return Error(fmt::format("address {}: invalid port", address));
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        return Error(fmt::format("lookup {}: {}", address, gai_strerror(rc)));
    }
    std::unique_ptr<UdpClient> c(new UdpClient());
    c->fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) {
        const int err = errno;
        freeaddrinfo(res);
        return Error(fmt::format("socket: {}", errnoText(err)));
    }
    std::memcpy(&c->dest_, res->ai_addr, res->ai_addrlen);
    c->destLen_ = res->ai_addrlen;
    freeaddrinfo(res);
    return std::unique_ptr<Client>(std::move(c));
}

UdpClient::~UdpClient() { Close(); }

Error UdpClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return {};
}

WriteResult UdpClient::Write(std::span<const uint8_t> data) {
    if (fd_ < 0) return {0, Error("UdpClient.Write: closed")};
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest_), destLen_);
    if (n < 0) return {0, Error(fmt::format("write udp: {}", errnoText(errno)))};
    return {static_cast<size_t>(n), {}};
}

// ---- local stream socket ----

Result<std::unique_ptr<Client>> UnixClient::Open(std::string_view path) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return Error(fmt::format("unix socket path too long: {}", path));
    }
    return std::unique_ptr<Client>(new UnixClient(std::string(path)));
}

UnixClient::~UnixClient() { Close(); }

void UnixClient::dropLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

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
            if (errno == EINTR) continue;
            const int err = errno;
            dropLocked();
            return {done, Error(fmt::format("write unix {}: {}", path_, errnoText(err)))};
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == 0 && !data.empty()) {
        dropLocked();
        return {0,
                Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", done, data.size()))};
    }
    return {done, {}};
}

// ---- test client ----

DummyClient::DummyClient() {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    g_dummyBuf.clear();
}

WriteResult DummyClient::Write(std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    g_dummyBuf.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (data.empty() || data.back() != '\n') g_dummyBuf.push_back('\n');
    return {data.size(), {}};
}

}  // namespace ks::aggregator
