#pragma once
// The agent's entry point: identity, option declaration and parsing, validation in a
// fixed order with one exit code per fatal condition, then the driver.
//
// Exit codes: 0 normal end, help, version, interrupt; 1 fatal log (bad options,
// missing host-id or binding, bad log type, bad patterns); 3 missing api-token;
// 4 bad proxy; 5 another instance running; 7 configuration fetch failed; 9 live
// capture without capture rights; 125 panic.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/options.h"
#include "core/error.h"

namespace ks::config {
class Config;
}

namespace ks::app {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitNoToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitNotElevated = 9;
inline constexpr int kExitPanic = 125;

// Sets the agent's identity on the registry and declares every option group in order
// (digest options, agent options, per-digest metrics and sampling options).
void DeclareAll(config::Config& cfg);

// Steps after parsing, in their fixed order: help-secret, license and build-version
// exits, log level, host-id, rights, api-token, the service (network set-up, client,
// configuration fetch), length clamps, log output, binding,
// IPv6, capture mode, digest and decoder settings. Fatal conditions end the process
// with their exit code. Adjusts `o` (clamped lengths, normalised binding, ...) and
// returns what the driver needs.
DriverSettings ValidateAndApply(AgentOptions& o, config::Config& cfg);

// The whole entry: guards, options, validation, lock, interrupt handler, then the
// driver. Returns the exit code when the driver returns normally.
int Main(int argc, char** argv);

// The lock file name of this agent for a host id: "ks-mysql-query_<id>".
std::string LockName(std::uint64_t hostId);
// Takes the single-instance lock in lock-dir; the error "Cannot lock file" when another
// instance holds it, another error when the lock folder or file cannot be made.
// Taking it again in the same process succeeds.
Error LockAgentProcess(const AgentOptions& o);
// The lock as the agent takes it: false when another instance holds it; any other
// failure is fatal with its own message.
bool TakeAgentLockOrDie(const AgentOptions& o);

// The interrupt handler: waits for the first interrupt, sends the shutdown event,
// runs the clean-up, logs the "exiting on" line and exits 0 within `wait`.
struct InterruptHandlerArgs {
    // Sends the shutdown event with the message; none when there is no API client.
    std::function<Error(const std::string& message)> sendShutdownEvent;
    std::uint64_t hostId = 0;
    std::string agentName = kAgentName;
    std::string version = kAgentVersion;
    // Clean-up run with the signal name; true for a clean end. None: no clean-up.
    std::function<bool(const std::string& signal)> cleanup;
    std::chrono::nanoseconds wait = std::chrono::milliseconds(5500);
    // The interrupt source and the exit, replaceable for tests.
    std::function<std::string()> waitForSignal;
    std::function<void(int code)> exitProcess;
    // Called once the signal has arrived, before the fields above are used: the
    // handler starts before start-up has made what it will need (the API client, the
    // driver), so what is ready at that moment is filled in then.
    std::function<void(InterruptHandlerArgs&)> completeAtSignal;
};
// Ends with exitProcess, or returns at once when the wait for a signal was cancelled
// (waitForSignal gave an empty name). A second call in one process is a programming
// fault: "HandleStandardSignals called twice".
void HandleStandardSignals(InterruptHandlerArgs args);

// True once an interrupt has stopped the running driver. From then on the interrupt
// handler ends the process within its own deadline, after the shutdown event and with
// its last log line; the driver's exit deadline must not end it sooner.
bool InterruptEndsProcess();

}  // namespace ks::app
