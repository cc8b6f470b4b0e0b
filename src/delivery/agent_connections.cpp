#include "delivery/agent_connections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "delivery/telemetry.h"
#include "log/log.h"

namespace ks::delivery {

namespace {

std::string trimSpace(std::string_view s) {
    const char* ws = " \t\n\v\f\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Creates `dir` and its missing parents with `mode`.
Error mkdirAll(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error(fmt::format("mkdir {}: not a directory", dir));
    }
    const size_t slash = dir.find_last_of(platform::SocketPathSeparators());
    if (slash != std::string::npos && slash > 0) {
        if (Error e = mkdirAll(dir.substr(0, slash), mode)) return e;
    }
#ifdef _WIN32
    // Windows has no mode bits to give; the folder inherits its parent's access list.
    (void)mode;
    if (::mkdir(dir.c_str()) != 0 && errno != EEXIST) {
#else
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
#endif
        return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
    }
    return {};
}

class WaitGroup {
public:
    void Add() {
        std::lock_guard<std::mutex> lk(mu_);
        ++n_;
    }
    void Done() {
        std::lock_guard<std::mutex> lk(mu_);
        if (--n_ == 0) cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

struct Handler {
    CommFunc fn;
    bool done = false;  // guarded by Manager::mu
};
using HandlerList = std::vector<std::shared_ptr<Handler>>;

// One manager: the settings, the handler list (kept across restarts after a fault, so
// handlers that are done stay removed) and the state of the current run.
class Manager : public std::enable_shared_from_this<Manager> {
public:
    std::string name;  // the pipe to dial, or the socket path listened on
    std::string checkinName;
    bool active = true;
    TaskStatusRecorder* recorder = nullptr;
    AgentConnectOptions options;
    std::shared_ptr<Channel<Unit>> exitRequest;
    std::shared_ptr<Channel<Unit>> exitCompleted;
    std::unique_ptr<platform::PipeListener> listener;  // passive mode

    void Run();

private:
    void record(TaskState s) {
        if (!checkinName.empty()) RecordTask(recorder, checkinName, s);
    }
    void runActive();
    void runPassive();
    // After a dial or accept: a failure is recorded, warned about every n-th time and
    // paused after; a success is recorded and starts the handlers on the new connection
    // under a fresh restart signal.
    void afterAttempt(const Error& err, uint64_t& failures, std::string_view verb, const char* restartName);
    void watch();
    // Under mu: starts every remaining handler on `conn` with `sig`.
    void startHandlersLocked(const PipeConnPtr& conn, const RestartSignalPtr& sig);
    void handlerTask(const std::shared_ptr<Handler>& h, const PipeConnPtr& conn, const RestartSignalPtr& sig);
    // Under mu: drops done handlers; raises the exit signal when none is left.
    void removeDoneLocked();
    void joinHandlers();
    // Waits for the retry pause, or less when the manager is told to stop.
    void pause() {
        Unit u;
        exitSig_->C().receive_for(u, options.retryDelay);
    }

    std::mutex mu_;  // guards everything below but the wait group and the signals' own state;
                     // also the handler list and its done flags
    PipeConnPtr cur_;
    PipeConnPtr prev_;
    RestartSignalPtr restart_;
    RestartSignalPtr prevRestart_;
    std::vector<std::thread> threads_;
    WaitGroup running_;
    std::shared_ptr<OneShotSignal> exitSig_;
    bool faulted_ = false;  // the run ended by a fault and will be run again

public:
    // Set before the first run.
    HandlerList handlers_;
};

void Manager::Run() {
    record(TaskState::Started);
    {
        std::lock_guard<std::mutex> lk(mu_);
        exitSig_ = std::make_shared<OneShotSignal>(active ? "intActive" : "intPassive");
        restart_ = std::make_shared<OneShotSignal>(active ? "restartActive" : "restartPassive");
        faulted_ = false;
    }
    std::thread watcher([self = shared_from_this()] { self->watch(); });
    // However the run ends, the watcher tears the connection down and every thread is
    // joined before we return (or the fault goes on to the runner).
    struct Stop {
        Manager& m;
        std::thread& watcher;
        bool clean = false;
        ~Stop() {
            if (!clean) {
                std::lock_guard<std::mutex> lk(m.mu_);
                m.faulted_ = true;
            }
            m.exitSig_->Raise();
            watcher.join();
            m.joinHandlers();
            m.record(TaskState::Exited);
        }
    } stop{*this, watcher};
    if (active) {
        runActive();
    } else {
        runPassive();
    }
    stop.clean = true;
}

void Manager::runActive() {
    uint64_t failures = 0;
    for (;;) {
        running_.Wait();
        joinHandlers();
        Error dialErr;
        {
            std::lock_guard<std::mutex> lk(mu_);
            removeDoneLocked();
            if (cur_) cur_->Close();
            cur_.reset();
            restart_->Raise();
            if (!exitSig_->IsRaised()) {
                auto r = platform::DialPipe(name, options.dialTimeout);
                if (r) {
                    cur_ = PipeConnPtr(std::move(*r));
                } else {
                    dialErr = r.error();
                }
            }
        }
        if (exitSig_->IsRaised()) return;
        afterAttempt(dialErr, failures, "dialing", "restartActive2");
    }
}

void Manager::afterAttempt(const Error& err, uint64_t& failures, std::string_view verb, const char* restartName) {
    if (err) {
        record(TaskState::Error);
        if (++failures % static_cast<uint64_t>(options.warnEvery) == 0) {
            log::Warnf("error {} connection: {}", verb, err.text());
        }
        pause();
        return;
    }
    record(TaskState::OK);
    std::lock_guard<std::mutex> lk(mu_);
    if (cur_ && !exitSig_->IsRaised()) {
        restart_ = std::make_shared<OneShotSignal>(restartName);
        startHandlersLocked(cur_, restart_);
    }
}

void Manager::runPassive() {
    uint64_t failures = 0;
    while (!exitSig_->IsRaised()) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            prev_ = std::move(cur_);
            prevRestart_ = restart_;
            running_.Add();  // the accept counts as running, so the watcher waits for it
        }
        auto r = listener->Accept();
        Error acceptErr;
        {
            std::lock_guard<std::mutex> lk(mu_);
            running_.Done();
            if (r) {
                PipeConnPtr c(std::move(*r));
                if (exitSig_->IsRaised()) {
                    c->Close();
                } else {
                    cur_ = std::move(c);
                }
            } else {
                acceptErr = r.error();
            }
            // The newer peer replaces the older one: its handlers finish now.
            if (prev_) {
                prev_->Close();
                prev_.reset();
                if (prevRestart_) prevRestart_->Raise();
            }
        }
        running_.Wait();
        joinHandlers();
        {
            std::lock_guard<std::mutex> lk(mu_);
            removeDoneLocked();
        }
        if (exitSig_->IsRaised()) return;
        afterAttempt(acceptErr, failures, "accepting", "restartPassive2");
    }
}

void Manager::watch() {
    std::shared_ptr<OneShotSignal> sig;
    {
        std::lock_guard<std::mutex> lk(mu_);
        sig = exitSig_;
    }
    Select sel;
    sel.on_receive(*exitRequest, [](std::optional<Unit>) {});
    sel.on_receive(sig->C(), [](std::optional<Unit>) {});
    if (sel.wait() == 0) sig->Raise();
    bool faulted = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        faulted = faulted_;
        if (cur_) cur_->Close();
        if (restart_) restart_->Raise();
        if (!active) {
            // After a fault the run starts again and listens on.
            if (!faulted) listener->Close();
            if (prev_) prev_->Close();
            if (prevRestart_) prevRestart_->Raise();
            prev_.reset();
        }
        cur_.reset();
    }
    running_.Wait();
    if (!faulted) exitCompleted->close();
}

void Manager::startHandlersLocked(const PipeConnPtr& conn, const RestartSignalPtr& sig) {
    for (const auto& h : handlers_) {
        running_.Add();
        threads_.emplace_back([self = shared_from_this(), h, conn, sig] { self->handlerTask(h, conn, sig); });
    }
}

void Manager::handlerTask(const std::shared_ptr<Handler>& h, const PipeConnPtr& conn, const RestartSignalPtr& sig) {
    int code = kCommReconnect;
    try {
        code = h->fn(conn, sig);
    } catch (const std::exception& e) {
        // A fault costs this connection, not the manager.
        log::Errorf("agent connection handler fault: {}", e.what());
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (code == kCommReconnect) {
            conn->Close();
            sig->Raise();
        } else if (code == kCommDone) {
            h->done = true;
            if (!active) {
                bool anyLeft = false;
                for (const auto& other : handlers_) anyLeft = anyLeft || !other->done;
                if (!anyLeft) exitSig_->Raise();
            }
        } else {
            conn->Close();
            sig->Raise();
            exitSig_->Raise();
        }
    }
    running_.Done();
}

void Manager::removeDoneLocked() {
    HandlerList left;
    for (const auto& h : handlers_) {
        if (!h->done) left.push_back(h);
    }
    handlers_ = std::move(left);
    if (handlers_.empty()) exitSig_->Raise();
}

void Manager::joinHandlers() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
}

}  // namespace

AgentConnections::~AgentConnections() {
    RequestExit();
    if (thread_.joinable()) thread_.join();
}

Result<std::string> ResolvePipeName(const std::string& socketPath) {
    std::string name = trimSpace(socketPath);
    const std::string scrubbed = ScrubMetricNameComponent(name);
    if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) return Error("invalid socket name");
    return platform::PipeNameForSocketPath(name, scrubbed);
}

Result<std::unique_ptr<AgentConnections>> ConnectAgents(const std::string& socketPath, const std::string& checkinName,
                                                        bool active, AgentRunner runner, std::vector<CommFunc> handlers,
                                                        TaskStatusRecorder* recorder,
                                                        std::shared_ptr<Channel<Unit>> exitRequest,
                                                        const AgentConnectOptions& options) {
    if (!exitRequest) exitRequest = std::make_shared<Channel<Unit>>(1);
    auto exitCompleted = std::make_shared<Channel<Unit>>(0);
    auto handle = std::make_unique<AgentConnections>(exitRequest, exitCompleted);
    if (handlers.empty()) {
        exitCompleted->close();
        return handle;
    }
    auto m = std::make_shared<Manager>();
    m->checkinName = checkinName;
    m->active = active;
    m->recorder = recorder;
    m->options = options;
    if (m->options.warnEvery <= 0) m->options.warnEvery = 240;
    m->exitRequest = exitRequest;
    m->exitCompleted = exitCompleted;
    for (auto& fn : handlers) m->handlers_.push_back(std::make_shared<Handler>(Handler{std::move(fn), false}));

    if (active) {
        auto name = ResolvePipeName(socketPath);
        if (!name) return Error(fmt::format("error resolving address: {} {}", socketPath, name.error().text()));
        m->name = *name;
    } else {
        // The folder part must name a folder: not ".", not the root.
        const std::string_view seps = platform::SocketPathSeparators();
        const size_t slash = socketPath.find_last_of(seps);
        std::string dir = slash == std::string::npos ? std::string(".") : socketPath.substr(0, slash);
        while (!dir.empty() && seps.find(dir.back()) != std::string_view::npos) dir.pop_back();
        if (dir.empty() || dir == ".") return Error(fmt::format("invalid socket path {}", socketPath));
        // Samples carry query texts: a folder we create is ours alone.
        if (::unlink(socketPath.c_str()) != 0) {
            if (Error e = mkdirAll(dir, 0700)) return Error("error creating run dir: " + e.text());
        }
        // The pipe of the socket path: on POSIX systems the path itself, as given.
        const std::string pipeName =
            platform::PipeNameForSocketPath(socketPath, ScrubMetricNameComponent(trimSpace(socketPath)));
        auto l = platform::ListenPipe(pipeName);
        if (!l) return l.error();
        m->name = pipeName;
        m->listener = std::move(*l);
    }

    std::function<void()> run = [m] { m->Run(); };
    if (runner) {
        runner(std::move(run));
    } else {
        handle->AdoptThread(std::thread([run = std::move(run), opts = options.robust, exitCompleted] {
            try {
                robustly::Run(run, opts);
            } catch (const robustly::GiveUp& e) {
                log::Errorf("agent connection manager stopped: {}", e.what());
                exitCompleted->close();
            }
        }));
    }
    return handle;
}

}  // namespace ks::delivery
