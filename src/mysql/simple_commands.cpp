// The simple protocol commands: COM_QUIT, the administrative commands reported by
// their name (ping, statistics, ...), and the session reset of COM_RESET_CONNECTION.
#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

void MySQLConnectionState::handleQuit(const FramedPacket& p) {
    Exchange& ex = exchange_;
    if (p.body.size() == 1) {
        // No response follows: the event is complete now.
        DescribeAsProtocolCommand(exchange_);
        watermark_.setResponseTimestamp(ex.requestTimestamp + std::chrono::microseconds(1));
        sendEventOneShot();
    } else {
        ex.command = Command::None;
    }
    ex.state = TransactionState::RequestComplete;
}

void MySQLConnectionState::handleAdminCommand(const FramedPacket& p) {
    Exchange& ex = exchange_;
    if (IsAdminCommandPacket(ex.command, p.body)) {
        DescribeAsProtocolCommand(exchange_);
    } else {
        ex.command = Command::None;
    }
    ex.state = TransactionState::RequestComplete;
}

void MySQLConnectionState::handleResetConnectionResponse() {
    // The session is as after a login: statements and session settings are gone.
    session_.pendingUser.clear();
    session_.pendingDatabase.clear();
    session_.deprecateEof = false;
    stmts_.clear();
    session_.skipCycles = 0;
    setEffectiveDigestFlags();
}

void MySQLConnectionState::handleCommandResponse(TcpReader& r) {
    Exchange& ex = exchange_;
    auto raw = RawPeekPktType(r);
    if (raw && *raw == kErrMarker) {
        auto e = ExtractErrPacket(r);
        // Wait for the rest of an ERR split over segments.
        if (!e && e.error().is_eof() && !HasPacket(r)) return;
        if (e) ex.error = e->code;
    }
    ex.state = TransactionState::ResponseComplete;
}

}  // namespace ks::mysql
