/*
 * Replays a capture file by building a CaptureConfig from ReplayOptions and running a single file
 * sniffer on the calling thread. A consumer thread meanwhile drains the query-event channel into
 * the caller's callback. EventCounter is a per-action and per-verb tally a caller can feed from
 * that callback. Teardown order matters: the run ends, the channel is closed, and the consumer is
 * joined, so every queued event reaches the callback before the function returns.
 */
#include "pipeline/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel.h"
#include "core/queue_capacities.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "pipeline/pipeline.h"

namespace ks {

void EventCounter::Add(const QueryEvent& ev) {
    // The decoder's own events give their fields without copies.
    if (const auto* my = dynamic_cast<const mysql::MySQLQueryEvent*>(&ev)) {
        // Other event types go through the virtual Action and Verb accessors.
        add(my->data().action, my->data().verb);
    } else {
        add(ev.Action(), ev.Verb());
    }
}

void EventCounter::add(std::string_view action, std::string_view verb) {
    ++total_;
    // A linear search that bumps the first entry matching both verb and action, or else appends a
    // new entry with count 1.
    for (Entry& e : entries_) {
        if (e.verb == verb && e.action == action) {
            ++e.count;
            return;
        }
    }
    entries_.push_back(Entry{std::string(action), std::string(verb), 1});
}

std::string EventCounter::Report() const {
    // Sorts a copy, so Report stays const and entries_ keeps its first-seen order.
    std::vector<Entry> sorted = entries_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.action, a.verb) < std::tie(b.action, b.verb); });
    std::string out;
    for (const Entry& e : sorted) out += fmt::format("{}\t{}\t{}\n", e.action, e.verb, e.count);
    out += fmt::format("total\t\t{}\n", total_);
    return out;
}

Error ReplayCaptureFile(const ReplayOptions& opts, mysql::DecoderConfigPtr decoder,
                        const std::function<void(const QueryEventPtr&)>& onEvent, ReplayStats* stats) {
    // Fields not set here keep the CaptureOptionValues defaults, for example vlan 0, a 16 MiB
    // buffer and numProcs 0.
    CaptureOptionValues v;
    v.binding = opts.binding;
    v.supportIPv6 = opts.supportIPv6;
    v.captureMode = opts.captureMode;
    v.dumpFile = opts.file;
    v.maxConn = opts.maxConn;
    v.streamLengthLimit = opts.streamLengthLimit;
    auto config = MakeCaptureConfig(v);
    // Returns before the consumer thread exists, so this path needs no join.
    if (!config) return config.error();

    QueryEventChannel events(queues::kQueryEvents, queues::kQueryEvents / 2);
    std::thread consumer([&] {
        // Whatever else is queued is taken with the first event, under one lock.
        std::vector<QueryEventPtr> batch;
        // The loop runs until receive yields no value, which the close() below brings about.
        while (auto ev = events.receive()) {
            batch.push_back(std::move(*ev));
            events.try_receive_some(batch, kEventBatchMax);
            // Events reach the callback one at a time, in the order they were taken from the
            // channel.
            for (auto& e : batch) onEvent(e);
            batch.clear();
        }
    });
    SnifferOutputs outputs;
    // Only the query-event queue is set; the other outputs keep their defaults.
    outputs.decoder.events = &events;
    const CapturePipeline pipeline(std::move(*config), mysql::MakeHandlerFactory(std::move(decoder)), outputs);
    Error err;
    auto sniffer = pipeline.OpenFile();
    if (sniffer) {
        err = pipeline.RunSniffer(**sniffer);
        // Read after Run has returned, so the count is final; it is filled even when the run ended
        // with an error.
        if (stats) stats->turnsOverLimit = (*sniffer)->TurnsOverLimit();
    } else {
        err = sniffer.error();
    }
    // Closed on both the success and the failure path so the consumer loop ends; the join keeps
    // the channel and onEvent, both captured by reference, alive until it has finished.
    events.close();
    consumer.join();
    return err;
}

}  // namespace ks
