#include "delivery/metrics_connection.h"

#include <fmt/format.h>

#include "delivery/gob.h"
#include "log/log.h"

namespace ks::delivery {

std::string MetricsSocketPath(const std::string& runDir, uint64_t hostId) {
    std::string dir = runDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return fmt::format("{}/{}_{}/ipc", dir, "ks-mysql-metrics", hostId);
}

CommFunc CollectServerVars(Channel<MetricAgentData>* messages, TaskStatusRecorder* recorder) {
    return [messages, recorder](const PipeConnPtr& conn, const RestartSignalPtr& restart) -> int {
        constexpr std::string_view kState = "collectServerVars";
        RecordTask(recorder, kState, TaskState::Warn);
        gob::MetricAgentDataReader reader([conn](char* buf, size_t n) -> Result<size_t> { return conn->Read(buf, n); });
        for (;;) {
            auto rec = reader.Next();
            if (!rec) {
                // Our own teardown of the connection is no fault of the peer's.
                if (restart->IsRaised()) return kCommReconnect;
                RecordTask(recorder, kState, TaskState::Error);
                log::Warnf("error reading server vars: {}", rec.error().text());
                return kCommReconnect;
            }
            if (rec->Type != 0 && messages) {
                // Wait while the decoder's queue is full, but not past a teardown of
                // this connection: a shutdown must never wait on that queue.
                while (!messages->try_send(*rec)) {
                    if (messages->closed()) break;
                    Unit u;
                    if (restart->C().receive_for(u, std::chrono::milliseconds(5)) == RecvStatus::Closed) {
                        return kCommReconnect;
                    }
                }
            }
            RecordTask(recorder, kState, TaskState::OK);
        }
    };
}

CommFunc ForwardSamples(SampleQueue* samples, TaskStatusRecorder* recorder, std::chrono::milliseconds writeTimeout) {
    return [samples, recorder, writeTimeout](const PipeConnPtr& conn, const RestartSignalPtr& restart) -> int {
        constexpr std::string_view kState = "forwardSamples";
        RecordTask(recorder, kState, TaskState::Warn);
        // A peer that stops reading must not hold the stream forever: each record has
        // a deadline, and a missed one costs a reconnect.
        gob::QuerySampleEncoder encoder([&conn, writeTimeout](std::string_view bytes) {
            conn->SetWriteDeadline(std::chrono::steady_clock::now() + writeTimeout);
            return conn->Write(bytes);
        });
        bool ok = false;  // the state last recorded was OK: record changes only, not every sample
        int result = -1;
        Select sel;
        sel.on_receive(restart->C(), [&](std::optional<Unit>) { result = kCommReconnect; });
        sel.on_receive(*samples, [&](std::optional<std::shared_ptr<QuerySample>> s) {
            if (!s) {
                result = kCommExit;
                return;
            }
            if (!*s) return;
            if (Error e = encoder.Encode(**s)) {
                RecordTask(recorder, kState, TaskState::Error);
                log::Warnf("error encoding sample: {}", e.text());
                result = kCommReconnect;
                return;
            }
            if (!ok) {
                RecordTask(recorder, kState, TaskState::OK);
                ok = true;
            }
        });
        while (result < 0) sel.wait();
        return result;
    };
}

Error ConnectToMetrics(SampleQueue* samples, Channel<Unit>* done, const std::string& runDir, uint64_t hostId,
                       Channel<MetricAgentData>* messages, Channel<Unit>* exitRequest, TaskStatusRecorder* recorder,
                       AgentRunner runner, const MetricsConnectionOptions& options) {
    std::vector<CommFunc> handlers{CollectServerVars(messages, recorder)};
    if (samples) handlers.push_back(ForwardSamples(samples, recorder, options.sampleWriteTimeout));
    // The caller owns the exit request and outlives this call, which waits for the
    // manager to stop: share it without taking ownership.
    std::shared_ptr<Channel<Unit>> request;
    if (exitRequest) request = std::shared_ptr<Channel<Unit>>(std::shared_ptr<void>(), exitRequest);
    auto conn = ConnectAgents(MetricsSocketPath(runDir, hostId), "connectToMetrics", true, std::move(runner),
                              std::move(handlers), recorder, std::move(request), options.connect);
    if (!conn) return conn.error();
    (*conn)->Wait();
    conn->reset();  // joins the manager's thread when the default runner started one
    if (done) done->send(Unit{});
    return {};
}

}  // namespace ks::delivery
