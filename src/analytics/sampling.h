#pragma once
// The sampling loop: for every query event it offers the event's digest to the
// new-digest queue (logging first-seen digests to the query log), runs the filter
// chain, and puts the chosen queries, with their text, on the sample queue for the
// metrics agent. Every outcome is counted by its code for digest tracking.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "analytics/sample_codes.h"
#include "analytics/sample_filters.h"
#include "api/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/csv.h"
#include "core/task_status.h"
#include "core/ticker.h"
#include "query/query_event.h"

namespace ks::sampling {

// Ticker subscription of the task (the new-digest queue's sender ticks on it) and the
// name it reports its state under.
inline constexpr std::string_view kDigestQueueSubscription = "DigestQueue";
inline constexpr std::string_view kSampleStatsTask = "SampleStats";

// Longest sample text either limit may allow.
inline constexpr int64_t kMaxSampleLengthLimit = 63488;

// Offers a new digest: Queued when newly queued for the API, Nothing when known (or
// not a digest), Full when the queue had no room.
using DigestOffer = std::function<QueueStatus(api::Query)>;

struct SampleStatsSettings {
    uint64_t hostId = 0;
    bool dryRun = false;  // no digests are offered
    int64_t maxSampleLength = 4096;
    int64_t maxImportantSampleLength = 16384;
    Clock* clock = nullptr;  // the system clock when null
    TaskStatusRecorder* status = nullptr;
};

// The start-up clamp of the two text limits: a value outside 1..63488 becomes 63488,
// then the important limit is raised to the normal one if it is smaller.
void ClampSampleLengths(int64_t& maxSampleLength, int64_t& maxImportantSampleLength);

// The per-event work of the loop, without the queue it reads from.
class SampleStatsLoop {
public:
    // `offer` may be empty (no new-digest queue); `samples` null means sampling is
    // disabled; `codes` null means nobody counts outcomes. The chain is the caller's
    // and must outlive the loop.
    // `known`, when given, tells whether a query id was reported already (refreshing it
    // as an offer would), so that a known query's digest is not copied for the offer.
    SampleStatsLoop(FilterChain& chain, DigestOffer offer, SamplesChannel* samples, DroppedSamplesChannel* codes,
                    const SampleStatsSettings& settings, std::function<bool(uint64_t)> known = {});

    // One event at the clock's current time; its outcome codes are handed over before
    // returning.
    void HandleEvent(QueryEvent& e);
    // One event at `now`; its outcome codes are counted until FlushCodes. A queue
    // operation per code would cost more than the filters themselves, and a hand-over
    // per batch of events would wake digest tracking as often as the events come.
    void Handle(QueryEvent& e, WallTime now);
    // Hands the counted codes to the code queue, one count per code, waiting while it
    // is full.
    void FlushCodes();
    // Codes counted since the last hand-over.
    uint64_t HeldCodes() const { return heldTotal_; }
    Clock& TimeSource() { return clock_; }

private:
    void sendCode(SampleDigestState c);
    void offerDigest(QueryEvent& e, WallTime now);
    void sample(QueryEvent& e, Event& view, Result r);

    FilterChain& chain_;
    DigestOffer offer_;
    std::function<bool(uint64_t)> known_;
    // Ids the new-digest queue said it knows, with the second it was asked: a query
    // seen many times a second costs the queue (a lock and an LRU move) once a second.
    // Direct-mapped; a collision only means asking again.
    struct KnownSlot {
        uint64_t id = 0;
        int64_t second = -1;
    };
    static constexpr size_t kKnownSlots = 4096;
    std::vector<KnownSlot> knownThisSecond_;
    SamplesChannel* samples_;
    DroppedSamplesChannel* codes_;
    uint64_t hostId_;
    bool dryRun_;
    size_t maxLen_;
    size_t maxImportantLen_;
    Clock& clock_;
    std::array<uint32_t, kSampleDigestStates> held_{};
    uint64_t heldTotal_ = 0;
};

// Runs the loop until `events` is closed. Outcome codes are handed over at the latest
// kCodeHold after the first of them was counted, busy or not, and when the loop ends.
inline constexpr std::chrono::milliseconds kCodeHold{100};
void SampleStats(Channel<QueryEventPtr>& events, FilterChain& chain, const DigestOffer& offer, SamplesChannel* samples,
                 DroppedSamplesChannel* codes, const SampleStatsSettings& settings,
                 const std::function<bool(uint64_t)>& known = {});

// Appends one row (time, query id in decimal, digest, text) to `w`.
Error LogQuery(QueryEvent& e, CsvWriter& w);
// Appends the event to the process-wide query log, if there is one; a failed write is
// logged at debug level.
void logQuery(QueryEvent& e);

// The new-digest queue the task runs with, made on the task's tick queue: its offer
// function, and what closes it when the task ends (either may be empty).
struct DigestQueueHandle {
    DigestOffer offer;
    std::function<void()> close;
    // Optional: whether the id was reported already (refreshed as by an offer).
    std::function<bool(uint64_t id)> known;
};
using DigestQueueFactory = std::function<DigestQueueHandle(Channel<TickTime>& ticks)>;

// The sampling task as the run loop starts it: records "Started"/"Exited" under
// "SampleStats", subscribes "DigestQueue" to the ticker, makes the new-digest queue on
// that tick queue, runs the loop until `fanOutput1` closes, closes the new-digest
// queue, unsubscribes and closes `quitSampleStats` (when given).
void RunSampleStatsTask(Ticker& oneSec, Channel<QueryEventPtr>& fanOutput1, FilterChain& chain,
                        const DigestQueueFactory& makeDigestQueue, SamplesChannel* samples,
                        DroppedSamplesChannel* codes, const SampleStatsSettings& settings,
                        Channel<Unit>* quitSampleStats);

}  // namespace ks::sampling
