#pragma once
// The per-connection MySQL decoder: follows the handshake, matches each request with
// its response, and emits one query event per completed exchange through the
// connection's DecoderSink.
//
// Where things are:
//   framing.h          packet framing (whole packets or none) and its primitives
//   packets.h          recognisers of single packets; protocol.h the wire constants
//   session.h          the session record; exchange.h the exchange in progress
//   connection.cpp     the turns (OnRequest/OnResponse), command dispatch and resets
//   login.cpp          greeting, login, COM_INIT_DB and COM_CHANGE_USER
//   query_command.cpp  COM_QUERY and the text of COM_STMT_PREPARE
//   statement_commands.cpp  prepare response, execute, close, send-long-data
//   simple_commands.cpp     quit, the administrative commands, reset-connection
//   result_walker.cpp  the response to COM_QUERY and COM_STMT_EXECUTE
//   event_builder.h    EventBuilder: what fills, completes and emits the events
//   hints.cpp          connection hints of the metrics agent and watermarks
//   watermark.cpp      the registry of watermarked decoders and its sweep
//   config.h           the configuration every decoder of a run shares
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/ring_queue.h"
#include "mysql/compressed.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "mysql/event_builder.h"
#include "mysql/exchange.h"
#include "mysql/framing.h"
#include "mysql/packets.h"
#include "mysql/result_walker.h"
#include "mysql/session.h"
#include "mysql/statement.h"
#include "mysql/watermark.h"
#include "tcp/handler.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace ks::mysql {

// All calls come from the thread decoding the connection at that moment, one at a
// time; only the WatermarkSlot is shared with other threads (the sweep).
class MySQLConnectionState final : public TcpConnectionHandler {
public:
    // Every decoder of a run shares the run's configuration and watermark registry.
    MySQLConnectionState(DecoderSink& sink, DecoderConfigPtr config, std::shared_ptr<WatermarkRegistry> watermarks);
    ~MySQLConnectionState() override;
    MySQLConnectionState(const MySQLConnectionState&) = delete;
    MySQLConnectionState& operator=(const MySQLConnectionState&) = delete;

    void OnClear() override;
    void OnConninfo(const MetricAgentData& record) override;
    DecoderResponse OnRequest(CaptureTime t, TcpReader& r) override;
    void OnReset() override;
    DecoderResponse OnResponse(CaptureTime t, TcpReader& r) override;
    void OnStreamGap() override;
    void OnClosed(CaptureTime t) override;
    void Dump(std::string_view prefix) const;

    // Read-only views for tests and diagnostics.
    const Session& session() const { return session_; }
    const Exchange& exchange() const { return exchange_; }
    uint32_t connectionId() const { return session_.connectionId; }
    const std::string& user() const { return session_.user; }
    const std::string& database() const { return session_.database; }
    TransactionState state() const { return exchange_.state; }
    HandshakeState handshakeState() const { return session_.handshake; }
    Protocol protocol() const { return session_.protocol; }
    uint32_t minRuntimeSecs() const { return watermark_.minRuntimeSecs.load(std::memory_order_relaxed); }
    uint64_t queryID() const { return exchange_.queryID; }
    SqlDigestFlags digestFlags() const { return session_.digestFlags; }
    size_t preparedCount() const { return stmts_.size(); }
    bool hasStatement(uint32_t id) const { return stmts_.contains(id); }
    uint8_t skipCycles() const { return session_.skipCycles; }
    // Requests the client sent while an earlier one waited for its answer.
    size_t waitingCount() const { return waiting_.size(); }

    // How many requests may wait behind the one being answered, and their bytes.
    static constexpr size_t kMaxWaitingRequests = 128;
    static constexpr size_t kMaxWaitingBytes = size_t(1) << 20;

private:
    // ---- turns and dispatch (connection.cpp) ----
    DecoderResponse requestBody(CaptureTime t, TcpReader& r);
    // The framed request of the current command; NeedMore until it is all buffered.
    DecoderResponse dispatchWhole(CaptureTime t, TcpReader& r);
    // Ends the exchange: sends its event if it qualifies, then forgets it.
    void resetConnection();
    // Forgets the request of the exchange but not its state or time stamps.
    void softResetConnection();
    // Forgets the session as well (a new connection, or a change of user).
    void clearConnection();
    void setEffectiveDigestFlags();
    bool debugged() const;

    // ---- pipelined requests (connection.cpp) ----
    // Decodes the requests of a flight one packet at a time; those sent while an
    // earlier request waits for its answer are queued. `resumable`: the reader is the
    // sniffer's own flight, where a partly consumed flight can be resumed.
    DecoderResponse requestPackets(CaptureTime t, TcpReader& r, bool resumable);
    // Queues the whole packet at the reader's position; false when it does not fit.
    bool queueRequest(CaptureTime t, TcpReader& r);
    // Makes the oldest queued request the exchange in progress (decoding it now, as if
    // it had just arrived); requests without an answer of their own are reported and
    // the next one taken.
    void takeWaitingRequest();
    // Decodes one whole request packet as a flight of its own.
    DecoderResponse decodeAlone(CaptureTime t, std::span<const uint8_t> packet);
    // Drops the queued requests and what was owed of a partly read packet.
    void forgetPipeline();
    // The response decoding of one exchange (the body of OnResponse).
    void responseTurn(CaptureTime t, TcpReader& rd);
    // Whether the compressed framing explains the request flight; sets the protocol.
    DecoderResponse detectFraming(CaptureTime t, TcpReader& r);

    // ---- login and identity (login.cpp) ----
    struct LoginCheck {
        bool login = false;
        bool ssl = false;
    };
    void handleGreeting(CaptureTime t, TcpReader& r);
    void handleWelcomeRejection(CaptureTime t, TcpReader& r, uint16_t code);
    // Whether the request packet is a login (made while the handshake is not known to
    // be done); the identity asked for becomes pending.
    LoginCheck checkLogin(TcpReader& r);
    LoginCheck checkLoginPacket(std::span<const uint8_t> body);
    // A COM_INIT_DB, or a login seen late.
    LoginCheck handleInitDb(const FramedPacket& p);
    void handleInitDbResponse(TcpReader& r);
    // Where an authentication exchange (a login or a change of user) stands after the
    // server's packets of the flight.
    enum class AuthStep : uint8_t {
        Ok,        // the server accepted: its OK is at the reader's position
        Err,       // the server refused: its ERR is at the reader's position
        Continue,  // plugin round trips go on (the client answers next)
        Unknown,   // not an authentication exchange the decoder can follow
    };
    static constexpr uint8_t kMaxAuthRounds = 16;
    AuthStep followAuthentication(TcpReader& r);
    bool handleChangeUser(const FramedPacket& p);
    void handleChangeUserResponse(TcpReader& r);

    // ---- COM_QUERY and COM_STMT_PREPARE requests (query_command.cpp) ----
    // False when the statement is not plausible (the exchange is then dropped).
    bool handleQuery(const FramedPacket& p);
    // The client's file for a LOAD DATA LOCAL: not requests.
    DecoderResponse handleLocalFile(TcpReader& r);

    // ---- prepared statements (statement_commands.cpp) ----
    DecoderResponse handleExecute(TcpReader& r);
    // COM_STMT_BULK_EXECUTE: reported as an execute.
    DecoderResponse handleBulkExecute(TcpReader& r);
    // What an execute of the statement reports; params is its parameter block when
    // the text is to be rebuilt from it (n bytes on the wire in all).
    void describeExecute(uint32_t stmtId, StmtInfo* st, std::span<const uint8_t> params, uint32_t n, bool bulk);
    // An execute whose prepare the server refused: reported as that statement.
    void describeRefusedExecute(const QueryDesc& statement);
    void finishExecuteRequest();
    // The statement an execute names (id kLastPreparedStmtId: the one prepared last).
    StmtInfo* findExecuted(uint32_t stmtId);
    // Keeps the direct execute that follows the prepare `p` in the flight; NeedMore
    // while it is not all buffered. Marks `p` as the request's last packet if so.
    PacketFramer::Status stashDirectExecute(const TcpReader& r, FramedPacket& p);
    // The prepare is answered: reports it, then starts the direct execute that came
    // with it and walks its answer from the reader's position.
    DecoderResponse runDirectExecute(CaptureTime t, TcpReader& r);
    DecoderResponse handleSendLongData(TcpReader& r);
    DecoderResponse handleClose(CaptureTime t, TcpReader& r, const FramedPacket& p);
    Error handlePrepareResponse(TcpReader& r);
    // Makes room in the statement table for one more statement.
    void evictStatementsForOneMore();

    // ---- simple protocol commands (simple_commands.cpp) ----
    void handleQuit(const FramedPacket& p);
    void handleAdminCommand(const FramedPacket& p);
    void handleResetConnectionResponse();
    // The answer to a command without a result set of its own: its error code, if any.
    void handleCommandResponse(TcpReader& r);

    // ---- events (event_builder.cpp) ----
    // Sends the exchange's event once, if it qualifies.
    void sendEventOneShot();
    // Completes an event and sends it.
    void sendEvent(std::shared_ptr<MySQLQueryEvent> event);

    // ---- watermarks (hints.cpp) ----
    void clearWatermark();

    // Read on every request: one pointer away, never copied or locked.
    DecoderConfigPtr config_;
    EventBuilder events_;  // with the connection's sink
    std::shared_ptr<WatermarkRegistry> watermarks_;

    Session session_;
    Exchange exchange_;
    ResultWalker walker_;
    StatementTable stmts_;
    // Read and written by the watermark sweep of other connections (atomics).
    WatermarkSlot watermark_;

    // Scratch kept between calls to avoid allocating per request.
    PacketFramer framer_;            // with the payload of a request split over segments
    // The compressed framing's scratch, made when a connection first uses it: most never
    // do, and thousands of idle connections should not each carry it.
    struct CompressedScratch {
        TcpStream stream;         // decompressed bytes of the current flight
        FlightInflater inflater;  // zlib state
    };
    std::unique_ptr<CompressedScratch> compressed_;
    // Inflates the compressed flight at the reader's position into the scratch stream
    // (made on first use).
    CompressedStatus inflateFlight(TcpReader& r);

    // Requests sent before the answer of the exchange in progress, oldest first, as
    // their bytes and capture times: each is decoded when its turn to be answered comes.
    struct WaitingRequest {
        CaptureTime time;
        std::vector<uint8_t> bytes;  // header and payload of one packet
    };
    RingQueue<WaitingRequest> waiting_;  // allocates only once a connection pipelines
    size_t waitingBytes_ = 0;
    // Where the answer of an exchange taken from the queue began in its flight.
    Offset answerStart_;
    // The exchange in progress came from the queue and no answer to it has been seen:
    // the client's next flight does not end it.
    bool fromQueue_ = false;
    // Where decoding resumes in a flight that was partly consumed before the decoder
    // asked for more: the first buffered segment (by sequence number) and the position.
    struct Resume {
        bool set = false;
        uint32_t seq = 0;
        Offset at;
    };
    Resume reqResume_;
    Resume rspResume_;
    // The first time a flight whose framing could not be told yet was seen.
    struct Undecided {
        bool set = false;
        uint32_t seq = 0;
        CaptureTime time{};
    };
    Undecided undecided_;
    // When the connection was seen to close (FIN or RST); zero while it is open.
    CaptureTime closedAt_{};
};

}  // namespace ks::mysql
