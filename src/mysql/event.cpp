#include "mysql/event.h"

namespace ks::mysql {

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
