#pragma once
// The aggregator sender: takes Samples off the shared statistics queue, flattens them
// into observations and writes them to the aggregator in binary datagrams (paced within
// each second) or text lines.
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"

namespace ks {

// Default aggregator addresses, tried in this order. The local socket comes first: on
// a host where the aggregator listens there it avoids UDP loss; where it does not, the
// choice falls back to UDP once the start-up budget has run out.
inline constexpr std::string_view kDefaultAggregatorSocket = "/var/run/kestrune/ks-aggregator/ks-aggregator.sock";
inline constexpr std::string_view kDefaultAggregatorUdp = "127.0.0.1:8034";
std::vector<std::string> DefaultAggregatorUris();

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Logs a message at most once per interval; the first occurrence always passes.
class RateLimitedLog {
public:
    explicit RateLimitedLog(std::chrono::steady_clock::duration every = std::chrono::seconds(60)) : every_(every) {}
    bool Allow();

private:
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point last_{};
    bool logged_ = false;
};

// "agents.<scrubbed agent name>.metrics_sent.count"
std::string SentCountName(std::string_view agentName);

// Adds the sent-count point (the number of points before it whose names are at most
// maxNameLen bytes: longer ones are refused, not sent) unless the agent name is empty.
// Returns false for a sample without points, which is not to be sent.
bool AddSentCount(Sample& sample, const std::string& sentCountName,
                  size_t maxNameLen = std::numeric_limits<size_t>::max());

namespace aggregator {

struct SenderOptions {
    std::string agentName;
    // Whether a failure to make the client names the address ("unable to create client for ...").
    bool haveLogger = true;
    // Wall clock deciding the pacing within a second; the system clock when empty.
    WallClock clock;
};

// Text-line sender. Ends when `samples` is closed, then puts one value on `done`.
// Returns at once with an error when no client can be made for the address (or it is
// a stream socket, which the text form does not support).
Error SendToAggregator(Channel<Sample>& samples, Channel<Unit>* done, std::string_view address,
                       const SenderOptions& opts);
// Binary sender: paced 508-byte datagrams over UDP, 7735-byte writes over a stream.
// Returns at once with an error when no client can be made for the address.
Error SendGobsToAggregator(Channel<Sample>& samples, Channel<Unit>* done, std::string_view address,
                           const SenderOptions& opts);

}  // namespace aggregator

struct AggregatorSettings {
    std::vector<std::string> uris = DefaultAggregatorUris();  // aggr-uri
    bool binary = true;                                       // aggr-bin-proto
    std::string agentName = "ks-mysql-query";
    std::chrono::milliseconds budget{4000};  // shared by all addresses
    std::chrono::milliseconds retryDelay{300};
    TaskStatusRecorder* status = nullptr;
    WallClock clock;
};

// Tries each address in order (creating and probing a client with an empty write)
// until one works or the shared budget is spent. Returns the chosen address, or the
// error "No valid aggregator URIs".
Result<std::string> ChooseAggregator(const AggregatorSettings& settings);

// Chooses the aggregator and runs the binary or text sender on it until `samples` is
// closed; `done` then receives one value. Returns an error, without running, when no
// address is usable ("No valid aggregator URIs"): the caller decides whether the agent
// can go on without its aggregator.
Error SendToAggregator(const AggregatorSettings& settings, Channel<Sample>& samples, Channel<Unit>* done);

}  // namespace ks
