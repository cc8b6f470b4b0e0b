/*
 * Runs the agent's background threads and the tasks that belong to no subsystem. TaskGroup starts
 * one thread per task. Each thread shares a done flag with its list entry, so Running can answer
 * without joining. An escaped exception ends the whole process with code 2, and so does RunOrExit
 * when the robust runner gives up. The query-log flusher and the API traffic worker both loop on a
 * tick queue until it closes; the traffic worker turns cumulative counters into telemetry samples.
 */
#include "app/tasks.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/throw_stack.h"
#include "core/ts.h"
#include "log/log.h"

namespace ks::app {

void TaskGroup::Go(std::string name, std::function<void()> body) {
    // The flag is shared between the thread and its Task entry, so it stays valid after the entry
    // is moved by a vector grow or by JoinAll's swap.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, name, body = std::move(body), done] {
        std::string fault;
        try {
            body();
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "unknown exception";
        }
        if (!fault.empty()) {
            const std::string report = fmt::format("panic: {} (task {})\n\n{}", fault, name, FaultStack());
            log::Errorf("{}", report);
            std::fprintf(stderr, "%s\n", report.c_str());
            // Every output stream is flushed here because std::_Exit does not flush stdio buffers.
            std::fflush(nullptr);
            if (exitProcess_) {
                exitProcess_(2);
            } else {
                std::_Exit(2);
            }
        }
        // This is reached only on a normal return, since a fault has already ended the process.
        done->store(true);
    });
    // The thread is already running when its entry is added, so a body can finish before it is
    // listed; its flag is true by then, and Running skips it.
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(Task{std::move(name), std::move(t), std::move(done)});
}

void TaskGroup::JoinAll() {
    // Tasks are taken in batches and joined without the lock, so Go is never blocked. Any task
    // started while a batch is being joined is picked up on the next round, and the method returns
    // only once the list is found empty.
    for (;;) {
        std::vector<Task> batch;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (tasks_.empty()) return;
            batch.swap(tasks_);
        }
        for (auto& t : batch) {
            if (t.thread.joinable()) t.thread.join();
        }
    }
}

std::vector<std::string> TaskGroup::Running() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& t : tasks_) {
        // Entries stay in the list until JoinAll takes them, so the done flag is what filters out
        // finished bodies.
        if (!t.done->load()) out.push_back(t.name);
    }
    return out;
}

int RunOrExit(const std::function<void()>& task, const robustly::RunOptions& options) {
    try {
        return robustly::Run(task, options);
    } catch (const robustly::GiveUp& e) {
        std::fprintf(stderr, "panic: %s\n", e.what());
        std::fflush(nullptr);
        std::_Exit(2);
    }
}

void StartRobust(TaskGroup& group, std::string name, std::function<void()> task, robustly::RunOptions options) {
    group.Go(std::move(name), [task = std::move(task), options = std::move(options)] { RunOrExit(task, options); });
}

void FlushQueryLogOnTicks(Subscriber& subscription, CsvWriter& writer) {
    auto& ticks = subscription.C();
    while (ticks.receive()) {
        // Flush errors are logged only at debug level, and the loop keeps flushing on later ticks.
        if (Error e = writer.Flush()) log::Debugf("query log: {}", e.text());
    }
    subscription.Unsubscribe();
}

void ApiTrafficWorker(const std::function<ApiTraffic()>& read, Channel<Sample>& stats, uint64_t hostId,
                      const std::string& agentName, TickQueue& ticks, const TaskStateHooks& state) {
    // The exit hook runs however the worker leaves, by return or by exception.
    struct ExitGuard {
        const TaskStateHooks& s;
        ~ExitGuard() {
            if (s.exit) s.exit();
        }
    } guard{state};
    const std::string prefix = "agents." + ScrubMetricNameComponent(agentName) + ".api.";
    // These hold the totals seen at the previous tick, for the agent-wide counts. With bytesSent
    // at 100 and then 250, the counts are 100 and 150. If the total drops to 200, nothing is added
    // and 250 is kept, so a later 300 counts 50.
    uint64_t lastBytes = 0;
    uint64_t lastRequests = 0;
    while (auto tick = ticks.receive()) {
        const ApiTraffic t = read();
        Sample s;
        s.Host = hostId;
        s.Timestamp = ts::FromTime(*tick);
        s.Add(prefix + "total.req_count", static_cast<double>(t.requestCount), specimen_type::Delta);
        s.Add(prefix + "total.bytes_sent", static_cast<double>(t.bytesSent), specimen_type::Delta);
        if (t.bytesSent > lastBytes) {
            s.Add("agents.all.api.total.bytes_sent", static_cast<double>(t.bytesSent - lastBytes),
                  specimen_type::Count);
            lastBytes = t.bytesSent;
        }
        if (t.requestCount > lastRequests) {
            s.Add("agents.all.api.total.req_count", static_cast<double>(t.requestCount - lastRequests),
                  specimen_type::Count);
            lastRequests = t.requestCount;
        }
        for (const auto& [path, bytes] : t.bytesSentByPath) {
            s.Add(prefix + ScrubMetricNameComponent(path) + ".bytes_sent", static_cast<double>(bytes),
                  specimen_type::Delta);
        }
        // The OK hook runs only after the sample has been queued.
        stats.send(std::move(s));
        if (state.ok) state.ok();
    }
}

}  // namespace ks::app
