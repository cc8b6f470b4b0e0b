#include "mysql/event.h"

#include "core/recycling_pool.h"

namespace ks::mysql {

namespace {

// Buffers above this are released rather than kept for the next event: a rare huge
// statement must not pin its memory in the pool.
constexpr size_t kKeptStringCapacity = 4096;

void clearKeeping(std::string& s) {
    if (s.capacity() > kKeptStringCapacity) {
        std::string().swap(s);
    } else {
        s.clear();
    }
}

}  // namespace

std::shared_ptr<MySQLQueryEvent> NewMySQLQueryEvent() { return RecyclingPool<MySQLQueryEvent>::Shared().Acquire(); }

void MySQLQueryEvent::RecycleReset() {
    // Every field goes back to its default; the string buffers are moved aside first and
    // put back empty.
    MySQLQueryEventData& d = d_;
    std::string* const strings[] = {&d.database, &d.origin, &d.user,   &d.action,
                                    &d.verb,     &d.text,   &d.digest, &d.textEmptyReason};
    std::string kept[std::size(strings)];
    for (size_t i = 0; i < std::size(strings); ++i) {
        clearKeeping(*strings[i]);
        kept[i] = std::move(*strings[i]);
    }
    d = MySQLQueryEventData{};
    for (size_t i = 0; i < std::size(strings); ++i) *strings[i] = std::move(kept[i]);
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
