/*
 * Replays a capture file and tallies the resulting events. The file capture's decoder pushes
 * events into a bounded channel, a consumer thread drains it in batches into the callback, and
 * EventCounter counts events per action and verb for a sorted text report.
 */
#include "mysql/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/queue_capacities.h"
#include "core/channel.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "tcp/capture.h"

namespace ks::mysql {

void EventCounter::Add(const QueryEvent& ev) {
    // The decoder's own events give their fields without copies.
    if (const auto* my = dynamic_cast<const MySQLQueryEvent*>(&ev)) {
        add(my->data().action, my->data().verb);
    } else {
        add(ev.Action(), ev.Verb());
    }
}

void EventCounter::add(std::string_view action, std::string_view verb) {
    ++total_;
    // This is a linear search over the distinct (action, verb) pairs; total_ counts every event.
    for (Entry& e : entries_) {
        if (e.verb == verb && e.action == action) {
            ++e.count;
            return;
        }
    }
    entries_.push_back(Entry{std::string(action), std::string(verb), 1});
}

std::string EventCounter::Report() const {
    std::vector<Entry> sorted = entries_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.action, a.verb) < std::tie(b.action, b.verb); });
    std::string out;
    // Emits one tab-separated line per pair, sorted by action then verb, e.g. "query\tselect\t3",
    // followed by the total line.
    for (const Entry& e : sorted) out += fmt::format("{}\t{}\t{}\n", e.action, e.verb, e.count);
    out += fmt::format("total\t\t{}\n", total_);
    return out;
}

Error ReplayCaptureFile(const ReplayOptions& opts, const std::function<void(const QueryEventPtr&)>& onEvent) {
    auto bind = ResolveBindingOptions(opts.binding, "", opts.supportIPv6);
    if (!bind) return bind.error();
    auto mode = ParseCaptureMode(opts.captureMode);
    if (!mode) return mode.error();
    SnifferSettings s;
    s.binding = bind->binding;
    s.bindingAsWritten = bind->bindingAsWritten;
    s.supportIPv6 = bind->supportIPv6;
    s.capture.supportIPv6 = bind->supportIPv6;
    s.dumpFile = opts.file;
    s.captureMode = *mode;
    s.maxConn = opts.maxConn;
    s.streamLengthLimit = opts.streamLengthLimit;

    Channel<QueryEventPtr> events(queues::kQueryEvents, queues::kQueryEvents / 2);
    std::thread consumer([&] {
        // Whatever else is queued is taken with the first event, under one lock.
        std::vector<QueryEventPtr> batch;
        while (auto ev = events.receive()) {
            batch.push_back(std::move(*ev));
            // Events queued behind the first, up to kEventBatchMax, are taken at once; the
            // callback still sees them in the order received.
            events.try_receive_some(batch, kEventBatchMax);
            for (auto& e : batch) onEvent(e);
            batch.clear();
        }
    });
    SnifferOutputs outputs;
    outputs.decoder.events = &events;
    Error err = RunFileCapture(s, MakeHandlerFactory(), outputs);
    // Closing the channel is what lets the consumer's loop end. Joining before returning keeps the
    // callback from running after this function returns, and keeps the channel, captured by
    // reference, alive for as long as the thread runs.
    events.close();
    consumer.join();
    return err;
}

}  // namespace ks::mysql
