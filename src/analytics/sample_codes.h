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

// Sampled queries, sampling loop -> metrics-agent connection.
using SamplesChannel = Channel<std::shared_ptr<QuerySample>>;
// Outcome codes, sampling loop -> digest tracking.
using DroppedSamplesChannel = Channel<SampleDigestState>;

}  // namespace ks
