#pragma once
// Walking the response to a COM_QUERY or COM_STMT_EXECUTE: an OK or ERR, or result
// sets (column count, column definitions, EOF, rows, EOF), possibly several of them
// when the server announces more results. Only what the event reports is kept:
// affected rows, warnings, the status flags of kQueryFlagsMask and the error code.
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
};

class ResultWalker {
public:
    // A call walks at most this many steps; the rest waits for the next call (the flush
    // of the flight, or the next exchange's reset).
    static constexpr int kStepsPerCall = 4;

    void Reset() {
        state_ = ResultDecodeState::First;
        offset_.Reset();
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
    // Whether an OK announced more results since the flag was last taken.
    bool TakeMoreResults() {
        const bool m = moreResults_;
        moreResults_ = false;
        return m;
    }

private:
    bool handleOk(TcpReader& r, Exchange& ex, Session& session);
    void handleErr(TcpReader& r, Exchange& ex);
    // Remembers the position and drops the packets before it from the flight (but not
    // from decompressed flights, which are rebuilt from their start on every call).
    void saveOffset(TcpReader& r, const Session& session);

    ResultDecodeState state_ = ResultDecodeState::First;
    Offset offset_;
    bool moreResults_ = false;  // an OK announced more results
};

}  // namespace ks::mysql
