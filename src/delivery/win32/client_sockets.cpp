// The aggregator clients' sockets on Windows: UDP over Winsock. There is no local
// stream socket to the aggregator here, so a socket path is refused at once and the
// caller moves on to the UDP address.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "delivery/client.h"
#include "platform/win32/win_util.h"

namespace ks::aggregator {

namespace {

std::once_flag g_wsaOnce;
int g_wsaError = 0;

// Winsock is started once for the life of the process and never cleaned up: sockets
// may be in use until the process ends.
int startWinsock() {
    std::call_once(g_wsaOnce, [] {
        WSADATA data{};
        g_wsaError = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return g_wsaError;
}

std::string socketErrorText(int err) { return platform::win32::ErrorText(static_cast<DWORD>(err)); }

}  // namespace

Result<std::unique_ptr<Client>> UdpClient::Open(std::string_view address, IpFamily family) {
    std::string host, port;
    if (Error e = SplitHostPort(address, host, port)) return e;
    if (const int err = startWinsock()) return Error(fmt::format("socket: {}", socketErrorText(err)));
    addrinfo hints{};
    hints.ai_family = family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) return Error(fmt::format("lookup {}: {}", address, socketErrorText(rc)));
    std::unique_ptr<UdpClient> c(new UdpClient());
    const SOCKET s = WSASocketW(res->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        freeaddrinfo(res);
        return Error(fmt::format("socket: {}", socketErrorText(err)));
    }
    c->sock_ = static_cast<std::intptr_t>(s);
    static_assert(sizeof c->dest_ >= sizeof(sockaddr_storage));
    std::memcpy(c->dest_, res->ai_addr, res->ai_addrlen);
    c->destLen_ = static_cast<unsigned>(res->ai_addrlen);
    freeaddrinfo(res);
    return std::unique_ptr<Client>(std::move(c));
}

UdpClient::~UdpClient() { Close(); }

Error UdpClient::Close() {
    if (sock_ != -1) {
        closesocket(static_cast<SOCKET>(sock_));
        sock_ = -1;
    }
    return {};
}

WriteResult UdpClient::Write(std::span<const uint8_t> data) {
    if (sock_ == -1) return {0, Error("UdpClient.Write: closed")};
    // A datagram is far below INT_MAX; a larger one fails at the socket as too long.
    const int len = data.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(data.size());
    const int n = ::sendto(static_cast<SOCKET>(sock_), reinterpret_cast<const char*>(data.data()), len, 0,
                           reinterpret_cast<const sockaddr*>(dest_), static_cast<int>(destLen_));
    if (n == SOCKET_ERROR) return {0, Error(fmt::format("write udp: {}", socketErrorText(WSAGetLastError())))};
    return {static_cast<size_t>(n), {}};
}

Result<std::unique_ptr<Client>> UnixClient::Open(std::string_view) { return Error(kSocketTypeNotSupportedText); }

UnixClient::~UnixClient() = default;
Error UnixClient::Close() { return {}; }
void UnixClient::Reset() {}
void UnixClient::dropLocked() {}
WriteResult UnixClient::Write(std::span<const uint8_t>) { return {0, Error(kSocketTypeNotSupportedText)}; }

}  // namespace ks::aggregator
