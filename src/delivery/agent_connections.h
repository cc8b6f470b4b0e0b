#pragma once
// The long-lived local connection between this agent and a sibling agent, and the
// handlers that share it. One side dials (active mode), the other listens (passive
// mode); either way the manager keeps one connection, runs every handler on it in a
// thread of its own, and makes a new connection when a handler asks for one.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/robust.h"
#include "core/task_status.h"
#include "platform/local_pipe.h"

namespace ks::delivery {

// A signal raised at most once, by any number of callers: a channel that is closed
// once. The name is for diagnostics only.
class OneShotSignal {
public:
    explicit OneShotSignal(std::string name) : name_(std::move(name)) {}
    void Raise() {
        if (raised_.fetch_add(1, std::memory_order_acq_rel) == 0) ch_.close();
    }
    bool IsRaised() const { return raised_.load(std::memory_order_acquire) != 0; }
    // Closed once raised: wait on it alone or in a Select.
    Channel<Unit>& C() { return ch_; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::atomic<uint32_t> raised_{0};
    Channel<Unit> ch_{0};
};

// What a handler tells the manager when it returns.
enum CommFuncExitcode : int {
    kCommReconnect = 0,  // close this connection, stop its other handlers, connect anew
    kCommDone = 1,       // remove this handler for good; leave the connection alone
    kCommExit = 2,       // close the connection and stop the manager (so does any other value)
};

using PipeConnPtr = std::shared_ptr<platform::PipeConn>;
using RestartSignalPtr = std::shared_ptr<OneShotSignal>;

// A handler: serves the connection until it fails, the restart signal is raised, or
// its work is over. It must return soon after the restart signal is raised or the
// connection is closed (a closed connection fails every read and write).
using CommFunc = std::function<int(const PipeConnPtr& conn, const RestartSignalPtr& restart)>;

// Starts the manager function; the default runs it in a thread of the handle under
// the robust runner, which restarts it after a fault.
using AgentRunner = std::function<void(std::function<void()> manager)>;

struct AgentConnectOptions {
    // Pause after a failed dial or accept.
    std::chrono::milliseconds retryDelay{250};
    // A warning on every n-th failed dial or accept since the start (about once a
    // minute at the default pause).
    int warnEvery = 240;
    // Per dial attempt.
    std::chrono::milliseconds dialTimeout{100};
    // For the default runner.
    robustly::RunOptions robust;
};

// A running manager. The exit request stops it (raise it by sending on it or closing
// it); exit completed is closed once it has stopped and every handler has returned.
// The destructor requests the exit and waits for the manager's thread (when the
// default runner started one).
class AgentConnections {
public:
    AgentConnections(std::shared_ptr<Channel<Unit>> exitRequest, std::shared_ptr<Channel<Unit>> exitCompleted)
        : exitRequest_(std::move(exitRequest)), exitCompleted_(std::move(exitCompleted)) {}
    ~AgentConnections();
    AgentConnections(const AgentConnections&) = delete;
    AgentConnections& operator=(const AgentConnections&) = delete;

    const std::shared_ptr<Channel<Unit>>& ExitRequest() const { return exitRequest_; }
    const std::shared_ptr<Channel<Unit>>& ExitCompleted() const { return exitCompleted_; }
    void RequestExit() { exitRequest_->close(); }
    // Blocks until exit completed is closed.
    void Wait() {
        while (exitCompleted_->receive()) {
        }
    }

    // Used by ConnectAgents: the thread of the default runner, joined by the destructor.
    void AdoptThread(std::thread t) { thread_ = std::move(t); }

private:
    std::shared_ptr<Channel<Unit>> exitRequest_;
    std::shared_ptr<Channel<Unit>> exitCompleted_;
    std::thread thread_;
};

// Starts the manager for `socketPath`. Active mode dials it every retry pause until a
// peer is there; passive mode listens on it and takes each newer peer in place of the
// last. `checkinName` (may be empty) names the task whose states go to `recorder`
// (may be null): Started, OK after each connection, Error after each failed dial or
// accept, Exited at the end. `exitRequest` (may be null: one is made) is the caller's
// way to stop it. With no handler nothing is started and exit completed is closed.
//
// Errors, returned before anything starts: "error resolving address: <path> invalid
// socket name" (active); "invalid socket path <path>", "error creating run dir:
// <reason>", or the listen error (passive).
Result<std::unique_ptr<AgentConnections>> ConnectAgents(const std::string& socketPath, const std::string& checkinName,
                                                        bool active, AgentRunner runner, std::vector<CommFunc> handlers,
                                                        TaskStatusRecorder* recorder = nullptr,
                                                        std::shared_ptr<Channel<Unit>> exitRequest = nullptr,
                                                        const AgentConnectOptions& options = {});

// The name of the pipe for a socket path trimmed of surrounding white space: the path
// itself on POSIX systems, "\\.\pipe\" + its metric-name scrubbed form on Windows
// (platform::PipeNameForSocketPath). It is refused with "invalid socket name" when the
// scrubbed form is empty or contains '?'.
Result<std::string> ResolvePipeName(const std::string& socketPath);

}  // namespace ks::delivery
