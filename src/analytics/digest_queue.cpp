#include "analytics/digest_queue.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace ks {

DigestQueue::DigestQueue(const DigestQueueSettings& settings, BulkCreateFunc bulkCreate, Channel<TickTime>& ticks,
                         std::function<void()> quit)
    : settings_(settings),
      bulkCreate_(std::move(bulkCreate)),
      ticks_(ticks),
      quit_(std::move(quit)),
      digestChan_(std::max<size_t>(settings.queueSize, 1)),
      dict_(std::max<uint32_t>(settings.lruCapacity, 1)) {
    sender_ = std::thread([this] { run(); });
}

DigestQueue::~DigestQueue() {
    Close();
    Wait();
}

void DigestQueue::Close() {
    digestChan_.close();
    closing_.close();
}

void DigestQueue::Wait() {
    std::lock_guard<std::mutex> lk(joinMu_);
    if (sender_.joinable()) sender_.join();
}

QueueStatus DigestQueue::QueueQueryDigest(api::Query query) {
    if (query.Id == 0 || query.Digest.empty()) return QueueStatus::Nothing;
    const uint64_t id = query.Id;
    // The look-up, the offer and the push happen under one lock, so two sightings of a
    // new digest at the same time queue it once.
    std::lock_guard<std::mutex> lk(dictMu_);
    if (dict_.Refresh(id)) return QueueStatus::Nothing;
    // Not remembered when the queue is full: the digest is offered again when the query
    // is next seen.
    if (!digestChan_.try_send(std::move(query))) return QueueStatus::Full;
    dict_.Push(id);
    return QueueStatus::Queued;
}

bool DigestQueue::Known(uint64_t id) {
    std::lock_guard<std::mutex> lk(dictMu_);
    return dict_.Refresh(id);
}

std::string DigestQueue::String() const {
    std::lock_guard<std::mutex> lk(dictMu_);
    return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", settings_.queueSize, digestChan_.size(), settings_.lruCapacity,
                       dict_.String());
}

size_t DigestQueue::BatchSize() const { return batchSize_.load(std::memory_order_relaxed); }

void DigestQueue::run() {
    RecordTask(settings_.status, kSendDigestsTask, TaskState::Started);
    struct Exit {
        DigestQueue& q;
        ~Exit() {
            if (q.quit_) q.quit_();
            RecordTask(q.settings_.status, kSendDigestsTask, TaskState::Exited);
        }
    } onExit{*this};

    bool running = true;
    Select sel;
    sel.on_receive(ticks_, [&](std::optional<TickTime> tick) {
        if (!tick) {
            // The subscription was dropped: nothing more will be sent.
            running = false;
            return;
        }
        fillPending(digestChan_.capacity());
        if (digestChan_.closed()) {
            sendEverything();
            running = false;
            return;
        }
        if (!pending_.empty()) sendOneBatch();
    });
    sel.on_receive(closing_, [&](std::optional<Unit>) {
        sendEverything();
        running = false;
    });
    while (running) sel.wait();
}

void DigestQueue::fillPending(size_t limit) {
    api::Query q;
    while (pending_.size() < limit && digestChan_.try_receive(q) == RecvStatus::Ok) {
        // At checksum level the service gets the id only.
        if (settings_.obfuscation >= 2) q.Digest.clear();
        pending_.push_back(std::move(q));
    }
}

void DigestQueue::sendEverything() {
    // Whatever was accepted is sent: the queue is closed, so nothing more arrives and the
    // list is at most twice the queue size.
    fillPending(std::numeric_limits<size_t>::max());
    if (pending_.empty()) return;
    const std::vector<api::Query> all(pending_.begin(), pending_.end());
    pending_.clear();
    RecordTask(settings_.status, kSendDigestsTask, flushQueries(all) ? TaskState::OK : TaskState::Error);
}

void DigestQueue::sendOneBatch() {
    const size_t batchSize = batchSize_.load(std::memory_order_relaxed);
    const size_t n = std::min(pending_.size(), batchSize);
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(n);
    const std::vector<api::Query> batch(pending_.begin(), end);
    if (flushQueries(batch)) {
        pending_.erase(pending_.begin(), end);
        if (n == batchSize) {
            // Three full batches in a row with more waiting than one batch holds: the API
            // keeps up, so a burst is drained with larger calls.
            if (++fullBatches_ >= 3 && pending_.size() > batchSize) {
                batchSize_.store(batchSize * 2, std::memory_order_relaxed);
                fullBatches_ = 0;
            }
        } else {
            fullBatches_ = 0;
        }
        RecordTask(settings_.status, kSendDigestsTask, TaskState::OK);
        return;
    }
    if (batchSize > 1) batchSize_.store(batchSize / 2, std::memory_order_relaxed);
    fullBatches_ = 0;
    // A large backlog is given back: forgotten ids are offered again when next seen,
    // rather than holding the queue's room for a struggling API.
    if (pending_.size() * 2 > digestChan_.capacity()) forgetPending();
    RecordTask(settings_.status, kSendDigestsTask, TaskState::Error);
}

void DigestQueue::forgetPending() {
    {
        std::lock_guard<std::mutex> lk(dictMu_);
        for (const api::Query& q : pending_) dict_.Evict(q.Id);
    }
    pending_.clear();
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& queries) {
    if (log::Enabled(log::DEBUG)) {
        for (const api::Query& q : queries) log::Debugf("-> QueryAPI: {:016x}", q.Id);
    }
    if (Error err = bulkCreate_ ? bulkCreate_(queries) : Error("no API client")) {
        log::Warnf("error sending {} digests to the API: {}", queries.size(), err.text());
        return false;
    }
    log::Debugf("Sent {} Digests to the API without error", queries.size());
    return true;
}

std::unique_ptr<DigestQueue> NewDigestQueue(const DigestQueueSettings& settings, BulkCreateFunc bulkCreate,
                                            Channel<TickTime>& ticks, std::function<void()> quit) {
    return std::make_unique<DigestQueue>(settings, std::move(bulkCreate), ticks, std::move(quit));
}

}  // namespace ks
