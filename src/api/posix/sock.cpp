/*
 * POSIX layer under the dialers, where a Handle is a file descriptor. A connect is done in three
 * steps: StartConnect starts a non-blocking attempt, WaitReady waits for writability, and
 * ConnectError reads the outcome. Send and Recv never block; they return kWouldBlock, and callers
 * pair them with WaitReady. Errors travel as errno values that ErrorText turns into lower-cased
 * texts.
 */
#include "api/sock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ks::api::sock {

namespace {
int fdOf(Handle h) { return static_cast<int>(h); }
}  // namespace

// Negative handles are ignored, so closing an empty handle does nothing.
void Close(Handle h) {
    if (h >= 0) ::close(fdOf(h));
}

// Returns true when ready, and also on a poll error other than EINTR so the next call reports
// errno. Returns false on time-out. After EINTR, the time left is recomputed.
bool WaitReady(Handle h, bool forWrite, Deadline deadline) {
    while (true) {
        int ms = -1;
        if (deadline != kNoDeadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Adds 1 ms because duration_cast truncates: with 1.5 ms left, the count is 1 and poll
            // waits 2 ms instead of waking early. The 1 << 30 cap keeps the value inside an int.
            ms = int(std::min<int64_t>(left.count() + 1, 1 << 30));
        }
        pollfd p{fdOf(h), short(forWrite ? POLLOUT : POLLIN), 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the following call report the error
    }
}

// Lower-cases the first letter unless the second is upper-case too: "Connection refused" becomes
// "connection refused", while an all-caps word is kept.
std::string ErrorText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = char(s[0] + 32);
    return s;
}

// Appends one Endpoint per getaddrinfo result, in the order returned, with numeric host and port
// texts for messages. ipVersion 4 or 6 restricts the family; any other value allows both. Returns
// "" on success, else the error text.
std::string ResolveTcp(const std::string& host, const std::string& port, int ipVersion, std::vector<Endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = ipVersion == 4 ? AF_INET : ipVersion == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(rc);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    for (addrinfo* a = res; a; a = a->ai_next) {
        char hbuf[NI_MAXHOST] = "", sbuf[NI_MAXSERV] = "";
        ::getnameinfo(a->ai_addr, a->ai_addrlen, hbuf, sizeof hbuf, sbuf, sizeof sbuf, NI_NUMERICHOST | NI_NUMERICSERV);
        Endpoint e;
        e.family = a->ai_family;
        e.socktype = a->ai_socktype;
        e.protocol = a->ai_protocol;
        // The raw sockaddr bytes are kept so StartConnect can hand them straight back to connect.
        e.address.assign(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
        e.host = hbuf;
        e.port = sbuf;
        out.push_back(std::move(e));
    }
    return "";
}

// The socket is non-blocking and close-on-exec from creation. err is 0 when the connect completed
// at once, kInProgress when it is pending, else errno. Returns kNone when socket() fails.
Handle StartConnect(const Endpoint& e, int& err) {
    int fd = ::socket(e.family, e.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, e.protocol);
    if (fd < 0) {
        err = errno;
        return kNone;
    }
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(e.address.data()), socklen_t(e.address.size()));
    err = r == 0 ? 0 : errno == EINPROGRESS ? kInProgress : errno;
    return fd;
}

// Once a pending connect turns writable, SO_ERROR holds its outcome, where 0 means connected.
int ConnectError(Handle h) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fdOf(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
}

// The idle time and the probe interval are both set to seconds; failures are ignored.
void SetKeepAlive(Handle h, int seconds) {
    int on = 1;
    ::setsockopt(fdOf(h), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fdOf(h), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fdOf(h), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

long Send(Handle h, const uint8_t* data, size_t n, int& err) {
    while (true) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Interrupted calls are retried.
        ssize_t r = ::send(fdOf(h), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return long(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        err = errno;
        return kFailed;
    }
}

long Recv(Handle h, uint8_t* data, size_t n, int& err) {
    while (true) {
        // A return of 0 means the peer closed the connection and is passed through as 0.
        ssize_t r = ::recv(fdOf(h), data, n, MSG_DONTWAIT);
        if (r >= 0) return long(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        err = errno;
        return kFailed;
    }
}

}  // namespace ks::api::sock
