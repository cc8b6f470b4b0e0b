#pragma once
// The metrics-agent side of the capture agent's local connection: listens where the
// agent dials (<run-dir>/ks-mysql-metrics_<host id>/ipc), reads the agent's stream of
// query samples into the ServiceSink, and sends it, every few seconds, what an
// AgentDataSource knows about the server (variables and connection hints).
//
// The stream is untrusted: a malformed one is logged (rate limited) and its connection
// closed; the agent dials again. One agent at a time: a new connection replaces the old.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "local_service/mariadb_source.h"
#include "local_service/records.h"

namespace ks::local_service {

struct MetricsPeerOptions {
    std::string RunDir = "/var/run/kestrune";
    uint64_t HostId = 0;
    // When set, listen here instead of the path made of RunDir and HostId.
    std::string SocketPath;
    // How often the source's records are sent again (also right after a connect).
    std::chrono::milliseconds SendEvery = std::chrono::seconds(2);
};

struct MetricsPeerStats {
    uint64_t Connections = 0;
    uint64_t Samples = 0;
    uint64_t BadStreams = 0;   // connections closed over a malformed stream
    uint64_t RecordsSent = 0;  // MetricAgentData records written
};

class MetricsPeer {
public:
    // `source` may be null (no server to describe: samples are still taken).
    MetricsPeer(ServiceSink& sink, AgentDataSource* source, MetricsPeerOptions options);
    ~MetricsPeer();  // Stop()
    MetricsPeer(const MetricsPeer&) = delete;
    MetricsPeer& operator=(const MetricsPeer&) = delete;

    // Creates the socket's folder (0700) and listens; the threads start here.
    Error Start();
    // Stops listening, closes the connection and joins every thread. Idempotent.
    void Stop();

    std::string SocketPath() const;
    MetricsPeerStats Stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ks::local_service
