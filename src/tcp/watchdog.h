#pragma once
// The network watchdog: every minute it re-resolves the server bindings against the
// capture devices and checks that traffic flowed in both directions; when bindings
// change, stay unresolvable for 15 minutes, or no traffic is seen for 61 minutes, it
// stops every sniffer and ends the process so the supervisor restarts it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace ks {

// The text that identifies the current bindings; empty when they do not resolve.
std::string BindingFingerprint(const std::vector<std::string>& devices, const std::string& bindingText,
                               bool supportIPv6);

struct WatchdogHooks {
    // The "Pcap" check-in state.
    std::function<void()> checkinOk;
    std::function<void(const std::string&)> checkinError;
    // The driver's restart callback, run on the inactivity exit; may be empty.
    std::function<void()> exitAction;
    // Ends the process (required: only the agent decides how it ends).
    std::function<void(int code)> exitProcess;
    // Replaces BindingFingerprint (tests).
    std::function<std::string()> fingerprint;
    // Stops every sniffer; the default is StopAllSniffers.
    std::function<void()> stopSniffers;
    // Delays of the forced exit after the quit signal and after a warning.
    std::chrono::milliseconds quitExitDelay = std::chrono::seconds(10);
    std::chrono::milliseconds warnExitDelay = std::chrono::seconds(20);
};

class Watchdog {
public:
    Watchdog(std::vector<std::string> devices, std::string bindingText, bool supportIPv6, Channel<Unit>& quit,
             WatchdogHooks hooks, std::chrono::milliseconds tick = std::chrono::minutes(1));

    // Runs until the process ends (or, in tests, until a forced exit was armed and
    // the quit signal came).
    void Run();

    // One minute's evaluation; returns the warning that ends the watch, if any.
    // Run calls it on every tick; tests call it directly.
    std::optional<std::string> Tick();

    int InactiveMinutes() const { return inactive_; }
    int UnresolvableMinutes() const { return unresolvable_; }
    bool Armed() const { return armed_; }

    // Schedules the process exit (status 0) after the delay, even if other threads
    // are blocked. The timer belongs to the watchdog: destroying it (when the driver
    // has stopped it at shutdown, which has its own deadline) cancels the timer.
    void ArmForcedExit(std::chrono::milliseconds delay);

private:
    std::string fingerprint() const;

    std::vector<std::string> devices_;
    std::string bindingText_;
    bool supportIPv6_;
    Channel<Unit>& quit_;
    WatchdogHooks hooks_;
    std::chrono::milliseconds tick_;
    std::string last_;
    int unresolvable_ = 0;
    int inactive_ = 0;
    bool armed_ = false;
    bool started_ = false;
    bool lastWasInactivity_ = false;
    std::jthread forcedExit_;
};

}  // namespace ks
