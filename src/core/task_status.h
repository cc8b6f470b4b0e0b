#pragma once
// How long-running tasks report their state under their names. The check-in table
// implements this; tasks take it as an optional pointer (nullptr: nobody listens).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/ticker.h"

namespace ks {

enum class TaskState { Started, OK, Warn, Error, Exited };

class TaskStatusRecorder {
public:
    virtual ~TaskStatusRecorder() = default;
    virtual void Update(std::string_view task, TaskState state) = 0;
};

inline void RecordTask(TaskStatusRecorder* r, std::string_view task, TaskState state) {
    if (r) r->Update(task, state);
}

// Records Started now and Exited when the scope ends, also by exception.
class TaskStatusScope {
public:
    TaskStatusScope(TaskStatusRecorder* r, std::string_view task) : r_(r), task_(task) {
        RecordTask(r_, task_, TaskState::Started);
    }
    ~TaskStatusScope() { RecordTask(r_, task_, TaskState::Exited); }
    TaskStatusScope(const TaskStatusScope&) = delete;
    TaskStatusScope& operator=(const TaskStatusScope&) = delete;

private:
    TaskStatusRecorder* r_;
    std::string_view task_;
};

// The one wrapper of the ticker-driven tasks: records "Started" under `statusName` now
// and "Exited" at the end (nothing when `status` is null), keeps `subscription`
// subscribed to the ticker while the worker runs, and closes `done` (when given) last.
// A worker that throws is unsubscribed and recorded as exited all the same.
inline void RunTickerTask(Ticker& ticker, std::string_view subscription, TaskStatusRecorder* status,
                          std::string_view statusName, Channel<Unit>* done,
                          const std::function<void(Channel<TickTime>&)>& worker) {
    struct Closer {
        Channel<Unit>* done;
        ~Closer() {
            if (done) done->close();
        }
    } closer{done};
    TaskStatusScope scope(status, statusName);
    const std::shared_ptr<Subscriber> sub = ticker.Subscribe(std::string(subscription));
    struct Unsubscriber {
        Subscriber& s;
        ~Unsubscriber() { s.Unsubscribe(); }
    } unsub{*sub};
    worker(sub->C());
}

}  // namespace ks
