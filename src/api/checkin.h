#pragma once
// The agent's sign of life towards the service: a table of the latest status of every
// named task, sent with a record of the process once a minute at a second that depends
// on the host; check-in states that long-running tasks hold to record how they fare,
// optionally watching themselves for a time-out; and the start-up and shutdown events.
//
// Usage: the app creates one Checkin with its configuration and hands it out as the
// TaskStatusRecorder of the tasks; it runs SendLoop on the "SendLoop" subscription's
// ticks. Tasks that report more than Started/Exited take a State from Start or
// StartWithTimeout and call Ok, Warn, Error ... on it, ending with Exit.
//
// Lock order: a state's lock, then the table's lock (inside Update), never the other way
// round. A state's subscriber runs under the state's lock and must not call back into
// the same state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task_status.h"
#include "core/ts.h"

namespace ks::api {

// The status words a task can have in the table.
namespace status {
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOk = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
}  // namespace status

// How a check-in and an event reach the service; the app binds them to its Client
// (CheckinThrough and EventsThrough below).
using CheckInFn = std::function<ApiResponse(uint64_t host, const std::string& agent, const AgentStatus& status)>;
using CreateEventFn = std::function<ApiResponse(const Event& event)>;

inline CheckInFn CheckinThrough(Client& client) {
    return [&client](uint64_t host, const std::string& agent, const AgentStatus& s) {
        return client.CheckIn(host, agent, s);
    };
}
inline CreateEventFn EventsThrough(Client& client) {
    return [&client](const Event& e) { return client.SendEvent(e); };
}

// The text after the last blank of the build description when there is a blank after
// its first character; otherwise empty.
std::string BuildIdentifier(std::string_view buildDescription);

// The next check-in time after a check-in at `now`: the next whole minute (now itself
// when already whole) plus a second of that minute chosen by the minute and the low 32
// bits of the host id, so that hosts spread over the minute.
Ts NextCheckinTs(Ts now, uint64_t hostId);

// The status word stored for `word` when the previous one was `previous`: "Exited" turns
// into the outcome of the task, any other word is stored as it is.
std::string StoredWord(std::string_view previous, std::string_view word);

// A long-running task's view of its own status. Every change records the word in the
// check-in table (Update) and tells the subscriber, if any. After Exit every further
// change is a programming fault "checkin WORD for exited NAME".
class State {
public:
    virtual ~State() = default;
    virtual void CondOk(bool ok) = 0;  // Ok when true, else Error with an empty text
    virtual void Error(const std::string& text) = 0;
    virtual void Exit() = 0;
    // The word the table holds for this state's name.
    virtual std::string Get() const = 0;
    virtual const std::string& Name() const = 0;
    virtual void Ok() = 0;
    // The function is called with the stored word after every change, under the state's
    // lock (also from the time-out watcher). Replaces an earlier subscriber.
    virtual void Subscribe(std::function<void(const std::string& word)> fn) = 0;
    virtual void Unfinished(const std::string& text) = 0;
    virtual void Warn(const std::string& text) = 0;
};

// Runs `body` as the last part of a task that holds `state`: Exit when it returns; when
// it throws, Error with the exception's text, then Exit, and the exception goes on.
void ExitAfter(State& state, const std::function<void()>& body);

struct CheckinConfig {
    std::string agentName;
    std::string version;
    std::string buildDescription;
    // Sends one check-in; none: Send only logs that it could not.
    CheckInFn checkIn;
    // Decides every time of this object (table times, schedule, watchers); null means the
    // system clock. Must outlive the Checkin and every state it made.
    Clock* clock = nullptr;
    int64_t pid = 0;  // 0: this process
};

namespace detail {
struct Table;
}

class Checkin final : public TaskStatusRecorder {
public:
    // Fills the process record: pid, version, started = ts = now, build identifier.
    explicit Checkin(CheckinConfig config);
    ~Checkin() override;
    Checkin(const Checkin&) = delete;
    Checkin& operator=(const Checkin&) = delete;

    // Records the task's word with the current time; returns the word stored.
    std::string Update(std::string_view task, std::string_view word, std::string_view event);
    // The tasks' own Started/OK/Warn/Error/Exited records.
    void Update(std::string_view task, TaskState state) override;

    // One check-in now; logs the outcome. The answer is returned for the caller's use.
    ApiResponse Send(uint64_t hostId);
    // A check-in on the first tick and then once a minute at the host's second, until the
    // tick queue is closed.
    void SendLoop(uint64_t hostId, Channel<TickTime>& ticks);
    // One pass of SendLoop for the tick at `tick`, with the loop's schedule in `next` (0
    // before the first check-in): sends when due and moves `next` on. True when sent.
    bool SendIfDue(uint64_t hostId, Ts tick, Ts& next);

    std::shared_ptr<State> Start(const std::string& name);
    // A positive time-out starts a watcher thread, owned by the state, that records
    // "Timeout" once the state has not changed for that long (and warns at most once a
    // minute); it ends when the state exits or is destroyed.
    std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout);

    // Copies of the process record (without tasks) and of the task table.
    AgentStatus Process() const;
    std::vector<AgentTaskStatus> Tasks() const;

private:
    std::shared_ptr<detail::Table> t_;
};

// The "Agent Startup" event, logged as sent or not.
ApiResponse SendStartupEvent(const CreateEventFn& create, uint64_t hostId, const std::string& agentName,
                             const std::string& version, Clock* clock = nullptr);
// The "Agent Shutdown" event with `message`, logged before sending and when it failed.
ApiResponse SendShutdownEvent(const CreateEventFn& create, uint64_t hostId, const std::string& message,
                              Clock* clock = nullptr);

}  // namespace ks::api
