#pragma once
// The agent's side of its local connection to the sibling metrics agent: it dials the
// metrics agent's socket, reads the server variables and connection hints that agent
// sends, and sends it the sampled queries.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/metric_agent_data.h"
#include "core/query_sample.h"
#include "core/task_status.h"
#include "delivery/agent_connections.h"

namespace ks::delivery {

// Sampled queries on their way to the metrics agent (the sampling loop offers them
// without waiting; this side takes them only while a peer is connected).
using SampleQueue = Channel<std::shared_ptr<QuerySample>>;

struct MetricsConnectionOptions {
    AgentConnectOptions connect;
    // A peer that takes no sample bytes for this long is dropped and dialled anew.
    std::chrono::milliseconds sampleWriteTimeout{10000};
};

// runDir/ks-mysql-metrics_<hostId>/ipc
std::string MetricsSocketPath(const std::string& runDir, uint64_t hostId);

// Reads MetricAgentData records from the connection and puts each whose type is not 0
// on `messages` (when given), waiting while it is full. Check-in state
// "collectServerVars": Warn until the first record, OK after each, Error on a read or
// decode error, which is logged ("error reading server vars: ...") and costs a
// reconnect.
CommFunc CollectServerVars(Channel<MetricAgentData>* messages, TaskStatusRecorder* recorder);

// Writes each sample of `samples` to the connection as a typed-record stream. Returns
// "reconnect" on the restart signal or a write error (logged as "error encoding
// sample: ..."), "exit" once `samples` is closed. Check-in state "forwardSamples".
CommFunc ForwardSamples(SampleQueue* samples, TaskStatusRecorder* recorder,
                        std::chrono::milliseconds writeTimeout = std::chrono::milliseconds(10000));

// Keeps the connection to the metrics agent until `exitRequest` is raised (sent on or
// closed) or `samples` is closed, then puts one value on `done` (when given) and
// returns. Dials runDir/ks-mysql-metrics_<hostId>/ipc every 250 ms while nobody
// listens there; check-in name "connectToMetrics". `samples`, `done`, `messages`,
// `exitRequest`, `recorder` and `runner` may each be null; the caller keeps the exit
// request alive until this returns. The only error is a socket path that cannot name
// a pipe, returned before anything starts.
Error ConnectToMetrics(SampleQueue* samples, Channel<Unit>* done, const std::string& runDir, uint64_t hostId,
                       Channel<MetricAgentData>* messages, Channel<Unit>* exitRequest, TaskStatusRecorder* recorder,
                       AgentRunner runner = nullptr, const MetricsConnectionOptions& options = {});

}  // namespace ks::delivery
