/*
 * Counts the sampling outcomes sent by the sampling loop and reports them, with the new-digest
 * rate, once per tick. TrackSamplesDigests waits on two queues. Code batches go to
 * DigestTracker::OnCodes, which adds them to running totals and feeds the rate detector. Each tick
 * goes to OnTick, which builds one statistics sample from the totals and the detector. On a high
 * rate with auto-limiting on, OnTick raises the digest level, posts a warning event and starts a
 * fresh detector; the loop ends when either queue closes.
 */
#include "analytics/self_stats.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analytics/rate_detector.h"
#include "core/ts.h"
#include "log/log.h"

namespace ks {

namespace {

constexpr std::string_view kPrefix = "agents.ks_mysql_query";

// Indexed by the outcome code.
constexpr std::array<std::string_view, kSampleDigestStates> kCounterNames = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput",
};

int64_t unixSeconds(WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A random (version 4) UUID in its usual text form.
std::string newUuid() {
    std::string h = Rand(16);  // 32 hex digits
    h[12] = '4';
    // Index 12 is the version digit and index 16 the variant digit, which keeps its low two bits
    // and maps into 8, 9, a or b; e.g. '6' (0110) becomes 'a'.
    h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

class DigestTracker {
public:
    // The detector starts at the current second, read from the settings' clock when one is given.
    explicit DigestTracker(const TrackDigestsSettings& settings)
        : settings_(settings), detector_(settings.maxAvgDigestRate, unixSeconds(now())) {}

    // `second` is the Unix second the codes arrived in.
    void OnCodes(SampleDigestCount codes, int64_t second) {
        const auto code = static_cast<size_t>(codes.state);
        // An out-of-range code moves neither the counts nor the rate.
        if (code >= counts_.size()) {
            log::Warnf("Unknown Sample status sent to TrackSamplesDigests: {}", code);
            return;
        }
        // Totals are never reset, so each tick reports the running count since the tracker
        // started.
        counts_[code] += codes.count;
        // The rate is of new digests per active second: every outcome marks the second
        // active, only a newly queued digest counts.
        detector_.Inc(codes.state == SampleDigestState::DigestSent ? codes.count : 0, second);
    }

    int64_t CurrentSecond() const { return unixSeconds(now()); }

    void OnTick(TickTime tick, Channel<Sample>& stats) {
        Sample s;
        s.Host = settings_.hostId;
        // The sample carries the tick's time, not the time from the detector's clock.
        s.Timestamp = static_cast<Ts>(unixSeconds(tick));
        for (size_t i = 0; i < counts_.size(); ++i) {
            s.Add(std::string(kPrefix) + std::string(kCounterNames[i]), static_cast<double>(counts_[i]),
                  specimen_type::Delta);
        }
        s.Add(std::string(kPrefix) + ".digests.avg_tput", detector_.Rate(), specimen_type::Gauge);
        // The high-rate gauge is only added while the rate is high; otherwise it is absent rather
        // than 0.
        if (detector_.HighRate()) {
            s.Add(std::string(kPrefix) + ".digests.high_rate", 1, specimen_type::Gauge);
            // The event and the detector reset follow only when the level actually went up; if
            // Increase returns false, the high-rate gauge keeps appearing each tick.
            if (settings_.autolimitDigestRate && settings_.digestLevel && settings_.digestLevel->Increase()) {
                postHighRateEvent();
                // A fresh detector: the next raise needs a new run of high readings.
                detector_ = RateDetector(settings_.maxAvgDigestRate, unixSeconds(now()));
            }
        }
        // In dry run the counts still grow and the level can still be raised, but no sample
        // reaches the statistics queue.
        if (!settings_.dryRun) stats.send(std::move(s));
    }

private:
    WallTime now() const { return settings_.clock ? settings_.clock() : std::chrono::system_clock::now(); }

    void postHighRateEvent() {
        api::Event ev;
        ev.Start = static_cast<Ts>(unixSeconds(now()));
        ev.UUID = newUuid();
        ev.Host = settings_.hostId;
        ev.Type = "High Distinct Query Rate";
        ev.Metric = std::string(kPrefix) + ".digests.avg_tput";
        ev.Level = "warn";
        ev.Message = fmt::format(
            "High distinct query rate detected at ~{:.1f} new queries / sec. The digest level has been increased in "
            "the agent to limit the number of distinct queries. Please contact Kestrune for support.",
            detector_.Rate());
        // Without a poster the failure path runs, so the message still reaches the log as a
        // warning.
        const Error err = settings_.postEvent ? settings_.postEvent(ev) : Error("no API client");
        if (err) {
            log::Warnf("Failed to send high distinct query rate event: {}", err.text());
            log::Warnf("{}", ev.Message);
        }
    }

    // A reference: the settings must outlive the tracker, which holds in TrackSamplesDigests where
    // the tracker is local.
    const TrackDigestsSettings& settings_;
    std::array<uint64_t, kSampleDigestStates> counts_{};
    RateDetector detector_;
};

}  // namespace

void TrackSamplesDigests(const TrackDigestsSettings& settings, DroppedSamplesChannel& codes, Channel<TickTime>& ticks,
                         Channel<Sample>& stats) {
    DigestTracker tracker(settings);
    bool running = true;
    constexpr size_t kBatch = 64;
    std::vector<SampleDigestCount> batch;
    batch.reserve(kBatch);
    Select sel;
    sel.on_receive(codes, [&](std::optional<SampleDigestCount> first) {
        if (!first) {
            running = false;
            return;
        }
        batch.clear();
        batch.push_back(*first);
        // The select delivers the first code; up to 63 more already queued are added, so a batch
        // holds at most 64.
        codes.try_receive_some(batch, kBatch - 1);
        // The second the codes arrived by: read once the batch is taken, so that codes
        // sent after the reading wait for a batch (and a second) of their own.
        const int64_t second = tracker.CurrentSecond();
        for (const SampleDigestCount c : batch) tracker.OnCodes(c, second);
    });
    sel.on_receive(ticks, [&](std::optional<TickTime> tick) {
        // Closing the tick queue also ends the loop.
        if (!tick) {
            running = false;
            return;
        }
        tracker.OnTick(*tick, stats);
    });
    while (running) sel.wait();
}

void RunTrackSamplesDigestsTask(Ticker& oneSec, DroppedSamplesChannel& codes, Channel<Sample>& stats,
                                const TrackDigestsSettings& settings, Channel<Unit>* done) {
    // The ticker subscription and the status name are the same string.
    RunTickerTask(oneSec, kTrackSamplesDigestsTask, settings.status, kTrackSamplesDigestsTask, done,
                  [&](Channel<TickTime>& ticks) { TrackSamplesDigests(settings, codes, ticks, stats); });
}

}  // namespace ks
