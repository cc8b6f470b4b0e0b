#pragma once
// How long-running tasks report their state under their names. The check-in table
// implements this; tasks take it as an optional pointer (nullptr: nobody listens).
#include <string_view>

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

}  // namespace ks
