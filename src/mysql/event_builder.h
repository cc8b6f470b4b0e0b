#pragma once
// What fills and emits the query events of one connection: the event of a completed
// exchange, the events of statement operations that have no response of their own,
// and what every event gets on its way out (the malformed-query rewrite, the
// connection-id tag, the least duration, the connection id). Events and login events
// leave through the connection's DecoderSink only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mysql/event.h"
#include "mysql/exchange.h"
#include "mysql/session.h"
#include "tcp/handler.h"

namespace ks::mysql {

// The malformed-query error codes: such events are reported as "malformed query".
bool isMalformedQueryError(uint16_t code);

// Makes the exchange report its command itself ("protocol com_ping" and the like).
void DescribeAsProtocolCommand(Exchange& ex);

class DecoderConfig;

class EventBuilder {
public:
    // The configuration outlives the builder (the connection holds both).
    EventBuilder(DecoderSink& sink, const DecoderConfig* config) : sink_(&sink), config_(config) {}

    // The event of a completed exchange. Its text and digest move into the event.
    std::shared_ptr<MySQLQueryEvent> FromExchange(Exchange& ex, const Session& session,
                                                  std::chrono::nanoseconds duration) const;
    // The event of a statement operation without a response of its own (a close, the
    // implied prepare of an unknown statement): 1 µs at the request's time.
    std::shared_ptr<MySQLQueryEvent> ForStatement(std::string_view action, std::string_view verb, uint64_t queryId,
                                                  const Exchange& ex, const Session& session) const;

    // Completes the event and hands it to the sink. `describe` logs the connection's
    // state; it is called for debugged queries (`exchangeQueryId`) and slow responses.
    void Send(std::shared_ptr<MySQLQueryEvent> event, const Session& session, uint64_t exchangeQueryId,
              const std::function<void(std::string_view prefix)>& describe) const;

    void Login(LoginEventCode code) const { sink_->LoginEvent(code); }
    DecoderSink& sink() const { return *sink_; }

private:
    DecoderSink* sink_;
    const DecoderConfig* config_;
};

}  // namespace ks::mysql
