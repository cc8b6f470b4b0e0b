#pragma once
// The capacities of the agent's process-wide queues, defined once for the agent, its
// tools, benchmarks and tests.
#include <cstddef>

namespace ks::queues {

// Decoders -> fan-out.
inline constexpr size_t kQueryEvents = 1024;
// Fan-out -> metrics loop (output 0) and sampling loop (output 1).
inline constexpr size_t kFanOut = 1024;
// Statistics producers -> aggregator sender.
inline constexpr size_t kStats = 400;
// Sampling -> metrics-agent connection: a tenth of the event queue.
inline constexpr size_t kSamples = kQueryEvents / 10;
// Sniffers -> connection-event sampler.
inline constexpr size_t kConnectionEvents = 64;
// Sniffers -> SYN response sampler.
inline constexpr size_t kSynLatency = 64;
// Decoders -> login-failure sampler.
inline constexpr size_t kLoginEvents = 64;
// Metrics agent -> decoder hints and server variables.
inline constexpr size_t kMetricAgentData = 512;
// A worker-mode connection's own packet queue.
inline constexpr size_t kConnectionPackets = 100;

}  // namespace ks::queues
