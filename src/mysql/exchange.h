#pragma once
// What the decoder knows of the exchange in progress: the request being answered and
// what its response has told so far. It becomes one query event when it completes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tcp_packet.h"
#include "mysql/event.h"
#include "mysql/protocol.h"
#include "query/query_event.h"

namespace ks::mysql {

// The state of an exchange, from the request's first packet to the response's last.
enum class TransactionState : uint8_t {
    Idle = 0,
    RequestStarted = 1,
    RequestComplete = 2,
    ResponseStarted = 3,
    ResponseComplete = 4,
};

struct Exchange {
    Command command = Command::None;
    TransactionState state = TransactionState::Idle;
    CaptureTime requestTimestamp{};
    // (The first response's time stamp lives in the connection's WatermarkSlot, where
    // the watermark sweep can read it.)

    // What the request was, as the event reports it.
    uint64_t queryID = 0;
    std::string_view action;  // query, prepare, execute, close (literals only)
    std::string verb;
    std::string text;
    std::string_view textEmptyReason;  // literals only
    std::unique_ptr<TextProducer> uncookedText;  // a text made late (executes)
    std::unique_ptr<TextProducer> spareText;     // an emptied producer to fill for the next one
    std::string digest;
    bool digestTruncated = false;
    std::shared_ptr<const std::vector<Tag>> tags;
    bool blacklist = false;
    // The text a COM_STMT_PREPARE keeps for its statement ("/**/" when none is kept).
    std::string preparingText;

    // What the response told.
    uint64_t affectedRows = 0;
    uint32_t warnings = 0;
    uint16_t error = 0;
    uint16_t flags = 0;  // status bits of kQueryFlagsMask

    bool eventSent = false;

    // Whether the exchange can make an event: not sent yet, a known command, a query id
    // and a request time.
    bool qualifies() const {
        return !eventSent && IsKnownCommand(command) && queryID != 0 &&
               requestTimestamp.time_since_epoch().count() != 0;
    }
};

}  // namespace ks::mysql
