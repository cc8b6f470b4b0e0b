#pragma once
// Copies every item of one queue to several outputs: the first outputs wait for room
// (lossless), the others drop the item when full, so a slow consumer there can never
// hold up the rest.
#include <memory>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "log/log.h"

namespace ks {

template <class T>
struct FanOutOutputs {
    std::vector<std::shared_ptr<Channel<T>>> outputs;  // waiting ones first
    size_t waiting = 0;
};

template <class T>
FanOutOutputs<T> MakeFanOutOutputs(size_t capacity, size_t waiting, size_t dropping) {
    FanOutOutputs<T> o;
    o.waiting = waiting;
    for (size_t i = 0; i < waiting + dropping; ++i) {
        o.outputs.push_back(std::make_shared<Channel<T>>(capacity, capacity / 2));
    }
    return o;
}

// Hands a batch to every output, one lock per output: the waiting outputs wait for
// room, the others take what fits. The last output takes the items themselves, the
// others copies made in `scratch` (kept by the caller between calls). `batch` is left
// empty.
template <class T>
void DeliverToOutputs(const FanOutOutputs<T>& out, std::vector<T>& batch, std::vector<T>& scratch) {
    const size_t n = out.outputs.size();
    for (size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        if (!last) scratch.assign(batch.begin(), batch.end());
        std::vector<T>& items = last ? batch : scratch;
        if (i < out.waiting) {
            out.outputs[i]->send_all(items);
            continue;
        }
        const size_t queued = out.outputs[i]->try_send_some(items);
        for (size_t d = queued; d < items.size(); ++d) log::Debugf("Fanout did not write to channel!");
    }
    batch.clear();
}

// Forwards until `in` is closed, then closes every output. Runs in the caller's thread.
// Items are taken and forwarded in batches of what is queued, one lock per batch and
// output instead of one per item.
template <class T>
void RunFanOut(Channel<T>& in, const FanOutOutputs<T>& out) {
    constexpr size_t kBatch = 256;
    std::vector<T> batch, scratch;
    batch.reserve(kBatch);
    while (auto item = in.receive()) {
        batch.push_back(std::move(*item));
        in.try_receive_some(batch, kBatch - 1);
        DeliverToOutputs(out, batch, scratch);
    }
    for (const auto& o : out.outputs) o->close();
}

// Creates waiting + dropping outputs of the given capacity and a thread forwarding
// into them. `in` must outlive the thread, which ends once `in` is closed.
template <class T>
struct FanOutTask {
    FanOutOutputs<T> out;
    std::jthread task;
};

template <class T>
FanOutTask<T> FanOut(Channel<T>& in, size_t capacity, size_t waiting, size_t dropping) {
    FanOutTask<T> t;
    t.out = MakeFanOutOutputs<T>(capacity, waiting, dropping);
    t.task = std::jthread([&in, out = t.out] { RunFanOut(in, out); });
    return t;
}

}  // namespace ks
