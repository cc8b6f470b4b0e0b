#pragma once
// Walking the response to a COM_QUERY or COM_STMT_EXECUTE: an OK or ERR, or result
// sets (column count, column definitions, EOF, rows, EOF), possibly several of them
// when the server announces more results. Only what the event reports is kept:
// affected rows, warnings, the status flags of kQueryFlagsMask and the error code.
//
// Also part of a response: progress reports (ERR packets with code 0xFFFF) before the
// real answer, column definitions left out when the client caches them, and the file
// a LOAD DATA LOCAL asks the client for, which the client sends before the answer.
#include <cstdint>

#include "mysql/exchange.h"
#include "mysql/session.h"
#include "tcp/reader.h"

namespace ks::mysql {

enum class ResultDecodeState : uint8_t {
    First = 0,    // the first packet of a result: OK, ERR or a column count
    Columns = 1,  // a column count, its definitions and their EOF
    Rows = 2,     // rows until EOF or ERR
    Done = 3,
    LocalFile = 4,  // the server asked for a file: the client's packets until an empty one
};

class ResultWalker {
public:
    // A call walks at most this many steps; the rest waits for the next call (the flush
    // of the flight, or the next exchange's reset).
    static constexpr int kStepsPerCall = 4;

    void Reset() {
        state_ = ResultDecodeState::First;
        offset_.Reset();
        file_ = {};
    }
    // Starts a response at `at` of the flight: the answer that follows another
    // request's answer in the same flight.
    void StartAt(const Offset& at) {
        Reset();
        offset_ = at;
    }
    // Also forgets that more results were announced.
    void ResetAll() {
        Reset();
        moreResults_ = false;
    }

    // Walks what is buffered of the response from where the last call stopped. Marks
    // the exchange ResponseComplete when the response is over (or cannot be followed).
    void Walk(TcpReader& r, Exchange& ex, Session& session);

    ResultDecodeState state() const { return state_; }
    // Where the walk stopped, relative to the flight as trimmed by the walk.
    const Offset& savedOffset() const { return offset_; }
    // Whether the next response flight starts a new part of the response, whose time
    // the event reports (more results announced, a progress report or a client's file
    // before the answer, another authentication round trip); taking it clears it.
    bool TakeMoreResults() {
        const bool m = moreResults_;
        moreResults_ = false;
        return m;
    }
    void RestampNextFlight() { moreResults_ = true; }

    // Whether the client is sending the file the server asked for.
    bool SendingFile() const { return state_ == ResultDecodeState::LocalFile; }
    // Consumes the client's file bytes of a request flight (all of them: a packet's
    // rest may come in the next flight). At the empty packet that ends the file the
    // walk waits for the server's answer again.
    void TakeFileBytes(TcpReader& r);

private:
    bool handleOk(TcpReader& r, Exchange& ex, Session& session);
    void handleErr(TcpReader& r, Exchange& ex);
    // Remembers the position and drops the packets before it from the flight (but not
    // from decompressed flights, which are rebuilt from their start on every call).
    void saveOffset(TcpReader& r, const Session& session);

    // Reads the column count packet and what follows it up to the rows; false when not
    // all of it is buffered (the reader is then where it was).
    bool walkColumns(TcpReader& r, Exchange& ex, const Session& session);

    ResultDecodeState state_ = ResultDecodeState::First;
    Offset offset_;
    bool moreResults_ = false;  // the next flight starts a new part of the response
    // Where the client's file stands: header bytes of the next packet gathered so far,
    // and payload bytes of the current packet still to skip.
    struct FileProgress {
        uint8_t header[4]{};
        uint8_t headerHave = 0;
        uint32_t payloadLeft = 0;
    } file_;
};

}  // namespace ks::mysql
