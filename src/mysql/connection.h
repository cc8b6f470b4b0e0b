#pragma once
// The per-connection MySQL decoder: follows the handshake, matches each request with
// its response, and emits one query event per completed exchange.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "digest/flags.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "mysql/packets.h"
#include "mysql/statement.h"
#include "tcp/handler.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace ks::mysql {

enum MySQLTransactionState : uint8_t {
    Idle = 0,
    RequestStarted = 1,
    RequestComplete = 2,
    ResponseStarted = 3,
    ResponseComplete = 4,
};

enum MySQLHandshakeState : uint8_t {
    HandshakeNone = 0,
    HandshakeGreeted = 1,
    HandshakeDone = 2,
};

enum MySQLDecodeState : uint8_t {
    DecodeFirst = 0,
    DecodeColumns = 1,
    DecodeRows = 2,
    DecodeDone = 3,
};

enum MySQLProtocol : uint8_t {
    ProtocolUnknown = 0,
    ProtocolPlain = 1,
    ProtocolCompressed = 2,
};

// The malformed-query error codes: such events are reported as "malformed query".
bool isMalformedQueryError(uint16_t code);

// Clock used for watermark decisions (wall clock; tests replace it).
using WallClock = std::function<CaptureTime()>;
void SetWatermarkClock(WallClock clock);

class MySQLConnectionState final : public TcpConnectionHandler {
public:
    explicit MySQLConnectionState(DecoderSink& sink);
    ~MySQLConnectionState() override;

    void OnClear() override;
    void OnConninfo(const MetricAgentData& record) override;
    DecoderResponse OnRequest(CaptureTime t, TcpReader& r) override;
    void OnReset() override;
    DecoderResponse OnResponse(CaptureTime t, TcpReader& r) override;
    void Dump(std::string_view prefix) const;

    // Read-only views for tests and diagnostics.
    uint32_t connectionId() const { return connectionId_; }
    const std::string& user() const { return user_; }
    const std::string& database() const { return database_; }
    MySQLTransactionState state() const { return state_; }
    MySQLHandshakeState handshakeState() const { return handshakeState_; }
    MySQLProtocol protocol() const { return protocol_; }
    uint32_t minRuntimeSecs() const { return minRuntimeSecs_.load(std::memory_order_relaxed); }
    uint64_t queryID() const { return queryID_; }
    SqlDigestFlags digestFlags() const { return digestFlags_; }
    size_t preparedCount() const { return stmts_.stmts.size(); }
    bool hasStatement(uint32_t id) const { return stmts_.stmts.count(id) != 0; }
    uint8_t skipCycles() const { return skipCycles_; }

private:
    friend void watermarkSweep(CaptureTime now, DecoderSink& sink);

    DecoderResponse requestBody(CaptureTime t, TcpReader& r);
    void handleGreeting(CaptureTime t, TcpReader& r);
    void commandEvent();
    int handleQuery(TcpReader& r);
    Error handleExecute(TcpReader& r);
    DecoderResponse handleClose(CaptureTime t, TcpReader& r);
    Error handlePrepareResponse(TcpReader& r);
    void decodeQueryResponse(TcpReader& r);
    bool handleOkResponse(TcpReader& r);
    void handleErrResponse(TcpReader& r);
    void saveDecodeOffset(TcpReader& r);

    void handleWelcomeRejection(CaptureTime t, TcpReader& r, uint16_t code);
    struct LoginCheck {
        bool login = false;
        bool ssl = false;
    };
    LoginCheck handleSpeculativeInitDb(TcpReader& r);
    LoginCheck handleRealInitDb(TcpReader& r);
    void handleInitDbResponse(TcpReader& r);
    bool handleChangeUser(TcpReader& r);
    void handleChangeUserResponse(TcpReader& r);
    void sendLoginEvent(LoginEventCode code);

    void sendEventOneShot();
    // Completes and sends an event filled by the caller (from NewMySQLQueryEvent).
    void sendEvent(std::shared_ptr<MySQLQueryEvent> event);
    void softResetConnection();
    void resetConnection();
    void clearConnection();
    void setEffectiveDigestFlags();
    void clearWatermark();
    bool qualifies() const;
    bool debugged() const;

    // Fields, in the order the decoder's record lists them.
    uint64_t queryID_ = 0;
    uint32_t connectionId_ = 0;
    uint32_t connectionTs_ = 0;
    Offset decodeOffset_;
    std::atomic<uint32_t> minRuntimeSecs_{0};  // also cleared by the watermark sweep
    SqlDigestFlags digestFlags_{};
    MySQLProtocolCommand command_ = kNoCommand;
    MySQLTransactionState state_ = Idle;
    uint8_t skipCycles_ = 0;
    bool blacklist_ = false;
    bool eventSent_ = false;
    bool deprecateResultEOF_ = false;
    bool hasMultiStatement_ = false;
    bool digestTruncated_ = false;
    MySQLProtocol protocol_ = ProtocolUnknown;
    MySQLHandshakeState handshakeState_ = HandshakeNone;
    MySQLDecodeState decodeState_ = DecodeFirst;
    std::string queryAction_;
    std::string queryVerb_;
    std::string queryText_;
    std::string queryTextEmptyReason_;
    std::string queryDigest_;
    std::string preparingText_;
    std::string user_;
    std::string database_;
    std::string origin_;
    std::string changeUser_;
    std::string changeDatabase_;
    std::unique_ptr<TextProducer> queryUncookedText_;
    std::shared_ptr<const std::vector<Tag>> queryTags_;
    uint64_t queryAffectedRows_ = 0;
    uint32_t queryWarnings_ = 0;
    uint16_t queryError_ = 0;
    uint16_t queryFlags_ = 0;
    CaptureTime requestTimestamp_{};
    // Read by the watermark sweep of other connections, hence atomic.
    std::atomic<int64_t> responseTimestampNs_{0};
    DecoderSink* sink_;
    StatementTable stmts_;

    // Scratch kept between calls to avoid allocating per request.
    TcpStream zstream_;      // decompressed bytes of the current flight
    std::string digestBuf_;  // statement text digested in place
    Bytes packetBuf_;        // the request packet being handled, capacity reused

    CaptureTime responseTimestamp() const {
        return CaptureTime(std::chrono::nanoseconds(responseTimestampNs_.load(std::memory_order_relaxed)));
    }
    void setResponseTimestamp(CaptureTime t) {
        responseTimestampNs_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }
};

// Runs the sweep of watermarked connections when it is due (at most once per 60 s);
// abandoned ones are dropped through `sink`.
void watermarkSweep(CaptureTime now, DecoderSink& sink);
// Number of connections currently watermarked (for tests).
size_t watermarkedCount();
// Lets the next reset run the sweep regardless of when the last one ran (for tests).
void resetWatermarkPurgeTime();

}  // namespace ks::mysql
