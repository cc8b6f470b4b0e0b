#pragma once
// The state of each user-visible feature as the service shows it: whether it works, is
// disabled, or fails and why. Features are registered by name; any part of the agent
// can set a feature's state, severity, explanation and attributes, or make it follow a
// check-in state. A loop publishes the whole list when something changed, batching
// changes that come close together and never more often than every 15 seconds.
//
// Usage: the app creates one Features registry, registers its features, and runs
// SendLoop on the "FeatureSendLoop" subscription's ticks with a publisher bound to its
// Client (FeaturesThrough).
//
// One lock, the registry's, covers the registry, every feature's fields and the dirty
// flag. Invalid states and blank attribute keys are programming faults.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ts.h"

namespace ks::api {

enum class ServiceState : uint8_t {
    Uninitialized = 1,
    Unsupported = 2,
    Disabled = 3,
    Initializing = 4,
    Cancelled = 5,
    Ok = 6,
    SetupRequired = 7,
    TemporaryFailure = 8,
    Failed = 9,
};

// 0 when setting means the default severity of the state.
enum class ServiceStateSeverity : uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string_view ToString(ServiceState s);
// "info", "warn", "error"; "?" for any other value.
std::string_view ToString(ServiceStateSeverity v);
// The severity a state gets when none is given: info, warn for SetupRequired and
// TemporaryFailure, error for Failed.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// What a feature holds, as a copy.
struct FeatureStatus {
    std::string name;
    std::string description;
    ServiceState state = ServiceState::Uninitialized;
    ServiceStateSeverity severity = ServiceStateSeverity::Info;
    std::string extra;
    std::map<std::string, std::string> attributes;
    Ts stateStartingTs = 0;  // last change of state or severity
    Ts stateLastTs = 0;      // last report or attribute change
    uint32_t totalReports = 0;
};

namespace detail {
struct Registry;
}

class Feature : public std::enable_shared_from_this<Feature> {
public:
    Feature(std::shared_ptr<detail::Registry> registry, std::string name, std::string description, Ts now);
    Feature(const Feature&) = delete;
    Feature& operator=(const Feature&) = delete;

    // Follows the check-in state from its next change on (the feature is kept alive by
    // the state's subscription).
    void MirrorCheckin(State& state);
    // Later reports of Ok are replaced by this state; Uninitialized removes the override.
    void OverrideOkState(ServiceState s, ServiceStateSeverity v, const std::string& extra);
    // An empty key is a programming fault; storing the value a key already has is no
    // change.
    void SetAttribute(const std::string& key, const std::string& value);
    void SetState(ServiceState s);
    void SetStateExtra(ServiceState s, ServiceStateSeverity v, const std::string& extra);
    // Reports only when the current state is `expected`.
    void SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity v, const std::string& extra);
    // Reports only when the current state is not `excluded`.
    void SetStateIfNot(ServiceState excluded, ServiceState s, ServiceStateSeverity v, const std::string& extra);

    FeatureStatus Status() const;
    const std::string& Name() const { return name_; }

private:
    friend class Features;
    // Under the registry's lock.
    void reportLocked(ServiceState s, ServiceStateSeverity v, const std::string& extra);
    AgentFeature recordLocked() const;

    const std::shared_ptr<detail::Registry> r_;
    const std::string name_;
    const std::string description_;
    // The fields below are guarded by the registry's lock.
    ServiceState state_ = ServiceState::Uninitialized;
    ServiceStateSeverity severity_ = ServiceStateSeverity::Info;
    std::string extra_;
    ServiceState okOverride_ = ServiceState::Uninitialized;  // Uninitialized: none
    ServiceStateSeverity okOverrideSeverity_ = ServiceStateSeverity::Default;
    std::string okOverrideExtra_;
    std::map<std::string, std::string> attributes_;
    Ts stateStartingTs_ = 0;
    Ts stateLastTs_ = 0;
    uint32_t totalReports_ = 0;
};

// Publishes the full list; the app binds it to Client::PublishFeatures.
using FeaturePublisher =
    std::function<Error(uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features)>;

inline FeaturePublisher FeaturesThrough(Client& client) {
    return [&client](uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features) {
        return client.PublishFeatures(host, agent, features).err;
    };
}

// The INFO rendering of a list of records: every record with its field names, strings
// quoted, attributes in key order.
std::string GoSyntax(const std::vector<AgentFeature>& features);

class Features {
public:
    // The clock decides every time of the registry and its loop; null means the system
    // clock. It must outlive the registry and its features.
    explicit Features(Clock* clock = nullptr);
    // Features handed out stay usable (they keep the registry's lock alive) but are no
    // longer listed.
    ~Features();
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    // A new feature in state Uninitialized, replacing one of the same name.
    std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
    std::shared_ptr<Feature> Get(const std::string& name) const;

    // The full list as it would be published, in name order.
    std::vector<AgentFeature> List() const;
    bool Dirty() const;

    // The publication schedule of one run of SendLoop.
    class Loop {
    public:
        Loop(Features& features, std::string agentName, uint64_t hostId, FeaturePublisher publish);
        // One tick at Unix second t. True when it published (successfully or not).
        bool OnTick(Ts t);

    private:
        Features& f_;
        const std::string agentName_;
        const uint64_t hostId_;
        const FeaturePublisher publish_;
        Ts due_;
        bool pause_ = false;
        std::map<std::string, AgentFeature> lastSent_;
    };

    // Publishes the features from 37 s after its start until the tick queue closes.
    void SendLoop(const std::string& agentName, uint64_t hostId, const FeaturePublisher& publish,
                  Channel<TickTime>& ticks);

private:
    std::shared_ptr<detail::Registry> r_;
};

}  // namespace ks::api
