/*
 * Keeps the check-in table and the per-task states that write into it. Table holds the process
 * record and a map from task name to latest status under one mutex. Checkin and every CheckinState
 * share it through a shared_ptr, so a state can keep recording after the Checkin is gone. Every
 * change goes through Table::update, which turns Exited into an outcome word via StoredWord and
 * stamps the current time. Send copies the record under the lock and calls the check-in function
 * outside it. States with a time-out run a watcher thread that writes Timeout when they stay
 * unchanged too long.
 */
#include "api/checkin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "core/gofmt.h"
#include "log/log.h"

namespace ks::api {

namespace detail {

// The process record and the task table, shared by the Checkin and the states it made so
// that a state may outlive the object the app holds.
struct Table {
    Table(Clock& c, std::string name, CheckInFn fn) : clock(c), agentName(std::move(name)), checkIn(std::move(fn)) {}

    Ts now() { return ts::FromTime(clock.Now()); }

    // The previous word is looked up before the entry is created. A first record therefore passes
    // an empty previous word, which StoredWord turns into ExitedOK for Exited. The stored word is
    // returned so that a state can hand it to its subscriber.
    std::string update(std::string_view task, std::string_view word, std::string_view event) {
        std::lock_guard<std::mutex> lk(mu);
        auto it = tasks.find(task);
        const std::string stored = StoredWord(it == tasks.end() ? std::string_view() : it->second.Status, word);
        if (it == tasks.end()) it = tasks.emplace(std::string(task), AgentTaskStatus{}).first;
        it->second.Name = std::string(task);
        it->second.Status = stored;
        it->second.Event = std::string(event);
        it->second.ts = now();
        return stored;
    }

    std::string get(const std::string& task) const {
        std::lock_guard<std::mutex> lk(mu);
        auto it = tasks.find(task);
        return it == tasks.end() ? std::string() : it->second.Status;
    }

    Clock& clock;
    const std::string agentName;
    const CheckInFn checkIn;

    mutable std::mutex mu;  // guards process and tasks
    AgentStatus process;    // without tasks
    std::map<std::string, AgentTaskStatus, std::less<>> tasks;
};

}  // namespace detail

namespace {

using detail::Table;

constexpr auto kTimeoutWarningEvery = std::chrono::seconds(60);

class CheckinState final : public State {
public:
    CheckinState(std::shared_ptr<Table> table, std::string name) : t_(std::move(table)), name_(std::move(name)) {}

    // Closing stop_ first wakes the watcher from its sleep, so the join returns promptly. The
    // thread captured this, so it must end before the members are destroyed.
    ~CheckinState() override {
        stop_.close();
        if (watcher_.joinable()) watcher_.join();
    }

    CheckinState(const CheckinState&) = delete;
    CheckinState& operator=(const CheckinState&) = delete;

    // Called once, right after construction, before the state is handed out.
    void watch(std::chrono::nanoseconds timeout) {
        {
            // lastTs_ is set before the thread starts, so the watcher's *lastTs_ never reads an
            // empty optional. States without a time-out keep it empty, and change() then leaves it
            // alone.
            std::lock_guard<std::mutex> lk(mu_);
            lastTs_ = t_->clock.Now();
        }
        watcher_ = std::thread([this, timeout] { watcher(timeout); });
    }

    void CondOk(bool ok) override {
        if (ok) {
            Ok();
        } else {
            Error("");
        }
    }
    void Error(const std::string& text) override { change(status::kError, text); }
    void Exit() override { change(status::kExited, ""); }
    std::string Get() const override { return t_->get(name_); }
    const std::string& Name() const override { return name_; }
    void Ok() override { change(status::kOk, ""); }
    void Subscribe(std::function<void(const std::string&)> fn) override {
        std::lock_guard<std::mutex> lk(mu_);
        cb_ = std::move(fn);
    }
    void Unfinished(const std::string& text) override { change(status::kUnfinished, text); }
    void Warn(const std::string& text) override { change(status::kWarn, text); }

private:
    void change(std::string_view word, const std::string& text) {
        std::lock_guard<std::mutex> lk(mu_);
        // This is checked under the state's lock, so an Exit racing with another change is seen.
        // The throw happens before the table is touched.
        if (exited_) throw ProgrammingFault(fmt::format("checkin {} for exited {}", word, name_));
        const std::string stored = t_->update(name_, word, text);
        // Any change, Error and Warn included, restarts the time-out. Only the watcher's own
        // Timeout write does not.
        if (lastTs_) lastTs_ = t_->clock.Now();
        if (word == status::kExited) {
            exited_ = true;
            // The watcher has nothing left to watch; let it go now rather than at the
            // state's destruction.
            stop_.close();
        }
        // The subscriber gets the stored word, not the requested one. For example, Exit after Warn
        // reports ExitedWarn.
        if (cb_) cb_(stored);
    }

    void watcher(std::chrono::nanoseconds timeout) {
        Clock& clock = t_->clock;
        std::chrono::nanoseconds wait = timeout;
        bool timedOut = false;
        // Per state, so that every stuck task is named, each at most once a minute.
        std::optional<WallTime> lastWarning;
        for (;;) {
            // A false return ends the thread. stop_, closed on exit and on destruction, is what
            // cuts the sleep short.
            if (!clock.SleepUntil(clock.Now() + std::chrono::duration_cast<WallTime::duration>(wait), stop_)) return;
            std::lock_guard<std::mutex> lk(mu_);
            if (exited_) return;
            const WallTime now = clock.Now();
            // Example with a 30 s time-out. The state is watched from t0 and changes at t0+10. The
            // watcher wakes at t0+30, finds an elapsed time of 20 s, and sleeps 10 s more, waking
            // exactly when the time-out would be reached. Resetting timedOut lets a later stall be
            // recorded again.
            const auto elapsed = now - *lastTs_;
            if (elapsed < timeout) {
                wait = timeout - elapsed;
                timedOut = false;
                continue;
            }
            // Timeout is written once per stall. Later wake-ups in the same stall only consider
            // the warning. The write leaves lastTs_ as it is, so the stall keeps counting.
            if (!timedOut) {
                const std::string stored = t_->update(name_, status::kTimeout, "");
                if (cb_) {
                    // A fault of the subscriber must not end the process from this
                    // thread, which has nobody above it to catch it.
                    try {
                        cb_(stored);
                    } catch (const std::exception& e) {
                        log::Errorf("checkin watcher of {}: subscriber failed: {}", name_, e.what());
                    }
                }
            }
            // The comparison is strict. With a 10 s time-out the watcher wakes every 10 s during a
            // stall. A warning logged at T is next logged at T+70, because at T+60 the gap is
            // exactly 60 s and not more.
            if (!lastWarning || now - *lastWarning > kTimeoutWarningEvery) {
                log::Warnln("checkin timeout for", name_);
                lastWarning = now;
            }
            // Re-arms a full time-out, so a stalled state is re-examined once per time-out.
            wait = timeout;
            timedOut = true;
        }
    }

    const std::shared_ptr<Table> t_;
    const std::string name_;
    mutable std::mutex mu_;           // guards lastTs_, cb_, exited_
    std::optional<WallTime> lastTs_;  // set only while a time-out is watched
    std::function<void(const std::string&)> cb_;
    bool exited_ = false;
    Channel<Unit> stop_;  // closed on exit and destruction; ends the watcher's sleep
    std::thread watcher_;
};

}  // namespace

std::string BuildIdentifier(std::string_view buildDescription) {
    // Example: "agent 1.2 f00d" gives "f00d". A description without a blank, or whose only last
    // blank is its first character, gives empty. A trailing blank also gives empty.
    const size_t blank = buildDescription.rfind(' ');
    if (blank == std::string_view::npos || blank == 0) return "";
    return std::string(buildDescription.substr(blank + 1));
}

Ts NextCheckinTs(Ts now, uint64_t hostId) {
    // Rounds up to the whole minute: now = 125 gives 180, and now = 120 stays 120. Only the low 32
    // bits of the host id reach the choice of second.
    const Ts m = now % 60 == 0 ? now : static_cast<Ts>(now - now % 60 + 60);
    return ts::RandomlyWithinNext(m, 60, {hostId & 0xFFFFFFFFu});
}

std::string StoredWord(std::string_view previous, std::string_view word) {
    // Only Exited is rewritten. After nothing, OK, Started or ExitedOK it becomes ExitedOK. After
    // Warn or ExitedWarn it becomes ExitedWarn. After Error, Unfinished, Timeout or Exited it
    // stays Exited, so a repeated Exit keeps the first outcome.
    if (word != status::kExited) return std::string(word);
    if (previous.empty() || previous == status::kOk || previous == status::kStarted || previous == status::kExitedOk) {
        return std::string(status::kExitedOk);
    }
    if (previous == status::kWarn || previous == status::kExitedWarn) return std::string(status::kExitedWarn);
    return std::string(status::kExited);
}

void ExitAfter(State& state, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        // Error is recorded before Exit, so StoredWord sees Error as the previous word and stores
        // plain Exited. The bare throw rethrows the original exception with its type.
        state.Error(e.what());
        state.Exit();
        throw;
    } catch (...) {
        state.Error("unknown fault");
        state.Exit();
        throw;
    }
    state.Exit();
}

Checkin::Checkin(CheckinConfig config) {
    Clock& clock = config.clock ? *config.clock : SystemClock::Instance();
    t_ = std::make_shared<Table>(clock, std::move(config.agentName), std::move(config.checkIn));
    const Ts now = t_->now();
    AgentStatus& p = t_->process;
    // A pid of 0 in the configuration means this process.
    p.Pid = config.pid != 0 ? config.pid : static_cast<int64_t>(getpid());
    p.Version = std::move(config.version);
    p.Started = now;
    p.Sha = BuildIdentifier(config.buildDescription);
    p.ts = now;
}

Checkin::~Checkin() = default;

std::string Checkin::Update(std::string_view task, std::string_view word, std::string_view event) {
    return t_->update(task, word, event);
}

void Checkin::Update(std::string_view task, TaskState state) {
    std::string_view word;
    switch (state) {
        case TaskState::Started: word = status::kStarted; break;
        case TaskState::OK: word = status::kOk; break;
        case TaskState::Warn: word = status::kWarn; break;
        case TaskState::Error: word = status::kError; break;
        case TaskState::Exited: word = status::kExited; break;
    }
    // The stored word is dropped here. Exited still goes through StoredWord like any other update.
    t_->update(task, word, "");
}

ApiResponse Checkin::Send(uint64_t hostId) {
    AgentStatus s;
    {
        // The snapshot, with the process time refreshed, is taken under the table lock. The call
        // to the service below runs without it, so task updates never wait on the network.
        std::lock_guard<std::mutex> lk(t_->mu);
        t_->process.ts = t_->now();
        s = t_->process;
        s.Tasks.reserve(t_->tasks.size());
        for (const auto& [name, task] : t_->tasks) s.Tasks.push_back(task);
    }
    ApiResponse r;
    if (t_->checkIn) {
        r = t_->checkIn(hostId, t_->agentName, s);
    } else {
        r.err = ks::Error("no API client to check in with");
    }
    // A transport or service error is logged as a warning. A call without error but with a status
    // other than 200 is logged as a plain failure.
    if (r.err) {
        log::Warnln("checkin failed:", r.err.text());
    } else if (r.statusCode != 200) {
        log::Println("checkin failed with http status", r.statusCode, r.status);
    } else {
        log::Println("checkin OK");
    }
    return r;
}

bool Checkin::SendIfDue(uint64_t hostId, Ts tick, Ts& next) {
    // A next of 0 means there has been no check-in yet, so the first tick always sends. Send's
    // outcome is ignored, so a failed check-in is rescheduled like a good one. The schedule comes
    // from the clock after the send, not from the tick.
    if (next != 0 && tick < next) return false;
    Send(hostId);
    next = NextCheckinTs(t_->now(), hostId);
    log::Debugln("\tCheckin done! Go again at", gofmt::Time(ts::Time(next)));
    return true;
}

void Checkin::SendLoop(uint64_t hostId, Channel<TickTime>& ticks) {
    // The schedule lives in this local, so every SendLoop call sends on its first tick. The loop
    // ends when receive yields nothing.
    Ts next = 0;
    while (std::optional<TickTime> t = ticks.receive()) SendIfDue(hostId, ts::FromTime(*t), next);
}

std::shared_ptr<State> Checkin::Start(const std::string& name) { return StartWithTimeout(name, {}); }

std::shared_ptr<State> Checkin::StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout) {
    log::Debugln("checkin start for", name);
    // The table gets Started before the state exists, so Get on the new state returns Started.
    // Starting a name again overwrites what an earlier state left there.
    t_->update(name, status::kStarted, "");
    auto state = std::make_shared<CheckinState>(t_, name);
    // A zero or negative time-out starts no watcher, and Start passes zero.
    if (timeout > std::chrono::nanoseconds::zero()) state->watch(timeout);
    return state;
}

AgentStatus Checkin::Process() const {
    std::lock_guard<std::mutex> lk(t_->mu);
    return t_->process;
}

std::vector<AgentTaskStatus> Checkin::Tasks() const {
    std::lock_guard<std::mutex> lk(t_->mu);
    std::vector<AgentTaskStatus> out;
    out.reserve(t_->tasks.size());
    for (const auto& [name, task] : t_->tasks) out.push_back(task);
    return out;
}

namespace {

Event lifecycleEvent(uint64_t hostId, std::string type, std::string message, Clock* clock) {
    Event e;
    // The start time comes from the given clock, or from the system clock when none is given.
    e.Start = ts::FromTime((clock ? *clock : SystemClock::Instance()).Now());
    e.UUID = Rand(16);
    e.Host = hostId;
    e.Type = std::move(type);
    e.Level = "info";
    e.Message = std::move(message);
    return e;
}

ApiResponse post(const CreateEventFn& create, const Event& e) {
    // Mirrors Send: without a function the response carries an error instead of a call being made.
    if (create) return create(e);
    ApiResponse r;
    r.err = ks::Error("no API client to send events with");
    return r;
}

}  // namespace

ApiResponse SendStartupEvent(const CreateEventFn& create, uint64_t hostId, const std::string& agentName,
                             const std::string& version, Clock* clock) {
    const Event e =
        lifecycleEvent(hostId, "Agent Startup", fmt::format("{} starting version {}", agentName, version), clock);
    ApiResponse r = post(create, e);
    if (r.err) {
        log::Println("could not send agent startup event to API");
    } else {
        log::Println("sent agent startup event to API");
    }
    return r;
}

ApiResponse SendShutdownEvent(const CreateEventFn& create, uint64_t hostId, const std::string& message, Clock* clock) {
    log::Println("sending shutdown event");
    const Event e = lifecycleEvent(hostId, "Agent Shutdown", message, clock);
    ApiResponse r = post(create, e);
    if (r.err) log::Println("could not send shutdown event:", r.err.text());
    return r;
}

}  // namespace ks::api
