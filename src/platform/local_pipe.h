#pragma once
// Local agent-to-agent byte streams: a listener and a connection with the usual stream
// operations (read, write, close, addresses, deadlines), so the connection manager can
// treat them like any other stream. This interface names no system type. The POSIX
// layer uses Unix domain stream sockets whose name is the socket path itself; the
// Windows layer uses named pipes with overlapped I/O, named "\\.\pipe\" + a name
// derived from the socket path (PipeNameForSocketPath).
//
// Since the stream carries query texts, a peer of another user is kept out: on POSIX
// systems both ends refuse it (root excepted: it can read any process's memory
// anyway); on Windows the listener's pipe admits only its own user, SYSTEM and
// administrators.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::platform {

// The address of a local pipe: its network is "pipe", its text the pipe's name.
struct PipeAddr {
    std::string name;
    static constexpr const char* Network() { return "pipe"; }
    const std::string& String() const { return name; }
};

using PipeDeadline = std::chrono::steady_clock::time_point;

class PipeConn {
public:
    struct Impl;
    explicit PipeConn(std::unique_ptr<Impl> impl);
    ~PipeConn();
    PipeConn(const PipeConn&) = delete;
    PipeConn& operator=(const PipeConn&) = delete;

    // Up to `n` bytes (at least 1 when n > 0); Error::Eof() once the peer has closed.
    // Past the read deadline: "Pipe IO timed out waiting for '<name>'".
    Result<size_t> Read(char* buf, size_t n);
    // All of `data`, or an error with the count written so far in `written` (when
    // given). A peer that has gone is Error::Eof(); the write deadline as for Read.
    Error Write(std::string_view data, size_t* written = nullptr);
    // Ends the stream; a Read or Write waiting in another thread returns at once.
    // Idempotent; later operations fail with kPipeClosedText.
    Error Close();

    PipeAddr LocalAddr() const;
    PipeAddr RemoteAddr() const;
    // A deadline applies to operations started after it is set; the zero time point
    // (the default) means none.
    void SetDeadline(PipeDeadline t);
    void SetReadDeadline(PipeDeadline t);
    void SetWriteDeadline(PipeDeadline t);

private:
    std::unique_ptr<Impl> impl_;
};

class PipeListener {
public:
    struct Impl;
    explicit PipeListener(std::unique_ptr<Impl> impl);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Waits for the next peer. A peer that connected and left without a byte is
    // skipped; one of another user is refused with an error. Once Close has been
    // called (also while waiting): kPipeClosedText.
    Result<std::unique_ptr<PipeConn>> Accept();
    // Stops listening and removes the socket file (POSIX). Idempotent.
    Error Close();
    PipeAddr Addr() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Listens on `name`: "Invalid pipe address '<name>'." when the name cannot be a local
// pipe (empty, too long, or its folder missing); other failures as the system words
// them. The socket file gets mode 0700 (POSIX).
Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name);

// Connects to `name`, retrying while nobody listens there yet, until `timeout` has
// passed: then "Timed out waiting for pipe '<name>' to come available".
Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& name, std::chrono::nanoseconds timeout);

// The name of the pipe that stands for `socketPath` (trimmed), given its metric-name
// scrubbed form `scrubbed` (not empty): the socket path itself on POSIX systems;
// "\\.\pipe\" + `scrubbed` on Windows, whose pipe namespace has no folders.
std::string PipeNameForSocketPath(const std::string& socketPath, const std::string& scrubbed);

// The characters that separate folders in a socket path.
std::string_view SocketPathSeparators();

inline constexpr const char* kPipeClosedText = "Pipe has been closed.";

// True for the two time-out errors above (dial gave up, read or write deadline).
bool IsPipeTimeout(const Error& e);

}  // namespace ks::platform
