#pragma once
// Batched hand-over for threads that emit many items in a row (the capture and worker
// threads, whose decoders emit query events). Handing items over one at a time costs
// a lock and, with a consumer that keeps up, a wake-up per item: on a busy capture
// this was half the decoding time.
//
// Inside a SendBatchScope, BatchedSend keeps items in the calling thread's batch until
// it holds kSendBatchMax items, a send to another channel comes, or the thread reaches
// a flush point (FlushSendBatches), which the loops owning a scope call whenever they
// have handled what they were given and before they wait for more. Leaving the scope
// flushes. Outside any scope BatchedSend is a plain blocking send, so code that is not
// driven by such a loop (tests, one-off callers) sees every item at once.
#include <cstddef>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace ks {

inline constexpr size_t kSendBatchMax = 256;

namespace detail {

struct SendBatchThreadState {
    int depth = 0;
    std::vector<void (*)()> flushers;  // one per item type used in this thread
};

inline thread_local SendBatchThreadState tlsSendBatch;

template <class T>
struct SendBatch {
    Channel<T>* target = nullptr;
    std::vector<T> items;
    bool registered = false;

    static SendBatch& mine() {
        thread_local SendBatch b;
        return b;
    }
    static void flush() {
        SendBatch& b = mine();
        if (b.items.empty()) return;
        b.target->send_all(b.items);
        b.items.clear();
    }
};

}  // namespace detail

// Sends the thread's pending items. A no-op outside a scope or with nothing pending.
inline void FlushSendBatches() {
    for (auto* f : detail::tlsSendBatch.flushers) f();
}

class SendBatchScope {
public:
    SendBatchScope() { ++detail::tlsSendBatch.depth; }
    ~SendBatchScope() {
        if (--detail::tlsSendBatch.depth == 0) FlushSendBatches();
    }
    SendBatchScope(const SendBatchScope&) = delete;
    SendBatchScope& operator=(const SendBatchScope&) = delete;
};

// Returns false when the item was dropped because the channel is closed; a batched item
// is reported sent (the channel's close is only seen when the batch goes).
template <class T>
bool BatchedSend(Channel<T>& ch, T item) {
    if (detail::tlsSendBatch.depth == 0) return ch.send(std::move(item));
    auto& b = detail::SendBatch<T>::mine();
    if (!b.registered) {
        b.registered = true;
        detail::tlsSendBatch.flushers.push_back(&detail::SendBatch<T>::flush);
    }
    if (b.target != &ch) {
        detail::SendBatch<T>::flush();
        b.target = &ch;
    }
    b.items.push_back(std::move(item));
    if (b.items.size() >= kSendBatchMax) detail::SendBatch<T>::flush();
    return true;
}

}  // namespace ks
