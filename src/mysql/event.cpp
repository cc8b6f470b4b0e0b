#include "mysql/event.h"

#include "core/recycling_pool.h"

namespace ks::mysql {

namespace {

// Buffers above this are released rather than kept for the next event: a rare huge
// statement must not pin its memory in the pool. With at most kMaxFreeEvents kept, the
// pool holds about 10 MiB at the very most, and only after that many events were queued
// at once.
constexpr size_t kKeptStringCapacity = 2048;
constexpr size_t kMaxFreeEvents = 2048;
using EventPool = RecyclingPool<MySQLQueryEvent, kMaxFreeEvents>;

void clearKeeping(std::string& s) {
    if (s.capacity() > kKeptStringCapacity) {
        std::string().swap(s);
    } else {
        s.clear();
    }
}

}  // namespace

std::shared_ptr<MySQLQueryEvent> NewMySQLQueryEvent() { return EventPool::Shared().Acquire(); }

void MySQLQueryEvent::RecycleReset() {
    // Runs for every event on the thread that drops it, so it resets field by field
    // rather than building a blank record. A field added to the record must be reset
    // here too (the recycling test checks each field).
    MySQLQueryEventData& d = d_;
    for (std::string* s :
         {&d.database, &d.origin, &d.user, &d.action, &d.verb, &d.text, &d.digest, &d.textEmptyReason}) {
        clearKeeping(*s);
    }
    d.tags.reset();
    if (d.uncookedText && !d.spareText && d.uncookedText->Recycle()) {
        d.spareText = std::move(d.uncookedText);
    } else {
        d.uncookedText.reset();
    }
    d.query = 0;
    d.timestamp = CaptureTime{};
    d.duration = std::chrono::nanoseconds(0);
    d.affectedRows = 0;
    d.warnings = 0;
    d.connectionId = 0;
    d.errors = 0;
    d.flags = 0;
    d.blacklist = false;
    d.truncated = false;
    if (d.textBudget) {
        d.textBudget->Release(d.textCharged);
        d.textBudget.reset();
    }
    d.textCharged = 0;
}

MySQLQueryEvent::~MySQLQueryEvent() {
    if (d_.textBudget) d_.textBudget->Release(d_.textCharged);
}

MySQLQueryEvent::MySQLQueryEvent(MySQLQueryEventData d) : d_(std::move(d)) {}

std::string MySQLQueryEvent::ConnectionId() const {
    return d_.connectionId ? std::to_string(d_.connectionId) : std::string();
}

std::string MySQLQueryEvent::Error() const { return d_.errors ? std::to_string(d_.errors) : std::string(); }

const std::vector<Tag>& MySQLQueryEvent::Tags() const {
    static const std::vector<Tag> none;
    return d_.tags ? *d_.tags : none;
}

std::string MySQLQueryEvent::Text() {
    std::lock_guard<std::mutex> lk(textMu_);
    if (d_.uncookedText) {
        d_.text = d_.uncookedText->String();
        d_.uncookedText.reset();
    }
    return d_.text;
}

bool MySQLQueryEvent::TextIsEmpty() const {
    std::lock_guard<std::mutex> lk(textMu_);
    return !d_.uncookedText && d_.text.empty();
}

}  // namespace ks::mysql
