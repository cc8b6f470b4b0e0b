#pragma once
// Where the decoders of one sniffer report, and the per-thread batch that carries
// their query events to the event queue (in the agent, through a batch target, to the
// queues of the event consumers).
//
// Handing events over one at a time costs a lock and, with a consumer that keeps up,
// a wake-up per event: on a busy capture that was half the decoding time. So each
// thread that decodes (the capture thread, each worker) keeps its own batch and the
// sniffer flushes it at explicit points: after every buffer libpcap delivers (a live
// capture's loop does not come back while no packet arrives, so nothing may wait for
// a later buffer), before
// a connection moves from the capture thread to a worker, before a worker lets go of
// a connection, and when the sniffer ends. One connection's events therefore always
// reach the queue (or each consumer's queue) in the order its decoder made them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "query/query_event.h"
#include "tcp/handler.h"

namespace ks {

using QueryEventChannel = Channel<QueryEventPtr>;
using LoginEventChannel = Channel<LoginEventCode>;

// Takes whole batches of query events from the thread that made them. The agent's
// fan-out is one: the decoding thread hands its batch to every consumer itself, which
// spares each event a hand-over to a forwarding thread (that thread's wake-ups, and the
// cache misses of touching every event once more on another core).
class QueryEventBatchTarget {
public:
    virtual ~QueryEventBatchTarget() = default;
    // Takes the events of `batch` and leaves it empty. Called from several threads at
    // once when connections are decoded by workers.
    virtual void Deliver(std::vector<QueryEventPtr>& batch) = 0;
};

// The queues the decoders of a sniffer report to; either may be null (events or
// login outcomes are then not wanted and are dropped). Query events go to `batches`
// when it is set, else to `events`.
struct DecoderOutputs {
    QueryEventChannel* events = nullptr;
    LoginEventChannel* logins = nullptr;
    QueryEventBatchTarget* batches = nullptr;
};

// A batch holds at most this many events before it goes out on its own.
inline constexpr size_t kEventBatchMax = 256;
// A live capture hands its batch over once it holds this many events or its oldest
// has waited this long, rather than after every buffer: a busy capture delivers
// small buffers every few milliseconds, and each hand-over wakes the consumer and,
// through it, every thread the events go on to. Metrics are per second, so holding
// events for a fiftieth of one costs nothing a reader sees. The count is kept small
// all the same: events handed over sooner are read while still in the caches, which
// at 20,000 queries a second saved more than the extra wake-ups cost (twice 256
// cost more, half of it a little less).
inline constexpr size_t kEventBatchHold = 128;
inline constexpr std::chrono::milliseconds kEventBatchHoldTime{20};

// The events one thread has made and not yet handed over.
class EventBatch {
public:
    explicit EventBatch(const DecoderOutputs& outputs) : target_(outputs.events), batches_(outputs.batches) {
        items_.reserve(kEventBatchMax);
    }
    explicit EventBatch(QueryEventChannel* target) : EventBatch(DecoderOutputs{.events = target}) {}
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    ~EventBatch() { Flush(); }

    void Add(QueryEventPtr event) {
        if (!target_ && !batches_) return;
        if (items_.empty()) firstAt_ = std::chrono::steady_clock::now();
        items_.push_back(std::move(event));
        if (items_.size() >= kEventBatchMax) Flush();
    }
    // Hands the batch over when it is full enough or its oldest event has waited long
    // enough (always with `now`); returns when it must be handed over at the latest,
    // none when it is empty.
    std::optional<std::chrono::steady_clock::time_point> FlushIfDue(bool now) {
        if (items_.empty()) return std::nullopt;
        const auto due = firstAt_ + kEventBatchHoldTime;
        if (now || items_.size() >= kEventBatchHold || std::chrono::steady_clock::now() >= due) {
            Flush();
            return std::nullopt;
        }
        return due;
    }
    // Sends what is held, waiting while the queue is full.
    void Flush() {
        if (items_.empty()) return;
        if (batches_) {
            batches_->Deliver(items_);
        } else {
            target_->send_all(items_);
        }
        items_.clear();
    }
    size_t size() const { return items_.size(); }

private:
    QueryEventChannel* target_;
    QueryEventBatchTarget* batches_;
    std::vector<QueryEventPtr> items_;
    std::chrono::steady_clock::time_point firstAt_;  // when the oldest held event came
};

// The sink of one tracked connection: events go into the batch of the thread that
// is decoding the connection at the moment (set by the sniffer before each call into
// the decoder), or straight to the queue when no batch is set.
class ConnectionSink final : public DecoderSink {
public:
    explicit ConnectionSink(const DecoderOutputs& outputs) : outputs_(outputs) {}

    void UseBatch(EventBatch* batch) { batch_ = batch; }

    void QueryEvent(QueryEventPtr event) override {
        if (batch_) {
            batch_->Add(std::move(event));
        } else if (outputs_.batches) {
            std::vector<QueryEventPtr> one{std::move(event)};
            outputs_.batches->Deliver(one);
        } else if (outputs_.events) {
            outputs_.events->send(std::move(event));
        }
    }
    void LoginEvent(LoginEventCode code) override {
        if (outputs_.logins) outputs_.logins->send(code);
    }
    uint64_t DropConnection(std::string_view origin) override;

private:
    DecoderOutputs outputs_;
    EventBatch* batch_ = nullptr;
};

}  // namespace ks
