/*
 * Runs the per-event sampling work and the loop that feeds it from the event queue. SampleStats
 * drains events in batches of up to 64, reads the clock once per batch and passes each event to
 * SampleStatsLoop::Handle. Handle offers the event's digest, runs the filter chain and builds a
 * sample for the chosen events. Outcome codes are tallied in held_ by sendCode and reach the code
 * queue only through FlushCodes. SampleStats calls FlushCodes at most kCodeHold after the first
 * held code, and once more when the event queue closes; RunSampleStatsTask wraps all this in a
 * ticker task and closes the new-digest queue afterwards.
 */
#include "analytics/sampling.h"

#include "core/gofmt.h"
#include "log/log.h"

namespace ks::sampling {

void ClampSampleLengths(int64_t& maxSampleLength, int64_t& maxImportantSampleLength) {
    // Zero and negative values count as out of range and become the upper limit; they are not
    // rejected. For example, normal 0 and important 100 become 63488 and 100, and the last step
    // then raises important to 63488.
    auto clamp = [](int64_t& v) {
        if (v < 1 || v > kMaxSampleLengthLimit) v = kMaxSampleLengthLimit;
    };
    clamp(maxSampleLength);
    clamp(maxImportantSampleLength);
    // Keeps important >= normal, so an important sample is never cut shorter than a normal one;
    // e.g. 4096 and 2048 end as 4096 and 4096.
    if (maxImportantSampleLength < maxSampleLength) maxImportantSampleLength = maxSampleLength;
}

SampleStatsLoop::SampleStatsLoop(FilterChain& chain, DigestOffer offer, SamplesChannel* samples,
                                 DroppedSamplesChannel* codes, const SampleStatsSettings& settings,
                                 std::function<bool(uint64_t)> known)
    : chain_(chain),
      offer_(std::move(offer)),
      known_(std::move(known)),
      samples_(samples),
      codes_(codes),
      hostId_(settings.hostId),
      dryRun_(settings.dryRun),
      maxLen_(0),
      maxImportantLen_(0),
      clock_(settings.clock != nullptr ? *settings.clock : static_cast<Clock&>(SystemClock::Instance())) {
    // The clamp works on copies, so the caller's settings stay as given; both results are at least
    // 1, so the size_t casts cannot wrap.
    int64_t normal = settings.maxSampleLength, important = settings.maxImportantSampleLength;
    ClampSampleLengths(normal, important);
    maxLen_ = static_cast<size_t>(normal);
    maxImportantLen_ = static_cast<size_t>(important);
}

void SampleStatsLoop::sendCode(SampleDigestState c) {
    // With no code queue nothing is counted, so heldTotal_ stays 0 and FlushCodes returns before
    // it would use the null codes_.
    if (codes_ == nullptr) return;
    ++held_[static_cast<size_t>(c)];
    ++heldTotal_;
}

void SampleStatsLoop::FlushCodes() {
    if (heldTotal_ == 0) return;
    for (size_t code = 0; code < held_.size(); ++code) {
        if (held_[code] == 0) continue;
        // One message per distinct code carries its whole count, e.g. 30 SampleSent and 2
        // SampleDropped leave as two messages, not 32.
        codes_->send(SampleDigestCount{static_cast<SampleDigestState>(code), held_[code]});
        held_[code] = 0;
    }
    heldTotal_ = 0;
}

void SampleStatsLoop::offerDigest(QueryEvent& e, WallTime now) {
    if (!offer_) return;
    // Nearly every event is of a query reported long ago: the answer would be "nothing
    // to do", so its digest need not be copied to ask, and within one second the queue
    // need not be asked again.
    const uint64_t id = e.QueryID();
    // Id 0 bypasses the cache, so it is offered whenever it has a digest.
    if (known_ && id != 0) {
        if (knownThisSecond_.empty()) knownThisSecond_.resize(kKnownSlots);
        const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // The two halves of the id are folded and masked, which needs kKnownSlots to be a power of
        // two; e.g. id 0x100000005 gives 5 ^ 1 = 4, slot 4.
        KnownSlot& slot = knownThisSecond_[(id ^ (id >> 32)) & (kKnownSlots - 1)];
        // A hit needs the same id and the same wall-clock second; in a later second the queue is
        // asked again.
        if (slot.id == id && slot.second == second) return;
        // Only a yes is remembered; an unknown id falls through to a real offer.
        if (known_(id)) {
            slot = {id, second};
            return;
        }
    }
    std::string digest = e.Digest();
    // An event with no digest is neither offered nor counted.
    if (digest.empty()) return;
    api::Query q;
    q.Id = e.QueryID();
    q.Digest = std::move(digest);
    const QueueStatus st = offer_(std::move(q));
    switch (st) {
        case QueueStatus::Queued:
            sendCode(SampleDigestState::DigestSent);
            // Only a newly queued digest is written to the query log, not every event of that
            // query.
            logQuery(e);
            break;
        case QueueStatus::Full: sendCode(SampleDigestState::DigestDiscarded); break;
        // An already known digest adds no code.
        case QueueStatus::Nothing: break;
        default: log::Debugf("Unknown status queueing digest: {}", static_cast<int>(st)); break;
    }
}

void SampleStatsLoop::HandleEvent(QueryEvent& e) {
    // A single event's codes leave at once, unlike the batched path in SampleStats.
    Handle(e, clock_.Now());
    FlushCodes();
}

void SampleStatsLoop::Handle(QueryEvent& e, WallTime now) {
    // Blacklisted events produce no offer, no sample and no code.
    if (e.IsBlacklisted()) return;
    // Dry run skips only the digest offer; filtering and sampling still run.
    if (!dryRun_) offerDigest(e, now);
    if (samples_ == nullptr) return;

    Event view(e);
    const Result r = chain_.Check(now, view);
    // These flags are independent, so one event can add several codes, e.g. Important and Audit
    // together.
    if (r.Important()) sendCode(SampleDigestState::SampleImportant);
    if (r.Audit()) sendCode(SampleDigestState::SampleAudit);
    if (r.RateLimited()) sendCode(SampleDigestState::SampleRateLimited);
    // A dropped event is counted but never sampled, whatever its other flags.
    if (r.Drop()) {
        sendCode(SampleDigestState::SampleDropped);
        return;
    }
    // Query id 0 is never sampled, even when the chain asks for it.
    if (r.Sample() && e.QueryID() != 0) sample(e, view, r);
}

void SampleStatsLoop::sample(QueryEvent& e, Event& view, Result r) {
    const uint64_t id = e.QueryID();
    auto s = std::make_shared<QuerySample>();
    s->Text = view.TakeText();
    // Important samples use the larger limit; with 4096 and 16384, a 10000-byte text is cut to
    // 4096 for a normal sample and kept whole for an important one.
    if (!r.Important() && s->Text.size() > maxLen_) {
        log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id, view.Action());
        s->Text.resize(maxLen_);
        s->Truncated = true;
    } else if (r.Important() && s->Text.size() > maxImportantLen_) {
        log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id, view.Action());
        s->Text.resize(maxImportantLen_);
        s->Truncated = true;
    } else {
        log::Debugf("capturing sample for {:016x}/{}", id, view.Action());
    }
    s->Query = id;
    s->Database = e.Database();
    s->User = e.User();
    s->Origin = e.Origin();
    s->ApplicationName = e.ApplicationName();
    s->Host = hostId_;
    // Whole seconds since the epoch, narrowed to 32 bits.
    s->Ts = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
    s->Latency = std::chrono::duration<double>(e.Duration()).count();
    s->SampleError = e.Error();
    s->SampleWarnings = e.Warnings();
    s->TextEmptyReason = e.TextEmptyReason();
    s->ConnectionId = e.ConnectionId();
    // Only events of the internal subtype carry the extra map, and an empty map is left unset.
    if (const auto* in = dynamic_cast<const QueryEventInternal*>(&e)) {
        auto m = in->Internal();
        if (!m.empty()) s->Internal = std::move(m);
    }
    // When try_send reports failure the sample is lost and counted as SampleFailedSend.
    if (samples_->try_send(std::move(s))) {
        sendCode(SampleDigestState::SampleSent);
    } else {
        log::Debugf("unable to send sample for {:016x}/{}", id, view.Action());
        sendCode(SampleDigestState::SampleFailedSend);
    }
}

void SampleStats(Channel<QueryEventPtr>& events, FilterChain& chain, const DigestOffer& offer, SamplesChannel* samples,
                 DroppedSamplesChannel* codes, const SampleStatsSettings& settings,
                 const std::function<bool(uint64_t)>& known) {
    constexpr size_t kBatch = 64;
    SampleStatsLoop loop(chain, offer, samples, codes, settings, known);
    std::vector<QueryEventPtr> batch;
    batch.reserve(kBatch);
    // When the codes counted since the last hand-over are due; never while none are.
    constexpr auto kNotDue = std::chrono::steady_clock::time_point::max();
    auto codesDue = kNotDue;
    for (;;) {
        batch.clear();
        // Takes already queued events without waiting; only when there are none does the loop
        // block.
        if (events.try_receive_some(batch, kBatch) == 0) {
            // Nothing queued: wait for events, but no longer than the codes may wait.
            if (codesDue != kNotDue) {
                QueryEventPtr e;
                // A timeout leaves the batch empty, so the check below finds the hold run out and
                // flushes.
                const RecvStatus st = events.receive_until(e, codesDue);
                if (st == RecvStatus::Closed) break;
                if (st == RecvStatus::Ok) batch.push_back(std::move(e));
            } else {
                std::optional<QueryEventPtr> e = events.receive();
                // An empty optional means the queue closed.
                if (!e) break;
                batch.push_back(std::move(*e));
            }
        }
        // The events of one batch were all queued by now; one reading of the clock serves them.
        if (!batch.empty()) {
            const WallTime now = loop.TimeSource().Now();
            for (QueryEventPtr& e : batch) {
                // Null entries are skipped; each pointer is reset right after handling, so the
                // batch holds no event past its turn.
                if (e) loop.Handle(*e, now);
                e.reset();
            }
        }
        // Nothing held means codesDue is already kNotDue, because held codes leave only through
        // the flush below.
        if (loop.HeldCodes() == 0) continue;
        const auto steadyNow = std::chrono::steady_clock::now();
        // The first code after a flush starts the hold: counted at t=0 ms, it is handed over on
        // the first pass at or after 100 ms, even while events keep arriving.
        if (codesDue == kNotDue) {
            codesDue = steadyNow + kCodeHold;
        } else if (steadyNow >= codesDue) {
            loop.FlushCodes();
            codesDue = kNotDue;
        }
    }
    // Codes still held when the queue closes are handed over before returning.
    loop.FlushCodes();
}

Error LogQuery(QueryEvent& e, CsvWriter& w) {
    // Cast to the system clock's duration for gofmt::Time.
    const auto ts = std::chrono::time_point_cast<std::chrono::system_clock::duration>(e.Timestamp());
    return w.Write({gofmt::Time(ts), std::to_string(e.QueryID()), e.Digest(), e.Text()});
}

void logQuery(QueryEvent& e) {
    const std::shared_ptr<CsvWriter> w = QueryLogWriter();
    if (!w) return;
    // A write error is only logged at debug level; handling of the event goes on.
    if (Error err = LogQuery(e, *w)) log::Debugf("Couldn't log query {}", e.QueryID());
}

void RunSampleStatsTask(Ticker& oneSec, Channel<QueryEventPtr>& fanOutput1, FilterChain& chain,
                        const DigestQueueFactory& makeDigestQueue, SamplesChannel* samples,
                        DroppedSamplesChannel* codes, const SampleStatsSettings& settings,
                        Channel<Unit>* quitSampleStats) {
    RunTickerTask(oneSec, kDigestQueueSubscription, settings.status, kSampleStatsTask, quitSampleStats,
                  [&](Channel<TickTime>& ticks) {
                      // Without a factory the handle stays empty: no offer, no known check and no
                      // close.
                      DigestQueueHandle dq;
                      if (makeDigestQueue) dq = makeDigestQueue(ticks);
                      // The new-digest queue is closed however the loop ends.
                      struct Closer {
                          std::function<void()>& close;
                          ~Closer() {
                              if (close) close();
                          }
                      } closer{dq.close};
                      SampleStats(fanOutput1, chain, dq.offer, samples, codes, settings, dq.known);
                  });
}

}  // namespace ks::sampling
