#pragma once
// The one-byte outcome codes the sampling loop reports to the self-statistics loop,
// and the answer of the new-digest queue to an offered digest.
#include <cstdint>
#include <memory>

#include "core/channel.h"
#include "core/query_sample.h"

namespace ks {

enum class SampleDigestState : uint8_t {
    SampleSent = 0,         // put on the sample queue
    SampleFailedSend = 1,   // the sample queue was full
    SampleAudit = 2,        // the chain's result has Audit
    SampleImportant = 3,    // the chain's result has Important
    SampleRateLimited = 4,  // the chain's result has RateLimited
    SampleDropped = 5,      // the chain's result has Drop
    DigestSent = 6,         // newly queued for the API
    DigestDiscarded = 7,    // the new-digest queue was full
};
inline constexpr int kSampleDigestStates = 8;

enum class QueueStatus : uint8_t {
    Queued = 1,   // new, queued for the API
    Nothing = 2,  // identifier 0, empty digest, or already known
    Full = 3,     // not queued: the queue is full; offered again on a later sighting
};

// `count` outcomes with the same code. Nearly every query has an outcome, and the
// sampling loop hands them over counted rather than one by one, so that digest
// tracking wakes a few times a second instead of for every batch of queries.
struct SampleDigestCount {
    SampleDigestState state = SampleDigestState::SampleSent;
    uint32_t count = 1;
    friend bool operator==(const SampleDigestCount&, const SampleDigestCount&) = default;
};

// Sampled queries, sampling loop -> metrics-agent connection.
using SamplesChannel = Channel<std::shared_ptr<QuerySample>>;
// Outcome counts, sampling loop -> digest tracking.
using DroppedSamplesChannel = Channel<SampleDigestCount>;

}  // namespace ks
