#pragma once
// The agent's background tasks: the thread group the driver owns, the robust start,
// the common wrapper of the ticker-driven tasks, and the tasks that belong to no
// subsystem (query-log flusher, API traffic statistics, drains).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/csv.h"
#include "core/robust.h"
#include "core/ticker.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"

namespace ks::app {

// Threads started by the driver, each with one job; JoinAll waits for all of them.
class TaskGroup {
public:
    // `exitProcess` ends the process with the given code; none means std::_Exit.
    explicit TaskGroup(std::function<void(int)> exitProcess = nullptr) : exitProcess_(std::move(exitProcess)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { JoinAll(); }

    // Starts `body` on its own thread. An exception that escapes the body is a
    // programming fault in a task nobody restarts: the agent would go on without it,
    // doing less than it says. So the fault is reported, "panic: " with its text and
    // the stack where it was thrown on standard error and in the log, and the process
    // ends with exit code 2, as when the robust runner gives up.
    void Go(std::string name, std::function<void()> body);
    void JoinAll();
    // Names of the tasks whose bodies have not returned yet.
    std::vector<std::string> Running() const;

private:
    struct Task {
        std::string name;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::function<void(int)> exitProcess_;
    mutable std::mutex mu_;  // guards tasks_
    std::vector<Task> tasks_;
};

// Runs `task` under the robust runner; when the runner gives up, writes "panic: " and
// its text to standard error and ends the process with exit code 2. This is the body
// of every restartable background task.
int RunOrExit(const std::function<void()>& task, const robustly::RunOptions& options);

// Starts `task` in the background with RunOrExit.
void StartRobust(TaskGroup& group, std::string name, std::function<void()> task, robustly::RunOptions options);

using TickQueue = Channel<TickTime>;

// The query-log flusher: flushes the writer on every tick of its subscription
// ("CsvWriter") until the tick queue closes, then unsubscribes.
void FlushQueryLogOnTicks(Subscriber& subscription, CsvWriter& writer);

// What the API client reports about its own traffic, summed over all clients.
struct ApiTraffic {
    uint64_t requestCount = 0;
    uint64_t bytesSent = 0;
    std::map<std::string, uint64_t> bytesSentByPath;  // by first path segment
};

// A check-in state as the API traffic task uses it.
struct TaskStateHooks {
    std::function<void()> ok;
    std::function<void()> exit;
};

// The API traffic statistics worker: one telemetry sample per tick onto `stats`
// (waiting when it is full), then the state is marked OK; ends when the ticks close.
void ApiTrafficWorker(const std::function<ApiTraffic()>& read, Channel<Sample>& stats, uint64_t hostId,
                      const std::string& agentName, TickQueue& ticks, const TaskStateHooks& state = {});

}  // namespace ks::app
