#pragma once
// The new-digest queue: the service needs the text of every digest once, keyed by its
// query id, because the per-second metrics refer to digests by id only. The queue
// remembers which ids were already reported (a bounded LRU set), takes new ones from
// the sampling loop without ever waiting, and a sender thread posts them to the API in
// batches once a tick, growing the batch while the API keeps up and shrinking it when
// calls fail.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/sample_codes.h"
#include "api/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task_status.h"
#include "tcp/lru.h"

namespace ks {

// Posts one batch of digests; the driver passes the API client's BulkCreateQueries.
using BulkCreateFunc = std::function<Error(const std::vector<api::Query>&)>;

// The check-in name of the sender.
inline constexpr std::string_view kSendDigestsTask = "SendDigestsToAPI";

struct DigestQueueSettings {
    size_t queueSize = 500;        // digest-queue-size: queue capacity and most digests pending
    uint32_t lruCapacity = 20000;  // max-query-slots: ids remembered as reported
    int obfuscation = 0;           // query-obfuscation: 2 and up sends ids without their text
    TaskStatusRecorder* status = nullptr;
};

class DigestQueue {
public:
    static constexpr size_t kInitialBatchSize = 64;

    // Starts the sender, which does one pass per tick from `ticks`. `quit`, when given,
    // runs when the sender ends. `ticks` must outlive the queue.
    DigestQueue(const DigestQueueSettings& settings, BulkCreateFunc bulkCreate, Channel<TickTime>& ticks,
                std::function<void()> quit = nullptr);
    // Close(), then waits for the sender.
    ~DigestQueue();
    DigestQueue(const DigestQueue&) = delete;
    DigestQueue& operator=(const DigestQueue&) = delete;

    // Never waits: a set look-up and an offer to the queue. Thread-safe.
    QueueStatus QueueQueryDigest(api::Query query);
    // Whether the id was reported already; a known id is refreshed as an offer of it
    // would. Thread-safe.
    bool Known(uint64_t id);
    // Ends the queue: the sender posts everything it still holds in one call, without
    // waiting for a tick, and ends. Idempotent.
    void Close();
    // Waits until the sender has ended (after Close, or once the tick queue closed).
    // Not from the quit function, which runs on the sender thread.
    void Wait();
    // "queue[size]:waiting lru[capacity]:{ids, most recent first}"
    std::string String() const;

    // The sender's current batch size (for tests and diagnostics).
    size_t BatchSize() const;

private:
    void run();
    // Moves queued records to the pending list, at most up to `limit` pending.
    void fillPending(size_t limit);
    void sendOneBatch();
    void sendEverything();
    bool flushQueries(const std::vector<api::Query>& queries);
    void forgetPending();

    const DigestQueueSettings settings_;
    const BulkCreateFunc bulkCreate_;
    Channel<TickTime>& ticks_;
    const std::function<void()> quit_;

    Channel<api::Query> digestChan_;
    Channel<Unit> closing_;  // closed by Close() so that the sender need not wait for a tick

    mutable std::mutex dictMu_;  // guards dict_
    Lru dict_;

    // Sender state (its own thread only, except batchSize_, read by BatchSize()).
    std::deque<api::Query> pending_;
    std::atomic<size_t> batchSize_{kInitialBatchSize};
    int fullBatches_ = 0;

    std::mutex joinMu_;
    std::thread sender_;
};

// The queue as the run loop makes it: started on `ticks`, no quit function.
std::unique_ptr<DigestQueue> NewDigestQueue(const DigestQueueSettings& settings, BulkCreateFunc bulkCreate,
                                            Channel<TickTime>& ticks, std::function<void()> quit = nullptr);

}  // namespace ks
