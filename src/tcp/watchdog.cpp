/*
 * Watches the capture bindings and the sniffer traffic on a fixed tick, and ends the watch with a
 * forced process exit. Run waits on the quit channel until each tick's deadline, then calls Tick.
 * Tick compares the current binding fingerprint with the first resolved one and counts ticks
 * without request and response traffic. Any warning it returns makes Run arm a delayed exit, stop
 * the sniffers and block until quit is closed. Counts are in ticks, which are minutes by default.
 */
#include "tcp/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/error.h"

#include "capture/bindings.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace ks {
namespace {

// Joins with single spaces inside brackets, e.g. {"eth0","lo"} gives "[eth0 lo]".
std::string listText(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
}

}  // namespace

std::string BindingFingerprint(const std::vector<std::string>& devices, const std::string& bindingText,
                               bool supportIPv6) {
    std::vector<std::string> devs = devices;
    // Only a discovered list is sorted, so enumeration order cannot change the fingerprint; if
    // discovery fails, devs stays empty and the result is "".
    if (devs.empty()) {
        auto names = NetworkDevices();
        if (names) devs = *names;
        std::sort(devs.begin(), devs.end());
    }
    auto parsed = ParseBindings(bindingText, true);
    if (!parsed) return "";
    std::string fp;
    for (const auto& d : devs) {
        Netdevice nd = DenormalizeBindings(parsed->GetBinds(), supportIPv6, true, d);
        // Devices with no resolved binds add nothing, so if none resolve the result is empty,
        // which Tick counts as unresolvable; otherwise it reads like "eth0-b1-b2-".
        if (nd.Binds.empty()) continue;
        fp += d + "-";
        for (const auto& b : nd.Binds) fp += b.String() + "-";
    }
    return fp;
}

Watchdog::Watchdog(std::vector<std::string> devices, std::string bindingText, bool supportIPv6, Channel<Unit>& quit,
                   WatchdogHooks hooks, std::chrono::milliseconds tick)
    : devices_(std::move(devices)),
      bindingText_(std::move(bindingText)),
      supportIPv6_(supportIPv6),
      quit_(quit),
      hooks_(std::move(hooks)),
      tick_(tick) {
    if (!hooks_.exitProcess) throw ProgrammingFault("Watchdog without an exit hook");
    if (!hooks_.stopSniffers) hooks_.stopSniffers = [] { StopAllSniffers(); };
}

std::string Watchdog::fingerprint() const {
    return hooks_.fingerprint ? hooks_.fingerprint() : BindingFingerprint(devices_, bindingText_, supportIPv6_);
}

void Watchdog::ArmForcedExit(std::chrono::milliseconds delay) {
    armed_ = true;
    // Assigning destroys any earlier jthread, which requests stop and joins it, so re-arming
    // replaces the pending timer rather than adding one.
    forcedExit_ = std::jthread([delay, exitProcess = hooks_.exitProcess](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lk(mu);
        // The predicate is always false, so wait_for returns false on both timeout and stop; the
        // stop_requested check tells them apart.
        if (cv.wait_for(lk, stop, delay, [] { return false; })) return;
        if (!stop.stop_requested()) exitProcess(0);
    });
}

std::optional<std::string> Watchdog::Tick() {
    if (!started_) {
        last_ = fingerprint();
        started_ = true;
    }
    std::optional<std::string> msg;
    bool inactivity = false;
    const std::string now = fingerprint();
    const std::string head = fmt::format("Bindings ({}/{}/{})", listText(devices_), bindingText_, supportIPv6_);
    // last_ stays the first resolved fingerprint, so changes are reported against it.
    // unresolvable_ counts empty ticks until one matches last_ again; only reaching exactly 15
    // warns.
    if (!last_.empty()) {
        if (now == last_) {
            unresolvable_ = 0;
        } else if (!now.empty()) {
            msg = fmt::format("{} changed from {{{}}} to {{{}}}", head, last_, now);
        } else if (++unresolvable_ == 15) {
            msg = fmt::format("{} changed from {{{}}} to {{{}}}", head, last_, "unresolvable");
        }
    } else if (now.empty()) {
        if (++unresolvable_ == 15) msg = "Could not resolve bindings";
    } else {
        last_ = now;
        unresolvable_ = 0;
    }

    if (hooks_.exitAction) {
        const bool resp = TakeResponseSeen();
        // The request flag is only taken when a response was seen.
        const bool req = resp && TakeRequestSeen();
        if (resp && req) {
            if (hooks_.checkinOk) hooks_.checkinOk();
            inactive_ = 0;
        } else {
            // Errors are reported from the second consecutive idle tick on.
            if (inactive_ != 0 && hooks_.checkinError) hooks_.checkinError("");
            ++inactive_;
            if (inactive_ <= 60) {
                log::Debugf("Network watchdog inactivityMinutes = {}", inactive_);
            } else if (inactive_ == 61 && !msg) {
                msg = fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactive_);
                inactivity = true;
            }
        }
    }
    lastWasInactivity_ = inactivity;
    return msg;
}

void Watchdog::Run() {
    try {
        if (!started_) {
            last_ = fingerprint();
            started_ = true;
        }
        log::Debugf("Network watchdog started");
        // Deadlines advance from the previous deadline, not from now, so slow ticks do not shift
        // the schedule.
        auto next = std::chrono::steady_clock::now() + tick_;
        for (;;) {
            Unit u;
            const RecvStatus st = quit_.receive_until(u, next);
            if (st == RecvStatus::Ok || st == RecvStatus::Closed) {
                log::Debugf("Network watchdog was asked to quit");
                ArmForcedExit(hooks_.quitExitDelay);
                hooks_.stopSniffers();
                return;
            }
            next += tick_;
            if (auto msg = Tick()) {
                log::Warnf("{}", *msg);
                ArmForcedExit(hooks_.warnExitDelay);
                if (lastWasInactivity_ && hooks_.exitAction) hooks_.exitAction();
                hooks_.stopSniffers();
                // Run does not return until quit is closed; meanwhile the armed timer can end the
                // process.
                quit_.receive();  // until the driver closes the stop queue
                log::Debugf("BreakLoop worked");
                return;
            }
        }
    } catch (const std::exception& e) {
        log::Errorf("Network watchdog fault: {}", e.what());
        // A fault before any arm only logs and returns; after an arm the process exits at once.
        if (armed_) hooks_.exitProcess(0);
    }
}

}  // namespace ks
