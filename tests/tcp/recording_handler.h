#pragma once
// A decoder that records what connection tracking hands it, for tests.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/handler.h"
#include "tcp/reader.h"

namespace ks::testing {

struct Call {
    std::string kind;   // "req", "resp", "reset", "clear", "gap", "closed", "conninfo"
    std::string bytes;  // readable bytes at the call (req/resp), or the hint's name
    CaptureTime time{};
    std::string origin;
    uint32_t packets = 0;  // packets in the stream
};

// Shared log of every call of every handler the factory made.
struct CallLog {
    std::mutex mu;
    std::vector<std::vector<Call>> perHandler;
    size_t add() {
        std::lock_guard<std::mutex> lk(mu);
        perHandler.emplace_back();
        return perHandler.size() - 1;
    }
    void push(size_t h, Call c) {
        std::lock_guard<std::mutex> lk(mu);
        perHandler[h].push_back(std::move(c));
    }
    std::vector<Call> of(size_t h) {
        std::lock_guard<std::mutex> lk(mu);
        return perHandler.at(h);
    }
};

// Decides the answer to a request or response call; the default consumes.
using Policy = std::function<DecoderResponse(bool isRequest, TcpReader& reader)>;

class RecordingHandler : public TcpConnectionHandler {
public:
    RecordingHandler(std::shared_ptr<CallLog> log, Policy policy) : log_(std::move(log)), policy_(std::move(policy)) {
        id_ = log_->add();
    }
    void OnClear() override { log_->push(id_, {"clear", {}, {}, {}, 0}); }
    void OnConninfo(const MetricAgentData& r) override { log_->push(id_, {"conninfo", r.Name, {}, {}, 0}); }
    void OnReset() override { log_->push(id_, {"reset", {}, {}, {}, 0}); }
    void OnStreamGap() override { log_->push(id_, {"gap", {}, {}, {}, 0}); }
    void OnClosed(CaptureTime t) override { log_->push(id_, {"closed", {}, t, {}, 0}); }
    DecoderResponse OnRequest(CaptureTime t, TcpReader& r) override { return on(true, t, r); }
    DecoderResponse OnResponse(CaptureTime t, TcpReader& r) override { return on(false, t, r); }

private:
    DecoderResponse on(bool req, CaptureTime t, TcpReader& r) {
        std::string bytes(r.RemainingBytes(), '\0');
        r.Peek(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        log_->push(id_, {req ? "req" : "resp", bytes, t, r.GetOrigin(), uint32_t(r.Stream().size())});
        return policy_ ? policy_(req, r) : DecoderResponse::Consumed;
    }
    std::shared_ptr<CallLog> log_;
    Policy policy_;
    size_t id_;
};

inline TcpConnectionHandlerFactory RecordingFactory(std::shared_ptr<CallLog> log, Policy policy = nullptr) {
    return [log, policy](DecoderSink&) { return std::make_unique<RecordingHandler>(log, policy); };
}

}  // namespace ks::testing
