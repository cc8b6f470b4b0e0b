/*
 * Keeps one lock-guarded registry of named features and publishes their state on a tick-driven
 * schedule. Setters on a Feature take the registry's lock, go through reportLocked and set the
 * shared dirty flag when something visible changed. List and Loop::OnTick copy every feature into
 * an AgentFeature record under that same lock. OnTick then publishes outside the lock, comparing
 * against what was last sent so that ticks with no real difference send nothing.
 */
#include "api/features.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/gofmt.h"
#include "log/log.h"

namespace ks::api {

namespace detail {

// Shared by the Features object and by each Feature it creates, so a feature can take the lock and
// mark the list dirty without a pointer back to Features.
struct Registry {
    explicit Registry(Clock& c) : clock(c) {}
    Ts now() { return ts::FromTime(clock.Now()); }

    Clock& clock;
    mutable std::mutex mu;  // guards features, dirty, and every feature's fields
    std::map<std::string, std::shared_ptr<Feature>> features;
    // Set by any visible change and by a failed publication; only OnTick clears it.
    bool dirty = false;
};

}  // namespace detail

namespace {

// Seconds from the loop's construction to its first possible publication.
constexpr Ts kFirstPublication = 37;
// Seconds a first change after a quiet period waits so that the changes following it go out in the
// same publication.
constexpr Ts kBatching = 3;
// Seconds until the next look after a publication, or after a dirty tick whose records match what
// was last sent.
constexpr Ts kAfterSuccess = 15;
// Seconds until a retry after a failed publication; dirty is set again so the retry happens.
constexpr Ts kAfterFailure = 37;

uint8_t raw(ServiceState s) { return static_cast<uint8_t>(s); }
uint8_t raw(ServiceStateSeverity v) { return static_cast<uint8_t>(v); }

// A feature's state as a check-in state's word asks for it; none for an unknown word.
struct Mirrored {
    ServiceState state;
    const char* extra;
};
// Unknown words give no state; the caller logs them and leaves the feature unchanged.
std::optional<Mirrored> mirrorOf(const std::string& word) {
    if (word == status::kOk) return Mirrored{ServiceState::Ok, ""};
    if (word == status::kWarn || word == status::kError) return Mirrored{ServiceState::TemporaryFailure, ""};
    if (word == status::kExited || word == status::kExitedWarn) return Mirrored{ServiceState::Failed, ""};
    if (word == status::kStarted) return Mirrored{ServiceState::Initializing, ""};
    if (word == status::kTimeout) return Mirrored{ServiceState::TemporaryFailure, "timeout"};
    if (word == status::kExitedOk) return Mirrored{ServiceState::Cancelled, ""};
    if (word == status::kUnfinished) {
        return Mirrored{ServiceState::TemporaryFailure, "incorrect or missing db credentials"};
    }
    return std::nullopt;
}

// Name, Description and ts are not compared, so a refresh of a feature's timestamp alone does not
// count as a change.
bool sameContent(const AgentFeature& a, const AgentFeature& b) {
    return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
           a.Attributes == b.Attributes;
}

}  // namespace

// Switches on the raw byte, so a value cast from outside the enumerators still yields "?" instead
// of undefined text.
std::string_view ToString(ServiceState s) {
    switch (raw(s)) {
        case 1: return "Uninitialized";
        case 2: return "Unsupported";
        case 3: return "Disabled";
        case 4: return "Initializing";
        case 5: return "Cancelled";
        case 6: return "Ok";
        case 7: return "SetupRequired";
        case 8: return "TemporaryFailure";
        case 9: return "Failed";
        default: return "?";
    }
}

std::string_view ToString(ServiceStateSeverity v) {
    switch (raw(v)) {
        case 1: return "info";
        case 2: return "warn";
        case 3: return "error";
        default: return "?";
    }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
    switch (s) {
        case ServiceState::SetupRequired:
        case ServiceState::TemporaryFailure: return ServiceStateSeverity::Warn;
        case ServiceState::Failed: return ServiceStateSeverity::Error;
        default: return ServiceStateSeverity::Info;
    }
}

// For example, one feature "db" in state Ok with no attributes and ts 5 renders as
// []AgentFeature{AgentFeature{Name:"db", Description:"", State:"Ok", Severity:"info",
// StateExtra:"", Attributes:map[string]string(nil), Ts:5}}.
std::string GoSyntax(const std::vector<AgentFeature>& features) {
    std::string out = "[]AgentFeature{";
    bool first = true;
    for (const AgentFeature& f : features) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, Attributes:",
                           gofmt::Quote(f.Name), gofmt::Quote(f.Description), gofmt::Quote(f.State),
                           gofmt::Quote(f.Severity), gofmt::Quote(f.StateExtra));
        if (f.Attributes.empty()) {
            out += "map[string]string(nil)";
        } else {
            out += "map[string]string{";
            bool firstAttr = true;
            for (const auto& [k, v] : f.Attributes) {
                if (!firstAttr) out += ", ";
                firstAttr = false;
                out += gofmt::Quote(k) + ":" + gofmt::Quote(v);
            }
            out += "}";
        }
        out += fmt::format(", Ts:{}}}", f.ts);
    }
    out += "}";
    return out;
}

Feature::Feature(std::shared_ptr<detail::Registry> registry, std::string name, std::string description, Ts now)
    : r_(std::move(registry)),
      name_(std::move(name)),
      description_(std::move(description)),
      stateStartingTs_(now),
      stateLastTs_(now) {}

// The extra text is only stored when state or severity changes. Reporting TemporaryFailure twice
// with different texts keeps the first text and only moves stateLastTs_ and the report count.
void Feature::reportLocked(ServiceState s, ServiceStateSeverity v, const std::string& extra) {
    // Uninitialized (1) cannot be reported, only started from; severities above Error are
    // rejected.
    if (raw(s) < 2 || raw(s) > 9 || raw(v) > 3) throw ProgrammingFault("invalid state");
    const std::string* x = &extra;
    // The override takes its own severity and extra, so an override with Default severity still
    // gets its state's default below.
    if (s == ServiceState::Ok && okOverride_ != ServiceState::Uninitialized) {
        s = okOverride_;
        v = okOverrideSeverity_;
        x = &okOverrideExtra_;
    }
    if (v == ServiceStateSeverity::Default) v = DefaultSeverity(s);
    const Ts now = r_->now();
    if (s != state_ || v != severity_) {
        r_->dirty = true;
        state_ = s;
        severity_ = v;
        // A feature in Ok never carries an explanation, even one passed with the report.
        extra_ = s == ServiceState::Ok ? std::string() : *x;
        stateStartingTs_ = now;
    }
    stateLastTs_ = now;
    ++totalReports_;
}

AgentFeature Feature::recordLocked() const {
    AgentFeature a;
    a.Name = name_;
    a.Description = description_;
    a.State = std::string(ToString(state_));
    a.Severity = std::string(ToString(severity_));
    a.StateExtra = extra_;
    a.Attributes = attributes_;
    a.ts = stateLastTs_;
    return a;
}

void Feature::MirrorCheckin(State& state) {
    // The lambda holds a shared_ptr to this feature, so the feature lives as long as the
    // subscription does.
    state.Subscribe([self = shared_from_this()](const std::string& word) {
        const std::optional<Mirrored> m = mirrorOf(word);
        if (!m) {
            log::Warnln("MirrorCheckin: unknown checkin state", word);
            return;
        }
        self->SetStateExtra(m->state, ServiceStateSeverity::Default, m->extra);
    });
}

void Feature::OverrideOkState(ServiceState s, ServiceStateSeverity v, const std::string& extra) {
    // Unlike reportLocked this accepts Uninitialized, which turns the override off.
    if (raw(s) < 1 || raw(s) > 9 || raw(v) > 3) throw ProgrammingFault("invalid state");
    std::lock_guard<std::mutex> lk(r_->mu);
    okOverride_ = s;
    okOverrideSeverity_ = v;
    okOverrideExtra_ = extra;
}

void Feature::SetAttribute(const std::string& key, const std::string& value) {
    if (key.empty()) throw ProgrammingFault("blank attributes not allowed");
    std::lock_guard<std::mutex> lk(r_->mu);
    auto it = attributes_.find(key);
    // Re-setting an equal value leaves the timestamp and the dirty flag untouched.
    if (it != attributes_.end() && it->second == value) return;
    attributes_[key] = value;
    stateLastTs_ = r_->now();
    r_->dirty = true;
}

void Feature::SetState(ServiceState s) { SetStateExtra(s, ServiceStateSeverity::Default, ""); }

void Feature::SetStateExtra(ServiceState s, ServiceStateSeverity v, const std::string& extra) {
    std::lock_guard<std::mutex> lk(r_->mu);
    reportLocked(s, v, extra);
}

void Feature::SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity v, const std::string& extra) {
    std::lock_guard<std::mutex> lk(r_->mu);
    if (state_ == expected) reportLocked(s, v, extra);
}

void Feature::SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity v, const std::string& extra) {
    std::lock_guard<std::mutex> lk(r_->mu);
    if (state_ != excluded) reportLocked(s, v, extra);
}

FeatureStatus Feature::Status() const {
    std::lock_guard<std::mutex> lk(r_->mu);
    FeatureStatus st;
    st.name = name_;
    st.description = description_;
    st.state = state_;
    st.severity = severity_;
    st.extra = extra_;
    st.attributes = attributes_;
    st.stateStartingTs = stateStartingTs_;
    st.stateLastTs = stateLastTs_;
    st.totalReports = totalReports_;
    return st;
}

// The referenced clock is held by the registry, which features also hold, hence the lifetime rule
// on the constructor.
Features::Features(Clock* clock) : r_(std::make_shared<detail::Registry>(clock ? *clock : SystemClock::Instance())) {}

Features::~Features() {
    // The registry lists the features and every feature holds the registry: let go of
    // the list so that neither keeps the other alive.
    std::map<std::string, std::shared_ptr<Feature>> listed;
    // The lock is declared after the swapped-out map, so it is released before the features are
    // let go of.
    std::lock_guard<std::mutex> lk(r_->mu);
    listed.swap(r_->features);
}

std::shared_ptr<Feature> Features::Register(const std::string& name, const std::string& description) {
    // Built before locking because the constructor only reads the clock. A replaced feature stays
    // valid for its holders but is no longer listed or published.
    auto f = std::make_shared<Feature>(r_, name, description, r_->now());
    std::lock_guard<std::mutex> lk(r_->mu);
    r_->features[name] = f;
    r_->dirty = true;
    return f;
}

std::shared_ptr<Feature> Features::Get(const std::string& name) const {
    std::lock_guard<std::mutex> lk(r_->mu);
    auto it = r_->features.find(name);
    return it == r_->features.end() ? nullptr : it->second;
}

std::vector<AgentFeature> Features::List() const {
    std::lock_guard<std::mutex> lk(r_->mu);
    std::vector<AgentFeature> out;
    out.reserve(r_->features.size());
    for (const auto& [name, f] : r_->features) out.push_back(f->recordLocked());
    return out;
}

bool Features::Dirty() const {
    std::lock_guard<std::mutex> lk(r_->mu);
    return r_->dirty;
}

Features::Loop::Loop(Features& features, std::string agentName, uint64_t hostId, FeaturePublisher publish)
    : f_(features),
      agentName_(std::move(agentName)),
      hostId_(hostId),
      publish_(std::move(publish)),
      due_(f_.r_->now() + kFirstPublication) {}

// pause_ starts false, so the first publication after kFirstPublication is not delayed. Example:
// quiet ticks set pause_; a change seen at t=100 moves due_ to 103, and the tick at 103 publishes.
bool Features::Loop::OnTick(Ts t) {
    if (t < due_) return false;
    detail::Registry& r = *f_.r_;
    std::vector<AgentFeature> all;
    std::vector<AgentFeature> changed;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (!r.dirty) {
            pause_ = true;  // quiet: look again on every tick
            return false;
        }
        if (pause_) {
            // The first change after a quiet period: give the changes that usually
            // follow it a moment to arrive and go out together.
            due_ = t + kBatching;
            pause_ = false;
            return false;
        }
        // Cleared before publishing outside the lock, so changes made during the publication mark
        // the list dirty again.
        r.dirty = false;
        all.reserve(r.features.size());
        for (const auto& [name, f] : r.features) all.push_back(f->recordLocked());
    }
    for (const AgentFeature& a : all) {
        auto it = lastSent_.find(a.Name);
        if (it == lastSent_.end() || !sameContent(it->second, a)) changed.push_back(a);
    }
    // Dirty but identical in content, so nothing goes out and the next look is delayed as after a
    // success.
    if (changed.empty()) {
        due_ = t + kAfterSuccess;
        return false;
    }
    if (changed.size() == all.size()) {
        log::Printf("features.SendLoop: {}", GoSyntax(all));
    } else {
        log::Printf("features.SendLoop changed: {}", GoSyntax(changed));
    }
    // The full list is sent even when only some records changed; the changed subset is used only
    // for logging.
    const Error err = publish_ ? publish_(hostId_, agentName_, all) : Error("no API client to publish features with");
    if (err) {
        log::Warnln("SendLoop error:", err.text());
        {
            std::lock_guard<std::mutex> lk(r.mu);
            r.dirty = true;
        }
        due_ = t + kAfterFailure;
        return true;
    }
    // Replaced with the full list only on success, so after a failure every difference is still
    // detected on the retry.
    lastSent_.clear();
    for (AgentFeature& a : all) {
        std::string name = a.Name;
        lastSent_.emplace(std::move(name), std::move(a));
    }
    due_ = t + kAfterSuccess;
    return true;
}

void Features::SendLoop(const std::string& agentName, uint64_t hostId, const FeaturePublisher& publish,
                        Channel<TickTime>& ticks) {
    Loop loop(*this, agentName, hostId, publish);
    while (std::optional<TickTime> t = ticks.receive()) loop.OnTick(ts::FromTime(*t));
}

}  // namespace ks::api
