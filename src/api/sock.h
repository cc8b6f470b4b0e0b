#pragma once
// The few socket calls the dialers make, over the platform's own socket API (BSD sockets
// on POSIX systems, Winsock on Windows). Sockets are non-blocking; a handle is the
// platform's socket number widened to a pointer-sized integer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::api {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

namespace sock {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

void Close(Handle h);

// Waits until the socket can be read (or written); false when the deadline came first.
// An error on the socket counts as ready, so that the following call reports it.
bool WaitReady(Handle h, bool forWrite, Deadline deadline);

// The text of a system error number, starting in lower case ("connection refused").
std::string ErrorText(int err);

// One address a name resolved to: the socket address's bytes, and its numeric host
// and port.
struct Endpoint {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    std::string address;
    std::string host;
    std::string port;
};

// Resolves host (empty: the local host) and a numeric port for TCP; ipVersion 4 or 6
// keeps that family only, 0 takes both. Empty on success, else the reason
// ("no such host", ...).
std::string ResolveTcp(const std::string& host, const std::string& port, int ipVersion, std::vector<Endpoint>& out);

// Starts connecting a new non-blocking socket to the endpoint. The socket is returned,
// or kNone with `err` set when no socket could be made; `err` is 0 when connected,
// kInProgress while the connection is being made, else the connect error.
inline constexpr int kInProgress = -1;
Handle StartConnect(const Endpoint& e, int& err);
// The outcome of a connection that was in progress: 0 or the error number.
int ConnectError(Handle h);

// TCP keep-alive probes after the given idle time, and at that interval.
void SetKeepAlive(Handle h, int seconds);

// One non-blocking send or receive: the bytes moved (0 from Recv: the peer closed),
// kWouldBlock, or kFailed with `err` set.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long Send(Handle h, const uint8_t* data, size_t n, int& err);
long Recv(Handle h, uint8_t* data, size_t n, int& err);

}  // namespace sock
}  // namespace ks::api
