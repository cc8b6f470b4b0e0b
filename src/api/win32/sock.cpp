/*
 * Implements the socket calls over Winsock, with handles being SOCKET values cast to and from the
 * pointer-sized Handle. Resolving and socket creation start Winsock once before their first call.
 * Sockets are made non-blocking at creation, so Send and Recv turn WSAEWOULDBLOCK into
 * kWouldBlock, and callers wait with WaitReady, which polls for a time derived from the deadline.
 * Error numbers become lower-case texts worded as POSIX systems word them, so messages read alike
 * on both.
 */
#include "api/sock.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <mutex>

namespace ks::api::sock {

namespace {

SOCKET socketOf(Handle h) { return static_cast<SOCKET>(h); }

// Winsock must be started once per process before its first call.
void startWinsock() {
    // call_once runs WSAStartup at most once even when several threads make their first call
    // together.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

void Close(Handle h) {
    if (h != kNone) ::closesocket(socketOf(h));
}

bool WaitReady(Handle h, bool forWrite, Deadline deadline) {
    while (true) {
        // -1 makes WSAPoll wait without limit when there is no deadline.
        int ms = -1;
        if (deadline != kNoDeadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // duration_cast truncates, so 2.6 ms left becomes 2; adding one keeps the poll from
            // ending before the deadline, and the cap keeps a far deadline inside int.
            ms = int(std::min<int64_t>(left.count() + 1, 1 << 30));
        }
        WSAPOLLFD p{};
        p.fd = socketOf(h);
        p.events = forWrite ? POLLWRNORM : POLLRDNORM;
        int r = ::WSAPoll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        // An interrupted poll is retried with the time left recomputed; any other poll failure
        // counts as ready.
        if (::WSAGetLastError() != WSAEINTR) return true;  // let the following call report the error
    }
}

std::string ErrorText(int err) {
    // The words POSIX systems use for the errors a dial meets most, so that messages read
    // alike on both; Windows' own text for the others.
    switch (err) {
        case WSAECONNREFUSED: return "connection refused";
        case WSAECONNRESET: return "connection reset by peer";
        case WSAETIMEDOUT: return "connection timed out";
        case WSAEHOSTUNREACH: return "no route to host";
        case WSAENETUNREACH: return "network is unreachable";
        case WSAECONNABORTED: return "software caused connection abort";
        case WSAEADDRNOTAVAIL: return "cannot assign requested address";
        default: break;
    }
    char buf[512] = "";
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(err), 0, buf,
                               sizeof buf, nullptr);
    // FormatMessageA returns the characters written, 0 when it finds no text; the loop below
    // strips the trailing ".\r\n".
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) return "Windows error " + std::to_string(err);
    // Only a capitalised word is lowered: "The handle..." becomes "the handle...", while a leading
    // acronym such as "WSA..." keeps its case.
    if (s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] + 32);
    return s;
}

std::string ResolveTcp(const std::string& host, const std::string& port, int ipVersion, std::vector<Endpoint>& out) {
    startWinsock();
    addrinfo hints{};
    hints.ai_family = ipVersion == 4 ? AF_INET : ipVersion == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be numeric; no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // An empty host passes null, which resolves the local host.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? "no such host" : ErrorText(rc);
    // The list is freed on every return from here on.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    for (addrinfo* a = res; a; a = a->ai_next) {
        char hbuf[NI_MAXHOST] = "", sbuf[NI_MAXSERV] = "";
        ::getnameinfo(a->ai_addr, socklen_t(a->ai_addrlen), hbuf, sizeof hbuf, sbuf, sizeof sbuf,
                      NI_NUMERICHOST | NI_NUMERICSERV);
        Endpoint e;
        e.family = a->ai_family;
        e.socktype = a->ai_socktype;
        e.protocol = a->ai_protocol;
        // The raw sockaddr bytes are kept so StartConnect can hand them to connect unchanged;
        // results are appended to out, not replacing what it holds.
        e.address.assign(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
        e.host = hbuf;
        e.port = sbuf;
        out.push_back(std::move(e));
    }
    return "";
}

Handle StartConnect(const Endpoint& e, int& err) {
    startWinsock();
    // Not inherited by child processes, as SOCK_CLOEXEC does on POSIX systems.
    SOCKET s =
        ::WSASocketW(e.family, e.socktype, e.protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        err = ::WSAGetLastError();
        return kNone;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
    int r = ::connect(s, reinterpret_cast<const sockaddr*>(e.address.data()), int(e.address.size()));
    if (r == 0) {
        err = 0;
    } else {
        int w = ::WSAGetLastError();
        err = w == WSAEWOULDBLOCK || w == WSAEINPROGRESS ? kInProgress : w;
    }
    // The socket is returned even when connect failed outright, with err holding the failure.
    return static_cast<Handle>(s);
}

int ConnectError(Handle h) {
    int err = 0;
    int len = sizeof err;
    // SO_ERROR yields the finished connect's outcome; should getsockopt itself fail, its own error
    // is returned instead.
    if (::getsockopt(socketOf(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        err = ::WSAGetLastError();
    return err;
}

void SetKeepAlive(Handle h, int seconds) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    // Idle time and probe interval take the same value in milliseconds: 22 seconds gives 22000 for
    // both.
    ka.keepalivetime = ULONG(seconds) * 1000;
    ka.keepaliveinterval = ULONG(seconds) * 1000;
    DWORD returned = 0;
    ::WSAIoctl(socketOf(h), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

long Send(Handle h, const uint8_t* data, size_t n, int& err) {
    // send takes an int length, so a larger buffer is sent in part and the caller's loop sends the
    // rest.
    int r = ::send(socketOf(h), reinterpret_cast<const char*>(data), int(std::min<size_t>(n, 1 << 30)), 0);
    if (r >= 0) return r;
    int w = ::WSAGetLastError();
    if (w == WSAEWOULDBLOCK) return kWouldBlock;
    err = w;
    return kFailed;
}

long Recv(Handle h, uint8_t* data, size_t n, int& err) {
    int r = ::recv(socketOf(h), reinterpret_cast<char*>(data), int(std::min<size_t>(n, 1 << 30)), 0);
    if (r >= 0) return r;
    int w = ::WSAGetLastError();
    if (w == WSAEWOULDBLOCK) return kWouldBlock;
    err = w;
    return kFailed;
}

}  // namespace ks::api::sock
