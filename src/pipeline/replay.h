#pragma once
// Replays a capture file through the capture pipeline with the MySQL decoder and hands
// every query event, in emission order, to a callback: what ks-query-events, the
// replay benchmark and the decoder's replay tests run.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mysql/config.h"
#include "query/query_event.h"

namespace ks {

// The options a replay takes, as the agent's options of the same names.
struct ReplayOptions {
    std::string file;
    std::string binding;               // as the binding option takes it
    std::string captureMode = "sync";  // sync | async | auto
    std::string supportIPv6 = "auto";
    int maxConn = 8000;
    int streamLengthLimit = 400;
};

// Counts events per action and verb, as ks-query-events --count prints them. Cheap per
// event: the counting runs on the thread that takes the events from the queue.
class EventCounter {
public:
    void Add(const QueryEvent& ev);
    uint64_t Total() const { return total_; }
    // "action<TAB>verb<TAB>count" lines sorted by action and verb, then "total<TAB><TAB>n".
    std::string Report() const;

private:
    void add(std::string_view action, std::string_view verb);

    struct Entry {
        std::string action, verb;
        uint64_t count = 0;
    };
    std::vector<Entry> entries_;  // few: a linear scan beats a map here
    uint64_t total_ = 0;
};

// What a replay dropped on purpose, for its caller to report.
struct ReplayStats {
    uint64_t turnsOverLimit = 0;  // requests or responses longer than stream-length-limit segments
};

// Runs until the file ends, every connection decoded with `decoder`. The callback runs
// on a separate thread, one event at a time, fed from a queue of the agent's
// event-queue capacity. A file that cannot be read to its end (cut short, a damaged
// record) or whose link type is not decoded gives an error; the events read before
// the damage have been handed over by then. `stats`, when given, is filled at the end.
Error ReplayCaptureFile(const ReplayOptions& opts, mysql::DecoderConfigPtr decoder,
                        const std::function<void(const QueryEventPtr&)>& onEvent, ReplayStats* stats = nullptr);

}  // namespace ks
