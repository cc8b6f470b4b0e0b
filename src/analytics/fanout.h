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

// Forwards until `in` is closed, then closes every output. Runs in the caller's thread.
// Items are taken and forwarded in batches of what is queued, one lock per batch and
// output instead of one per item.
template <class T>
void RunFanOut(Channel<T>& in, const FanOutOutputs<T>& out) {
    constexpr size_t kBatch = 256;
    std::vector<T> batch, copy;
    batch.reserve(kBatch);
    while (auto item = in.receive()) {
        batch.clear();
        batch.push_back(std::move(*item));
        in.try_receive_some(batch, kBatch - 1);
        for (size_t i = 0; i < out.outputs.size(); ++i) {
            if (i < out.waiting) {
                copy.assign(batch.begin(), batch.end());
                out.outputs[i]->send_all(copy);
                continue;
            }
            copy.assign(batch.begin(), batch.end());
            const size_t queued = out.outputs[i]->try_send_some(copy);
            for (size_t d = queued; d < copy.size(); ++d) log::Debugf("Fanout did not write to channel!");
        }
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
