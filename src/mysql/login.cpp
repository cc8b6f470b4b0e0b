// The greeting, the login, COM_INIT_DB and COM_CHANGE_USER: how the decoder learns who
// is logged in where, and the login events.
#include <fmt/format.h>

#include <cstring>

#include "core/ids.h"
#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

namespace {

constexpr std::string_view kLogin = "login";

uint64_t loginId() {
    // Computed once; every login event carries this same query id.
    static const uint64_t id = IDFromString(kLogin);
    return id;
}

int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

LoginEventCode loginEventCode(uint16_t error) {
    // Both access-denied codes count as a failed login. Any other code except host-blocked is
    // OtherError.
    if (error == kErAccessDenied || error == kErAccessDeniedNoPassword) return LoginEventCode::Failure;
    if (error == kErHostIsBlocked) return LoginEventCode::Blocked;
    return LoginEventCode::OtherError;
}

}  // namespace

// ---- greeting -------------------------------------------------------------------

void MySQLConnectionState::handleGreeting(CaptureTime t, TcpReader& r) {
    const Welcome w = ExtractWelcomePacket(r);
    // connectionId is taken from the packet even when it turns out not to be a greeting.
    session_.connectionId = w.connectionId;
    if (w.kind == GreetingKind::NotGreeting) {
        log::Debugf("First connection packet wasn't a welcome, discarding");
        return;
    }
    // Whole seconds since the epoch. An unset time leaves connectionTs as it was.
    if (unixNanos(t) > 0) session_.connectionTs = static_cast<uint32_t>(unixNanos(t) / 1000000000);
    switch (w.kind) {
        // A V9 greeting ends the handshake at once, while V10 waits for the client's login packet.
        case GreetingKind::V9: session_.handshake = HandshakeState::Done; break;
        case GreetingKind::V10: session_.handshake = HandshakeState::Greeted; break;
        case GreetingKind::Refused:
        case GreetingKind::Blocked:
            // Refused passes the host-not-privileged code and Blocked the host-blocked code.
            // handleWelcomeRejection emits a Blocked login event for both.
            handleWelcomeRejection(t, r, w.kind == GreetingKind::Refused ? kErHostNotPrivileged : kErHostIsBlocked);
            // The session is cleared only after the rejection event was sent with the origin and
            // placeholders set there.
            clearConnection();
            log::Debugf("Connection blocked");
            return;
        default: log::Warnf("unknown handshake level"); return;
    }
    log::Debugf("Received a version {} welcome packet with connection_id {}", static_cast<int>(w.kind), w.connectionId);
    if (w.sslOffered) session_.serverOfferedSsl = true;
}

void MySQLConnectionState::handleWelcomeRejection(CaptureTime t, TcpReader& r, uint16_t code) {
    Exchange& ex = exchange_;
    // Builds a login event of its own, since a rejected greeting gets no request from the client.
    ex.digest = kLogin;
    ex.text = "LOGIN";
    ex.queryID = loginId();
    ex.action = "query";
    ex.verb = "login";
    session_.database = kNullDatabase;
    session_.user = kUnknownUser;
    ex.error = code;
    events_.Login(LoginEventCode::Blocked);
    ex.requestTimestamp = t;
    // The response time is one microsecond after the request, so the response follows the request
    // even though no response packet is read.
    watermark_.setResponseTimestamp(t + std::chrono::microseconds(1));
    session_.origin = r.GetDestination();
    ex.command = Command::Connect;
    sendEventOneShot();
}

// ---- login ----------------------------------------------------------------------

MySQLConnectionState::LoginCheck MySQLConnectionState::checkLoginPacket(std::span<const uint8_t> body) {
    auto hs = ParseHandshakeResponse(body, session_.serverOfferedSsl);
    if (!hs) {
        // An empty LoginCheck means this is not a login. End-of-data is not logged, since it only
        // means more bytes are to come.
        if (!hs.error().is_eof()) log::Debugf("ExtractHandshakeResponse ERR {}", hs.error().text());
        return {};
    }
    session_.clientCapabilities = hs->capabilityFlags.value;
    session_.mariadbCapabilities = hs->mariadbCapabilities;
    // authRounds restarts for each login, so followAuthentication's limit counts only this login's
    // round trips.
    session_.authRounds = 0;
    // A packet asking for SSL stores no user or database, and its result has both flags set.
    if (hs->ssl) return {true, true};
    // Empty names become the placeholders, so later checks always see a non-empty pending
    // identity.
    session_.pendingDatabase = hs->database.empty() ? std::string(kNullDatabase) : hs->database;
    session_.pendingUser = hs->user.empty() ? std::string(kUnknownUser) : hs->user;
    session_.deprecateEof = (hs->capabilityFlags.value & cap::kDeprecateEof) != 0;
    log::Debugf("HS pending, user={} db={}", session_.pendingUser, session_.pendingDatabase);
    return {true, false};
}

MySQLConnectionState::LoginCheck MySQLConnectionState::checkLogin(TcpReader& r) {
    FramedPacket p;
    if (framer_.Frame(r, p) != PacketFramer::Status::Ready) return {};
    const LoginCheck lc = checkLoginPacket(p.body);
    // The packet is consumed only when it parsed as a login. Otherwise it stays where it is.
    if (lc.login) framer_.Consume(r);
    return lc;
}

MySQLConnectionState::LoginCheck MySQLConnectionState::handleInitDb(const FramedPacket& p) {
    // A login the handshake state did not expect (the agent joined during it).
    const LoginCheck lc = checkLoginPacket(p.body);
    if (lc.login) return lc;
    const std::span<const uint8_t> b = p.body;
    // Needs the InitDb command byte plus at least one byte of name.
    if (b.size() <= 1 || b[0] != CommandByte(Command::InitDb)) return {};
    // A packet followed by more buffered bytes in the same flight is refused.
    if (!p.lastInFlight) {
        log::Debugf("HSold cxn {} error decoding protocol: bytes remain in reader", session_.connectionId);
        return {};
    }
    std::string db(b.begin() + 1, b.end());
    if (!IsValidDatabaseName(db)) return {};
    // The current user is kept; only the database is pending.
    session_.pendingUser = session_.user;
    session_.pendingDatabase = std::move(db);
    log::Debugf("HSold pending, user={} db={}", session_.pendingUser, session_.pendingDatabase);
    return {true, false};
}

MySQLConnectionState::AuthStep MySQLConnectionState::followAuthentication(TcpReader& r) {
    // Whatever plugin runs, the exchange ends with the server's OK or ERR; before it
    // come switch requests (0xFE), more-data packets (0x01) and the plugins' own data,
    // each answered by the client. So the packets are walked, not understood.
    const uint8_t roundsBefore = session_.authRounds;
    for (;;) {
        auto raw = RawPeekPktType(r);
        if (!raw) break;  // the rest of the flight, if any, is still to come
        // OK is returned without being consumed, so the caller reads it.
        if (*raw == kOkMarker) return AuthStep::Ok;
        if (*raw == kErrMarker) {
            // ERR needs its whole packet buffered, because the caller extracts its code.
            if (!HasPacket(r)) break;  // its code is still to come
            return AuthStep::Err;
        }
        const bool authPacket = *raw == kEofMarker || *raw == kAuthMoreDataMarker;
        // Before any round trip, a first byte that is neither marker means this is not an
        // authentication exchange.
        if (!authPacket && session_.authRounds == 0) {
            log::Debugf("authentication -- skipping packet {}", *raw);
            return AuthStep::Unknown;
        }
        if (!HasPacket(r)) break;
        SkipPacket(r);
        // Each skipped packet counts as a round. Going past kMaxAuthRounds abandons the walk.
        if (++session_.authRounds > kMaxAuthRounds) {
            log::Debugf("authentication -- more than {} round trips, giving up", kMaxAuthRounds);
            return AuthStep::Unknown;
        }
    }
    // The server's next packets continue the exchange, after the client's answer or
    // with the rest of this flight.
    session_.skipCycles = 1;
    // The event's time runs to the final answer.
    if (session_.authRounds != roundsBefore) walker_.RestampNextFlight();
    return AuthStep::Continue;
}

void MySQLConnectionState::handleInitDbResponse(TcpReader& r) {
    Exchange& ex = exchange_;
    bool handled = false;
    switch (followAuthentication(r)) {
        case AuthStep::Ok:
            // An error already on the exchange keeps the old identity even though the server
            // answered OK.
            if (ex.error) {
                log::Debugf("handleInitDbResponse -- ERR (qerr) changing to user={} db={} errcode={}",
                            session_.pendingUser, session_.pendingDatabase, ex.error);
            } else {
                session_.user = session_.pendingUser;
                session_.database = session_.pendingDatabase;
                log::Debugf("handleInitDbResponse -- changed to user={} db={}", session_.user, session_.database);
            }
            handled = true;
            break;
        case AuthStep::Err: {
            auto e = ExtractErrPacket(r);
            if (e && e->code != 0) {
                log::Debugf("handleInitDbResponse -- ERR (pkt) changing to user={} db={} errcode={}",
                            session_.pendingUser, session_.pendingDatabase, e->code);
                ex.error = e->code;
                handled = true;
            } else {
                log::Debugf("handleInitDbResponse -- error extracting error packet");
            }
            break;
        }
        // Continue returns before the pending identity is cleared, so the next flight resumes with
        // it.
        case AuthStep::Continue: return;
        case AuthStep::Unknown: break;
    }
    session_.authRounds = 0;
    // Unknown, or an ERR whose packet could not be extracted, builds no login text but still drops
    // the pending identity below.
    if (handled) {
        ex.digest = kLogin;
        ex.digestTruncated = false;
        ex.queryID = loginId();
        ex.action = "query";
        ex.verb = "login";
        if (ex.error) {
            session_.database = kNullDatabase;
            session_.user = kUnknownUser;
            // On error the session falls back to the placeholders, and the login event code comes
            // from the error.
            events_.Login(loginEventCode(ex.error));
        }
        ex.text = "LOGIN user=" + session_.pendingUser;
        const std::string& db = session_.pendingDatabase;
        // The db part is added only for a real database name, not for empty or placeholder values.
        if (!db.empty() && db != kUnknownDatabase && db != kNullDatabase) ex.text += " db=" + db;
    }
    session_.pendingUser.clear();
    session_.pendingDatabase.clear();
}

// ---- COM_CHANGE_USER ------------------------------------------------------------

bool MySQLConnectionState::handleChangeUser(const FramedPacket& p) {
    // A pending user means phase 1 already parsed this request, so this packet carries the
    // client's authentication data.
    if (!session_.pendingUser.empty()) {
        log::Debugf("COM_CHANGE_USER OnRequest phase 2 (user={} db={}) -- client sending identity proof",
                    session_.pendingUser, session_.pendingDatabase);
        return true;
    }
    auto cu = ParseChangeUserRequest(p.body);
    if (!cu) {
        if (!cu.error().is_eof()) log::Debugf("COM_CHANGE_USER OnRequest phase 1 -- ERR {}", cu.error().text());
        return false;
    }
    session_.pendingUser = cu->user;
    session_.pendingDatabase = cu->database;
    log::Debugf("COM_CHANGE_USER OnRequest phase 1 -- OK requests user={} database={}", session_.pendingUser,
                session_.pendingDatabase);
    return true;
}

void MySQLConnectionState::handleChangeUserResponse(TcpReader& r) {
    // With no parsed request there is nothing to follow.
    if (session_.pendingUser.empty()) return;
    const std::string prefix =
        fmt::format("COM_CHANGE_USER OnResponse (user={} db={}) --", session_.pendingUser, session_.pendingDatabase);
    const AuthStep step = followAuthentication(r);
    if (step == AuthStep::Continue) {
        log::Debugf("{} authentication continues", prefix);
        return;
    }
    session_.authRounds = 0;
    if (step == AuthStep::Ok) {
        log::Debugf("{} pktType=OK, session reset for the new user, DONE", prefix);
        std::string newUser = session_.pendingUser, newDb = session_.pendingDatabase;
        // The server thread and its handshake stay the same across a change of user.
        const uint32_t connId = session_.connectionId, connTs = session_.connectionTs;
        const bool ssl = session_.serverOfferedSsl;
        const uint32_t caps = session_.clientCapabilities, mariadbCaps = session_.mariadbCapabilities;
        const bool deprecateEof = session_.deprecateEof;
        clearConnection();
        session_.connectionId = connId;
        session_.connectionTs = connTs;
        session_.serverOfferedSsl = ssl;
        session_.clientCapabilities = caps;
        session_.mariadbCapabilities = mariadbCaps;
        session_.deprecateEof = deprecateEof;
        session_.handshake = HandshakeState::Done;
        session_.user = std::move(newUser);
        session_.database = std::move(newDb);
    } else if (step == AuthStep::Err) {
        auto e = ExtractErrPacket(r);
        // If the ERR packet cannot be extracted, exchange_.error keeps its earlier value.
        if (e) exchange_.error = e->code;
        log::Debugf("{} pktType=ERROR {}, DONE", prefix, exchange_.error);
    } else {
        log::Debugf("{} UNKNOWN, DONE", prefix);
    }
    // Cleared on every outcome except Continue, which returned above.
    session_.pendingUser.clear();
    session_.pendingDatabase.clear();
}

}  // namespace ks::mysql
