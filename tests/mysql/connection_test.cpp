/*
 * Tests MySQLConnectionState, the per-connection decoder that turns captured client requests and
 * server responses into query events. Each test drives a Harness through a greeting, a login and
 * request/response exchanges, then drains the emitted events. It checks their digest, text, user,
 * database, error, flags and timing. Calls follow the sniffer's order: OnReset before a request
 * turn, then OnRequest with the client's flight, then OnResponse, repeated on a growing flight
 * until it returns Consumed. Later tests cover the configuration that decoders share (digest
 * switches, text budget), connection hints, and the watermark registry that several decoders use
 * together.
 */
#include "mysql/connection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/queue_capacities.h"
#include "core/ids.h"
#include "digest/switches.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;
using std::chrono::nanoseconds;

// Gives each test a fresh Harness h; tests that need other settings, or several connections, build
// their own.
class Decoder : public ::testing::Test {
protected:
    Harness h;
};

Bytes prepareReq(std::string_view sql) { return pkt(cat({{CommandByte(Command::StmtPrepare)}, B(sql)})); }
Bytes prepareOk(uint32_t id, uint16_t params, uint16_t cols = 0) {
    // COM_STMT_PREPARE_OK layout: status 0, the 4-byte statement id, 2-byte column and parameter
    // counts, a filler byte and a 2-byte warning count, sent with sequence 1.
    return pkt(cat({{0}, le(id, 4), le(cols, 2), le(params, 2), {0}, le(0, 2)}), 1);
}
Bytes executeReq(uint32_t id, const Bytes& params, uint32_t iterations = 1, uint8_t flags = 0) {
    // COM_STMT_EXECUTE layout: statement id, flags byte, iteration count, then the parameter block
    // the caller builds (null bitmap, new-params-bound flag, types, values).
    return pkt(cat({{CommandByte(Command::StmtExecute)}, le(id, 4), {flags}, le(iterations, 4), params}));
}
Bytes closeReq(uint32_t id) { return pkt(cat({{CommandByte(Command::StmtClose)}, le(id, 4)})); }

TEST_F(Decoder, QueryWithoutGreeting) {
    h.exchange(query("SELECT * FROM users WHERE id = 42"), resultSet(1, 1), 1'000'000, 1'250'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Digest(), "select * from users where id=?");
    EXPECT_EQ(ev[0]->QueryID(), IDFromString("select * from users where id=?"));
    EXPECT_EQ(ev[0]->Verb(), "select");
    EXPECT_EQ(ev[0]->Action(), "query");
    EXPECT_EQ(ev[0]->Text(), "SELECT * FROM users WHERE id = 42");
    // No greeting or login was seen, so user and database take placeholder names and the
    // connection id is empty.
    EXPECT_EQ(ev[0]->User(), "unknown_user");
    EXPECT_EQ(ev[0]->Database(), "unknown_database");
    EXPECT_EQ(ev[0]->ConnectionId(), "");
    EXPECT_EQ(ev[0]->Origin(), kOrigin);
    // Duration is the response time minus the request time: 1,250,000 − 1,000,000 = 250,000 ns.
    // The timestamp is the request's.
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(250'000));
    EXPECT_EQ(ev[0]->Timestamp().time_since_epoch(), nanoseconds(1'000'000));
}

TEST_F(Decoder, Logins) {
    struct Case {
        const char* name;
        Bytes login;
        Bytes answer;
        std::string text, user, db, error;
        std::vector<LoginEventCode> loginEvents;
    };
    // A login without a database gives null_database. A refused login reports unknown_user,
    // whatever name the client sent. The error code picks the login event: 1045 gives Failure,
    // 1049 gives OtherError.
    const std::vector<Case> cases = {
        {"ok with db", login41("app", "shop"), okPkt(0, 2, 0, 2), "LOGIN user=app db=shop", "app", "shop", "", {}},
        {"ok without db", login41("app", ""), okPkt(0, 2, 0, 2), "LOGIN user=app", "app", "null_database", "", {}},
        {"access denied",
         login41("app", "shop"),
         errPkt(1045, "28000", "Access denied for user 'app'"),
         "LOGIN user=app db=shop",
         "unknown_user",
         "null_database",
         "1045",
         {LoginEventCode::Failure}},
        {"unknown db",
         login41("app", "nope"),
         errPkt(1049, "42000", "Unknown database 'nope'"),
         "LOGIN user=app db=nope",
         "unknown_user",
         "null_database",
         "1049",
         {LoginEventCode::OtherError}},
    };
    for (const auto& c : cases) {
        Harness x;
        x.rsp(greetingV10(42), 1000);
        EXPECT_EQ(x.req(c.login, 2000), DecoderResponse::Consumed) << c.name;
        x.rsp(c.answer, 5000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Digest(), "login") << c.name;
        EXPECT_EQ(ev[0]->Verb(), "login") << c.name;
        EXPECT_EQ(ev[0]->QueryID(), IDFromString("login"));
        EXPECT_EQ(ev[0]->Text(), c.text) << c.name;
        EXPECT_EQ(ev[0]->User(), c.user) << c.name;
        EXPECT_EQ(ev[0]->Database(), c.db) << c.name;
        EXPECT_EQ(ev[0]->Error(), c.error) << c.name;
        // The connection id comes from the greeting, 42.
        EXPECT_EQ(ev[0]->ConnectionId(), "42") << c.name;
        // Timed from the login request at 2000 to the answer at 5000.
        EXPECT_EQ(ev[0]->Duration(), nanoseconds(3000)) << c.name;
        EXPECT_EQ(x.loginCodes(), c.loginEvents) << c.name;
    }
}

// Whatever the plugin, the login goes on until the server's OK or ERR: every packet
// before it (switch requests, more-data packets, the plugins' own data) and every
// client answer belong to the login.
TEST_F(Decoder, AuthenticationFollowedToTheServersAnswer) {
    // An auth-switch request: 0xFE, the plugin name, NUL, then the plugin's data, with sequence 2
    // after the greeting's 0 and the login's 1.
    auto authSwitch = [](std::string_view plugin, const Bytes& data) {
        return pkt(cat({{0xFE}, B(plugin), {0}, data}), 2);
    };
    const Bytes scramble = cat({B("0123456789abcdefghij"), {0}});
    const Bytes denied = errPkt(1045, "28000", "Access denied for user 'app'");
    struct Case {
        const char* name;
        std::vector<Bytes> rounds;  // server flights, each answered by the client
        Bytes answer;               // the flight with the server's final answer
        std::string user, error;
        std::vector<LoginEventCode> loginEvents;
    };
    const std::vector<Case> cases = {
        {"mysql_old_password", {authSwitch("mysql_old_password", scramble)}, okPkt(0, 2, 0, 4), "app", "", {}},
        {"sha256_password, public key asked",
         {authSwitch("sha256_password", scramble), pkt(cat({{0x01}, B("-----BEGIN PUBLIC KEY-----")}), 4)},
         okPkt(0, 2, 0, 6),
         "app",
         "",
         {}},
        {"client_ed25519", {authSwitch("client_ed25519", Bytes(32, 0x42))}, okPkt(0, 2, 0, 4), "app", "", {}},
        {"client_ed25519, wrong password",
         {authSwitch("client_ed25519", Bytes(32, 0x42))},
         denied,
         "unknown_user",
         "1045",
         {LoginEventCode::Failure}},
        {"caching_sha2_password fast path, more data and OK in one flight",
         {authSwitch("caching_sha2_password", scramble)},
         cat({pkt({0x01, 0x03}, 4), okPkt(0, 2, 0, 5)}),
         "app",
         "",
         {}},
        {"caching_sha2_password full path",
         {authSwitch("caching_sha2_password", scramble), pkt({0x01, 0x04}, 4)},
         okPkt(0, 2, 0, 6),
         "app",
         "",
         {}},
        {"dialog with a question of its own",
         {authSwitch("dialog", {}), pkt(cat({{0x04}, B("Password: ")}), 4)},
         okPkt(0, 2, 0, 6),
         "app",
         "",
         {}},
        {"bare switch", {pkt({0xFE}, 2)}, okPkt(0, 2, 0, 4), "app", "", {}},
    };
    for (const Case& c : cases) {
        Harness x;
        x.rsp(greetingV10(7), 1000);
        x.req(login41("app", "shop"), 2000);
        int64_t t = 2000;
        uint8_t seq = 3;
        // Each server round must leave the login open with NeedMoreData. The client's reply
        // follows a reset, as any request turn does, with sequence numbers 3, 5, 7 in turn.
        for (const Bytes& round : c.rounds) {
            EXPECT_EQ(x.rsp(round, t += 1000), DecoderResponse::NeedMoreData) << c.name;
            x.d->OnReset();
            EXPECT_EQ(x.req(pkt(Bytes(32, 0x11), seq), t += 1000), DecoderResponse::Consumed) << c.name;
            seq = static_cast<uint8_t>(seq + 2);
        }
        // No event comes out until the server's final OK or ERR.
        EXPECT_TRUE(x.drain().empty()) << c.name;
        x.rsp(c.answer, t += 1000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Text(), "LOGIN user=app db=shop") << c.name;
        EXPECT_EQ(ev[0]->User(), c.user) << c.name;
        EXPECT_EQ(ev[0]->Error(), c.error) << c.name;
        // From the login request to the server's final answer.
        EXPECT_EQ(ev[0]->Duration(), nanoseconds(t - 2000)) << c.name;
        EXPECT_EQ(x.loginCodes(), c.loginEvents) << c.name;
        EXPECT_EQ(x.d->skipCycles(), 0) << c.name;
        // The next request is a request again.
        x.exchange(query("SELECT 1"), resultSet(1, 1), t + 1000, t + 2000);
        ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Text(), "SELECT 1") << c.name;
        // The user the login settled on carries over to later queries: app if accepted,
        // unknown_user if refused.
        EXPECT_EQ(ev[0]->User(), c.user) << c.name;
    }
}

TEST_F(Decoder, BlockedHostGreeting) {
    const Bytes blocked =
        pkt(cat({{0xFF}, le(1129, 2), B("Host '10.0.0.7' is blocked because of many connection errors")}));
    // The server sends ERR 1129 where a greeting would be. The decoder reports a failed LOGIN with
    // the Blocked login code and a 1000 ns duration, and keeps no handshake state or user
    // afterwards.
    h.rsp(blocked, 9000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Error(), "1129");
    EXPECT_EQ(ev[0]->Text(), "LOGIN");
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
    EXPECT_EQ(ev[0]->Origin(), kOrigin);
    EXPECT_EQ(ev[0]->User(), "unknown_user");
    EXPECT_EQ(h.loginCodes(), std::vector<LoginEventCode>{LoginEventCode::Blocked});
    EXPECT_EQ(h.d->handshakeState(), HandshakeState::None);
    EXPECT_EQ(h.d->user(), "");
}

TEST_F(Decoder, InitDbAndUse) {
    h.login();
    h.drain();
    // COM_INIT_DB is reported as a login carrying the new database.
    h.exchange(pkt(cat({{CommandByte(Command::InitDb)}, B("inventory")})), okPkt(), 10'000, 11'000);
    h.exchange(query("USE `my db`"), okPkt(), 12'000, 13'000);
    h.exchange(query("SELECT 1"), resultSet(1, 1), 14'000, 15'000);
    // An unquoted name containing a hyphen gives no event and leaves the database alone, so four
    // exchanges give three events.
    h.exchange(query("USE my-db"), okPkt(), 16'000, 17'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->Text(), "LOGIN user=app db=inventory");
    EXPECT_EQ(ev[0]->Database(), "inventory");
    EXPECT_EQ(ev[1]->Verb(), "use");
    // The backticks around the name in USE are not part of the database name.
    EXPECT_EQ(ev[2]->Database(), "my db");
    EXPECT_EQ(h.d->database(), "my db");
}

TEST_F(Decoder, ChangeUserForgetsStatements) {
    h.login("app", "shop", 12);
    h.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 10'000, 11'000);
    ASSERT_EQ(h.d->preparedCount(), 1u);
    // COM_CHANGE_USER: the user, NUL, a 20-byte auth response after its length byte, the database,
    // NUL, the 2-byte character set 33, and the plugin name with its NUL.
    const Bytes cu = pkt(cat({{CommandByte(Command::ChangeUser)},
                              B("other"),
                              {0},
                              {20},
                              Bytes(20, 9),
                              B("inventory"),
                              {0},
                              le(33, 2),
                              B("mysql_native_password"),
                              {0}}));
    h.exchange(cu, okPkt(0, 2, 0, 1), 12'000, 13'000);
    EXPECT_EQ(h.d->user(), "other");
    EXPECT_EQ(h.d->database(), "inventory");
    // A change of user drops the prepared statements but keeps the connection id from the login.
    EXPECT_EQ(h.d->preparedCount(), 0u);
    EXPECT_EQ(h.d->connectionId(), 12u);
    h.exchange(query("SELECT 2"), resultSet(1, 1), 14'000, 15'000);
    auto ev = h.drain();
    // The login, the prepare, the change of user and the SELECT give four events.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2]->Digest(), "protocol com_change_user");
    EXPECT_EQ(ev[2]->Verb(), "protocol");
    EXPECT_EQ(ev[3]->User(), "other");
    EXPECT_EQ(ev[3]->Database(), "inventory");
    EXPECT_EQ(ev[3]->ConnectionId(), "12");
}

// The client's answer to the switch is part of the change of user: one event, with the
// error of a refused change; a refused change keeps the session's user.
TEST_F(Decoder, ChangeUserWithAuthSwitch) {
    const Bytes cu = pkt(cat({{CommandByte(Command::ChangeUser)},
                              B("other"),
                              {0},
                              {20},
                              Bytes(20, 9),
                              B("inventory"),
                              {0},
                              le(33, 2),
                              B("mysql_native_password"),
                              {0}}));
    struct Case {
        const char* name;
        Bytes answer;
        std::string error, userAfter;
    };
    for (const Case& c : {Case{"accepted", okPkt(0, 2, 0, 3), "", "other"},
                          Case{"refused", errPkt(1045, "28000", "Access denied"), "1045", "app"}}) {
        Harness x;
        x.login();
        x.drain();
        // The server answers the change with an auth switch. The client's reply and the final
        // answer form a second exchange, yet one event comes out, timed from 10,000 to 13,000.
        x.exchange(cu, pkt(cat({{0xFE}, B("mysql_native_password"), {0}, Bytes(20, 'a'), {0}}), 1), 10'000, 11'000);
        x.exchange(pkt(Bytes(20, 0x33), 2), c.answer, 12'000, 13'000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Digest(), "protocol com_change_user") << c.name;
        EXPECT_EQ(ev[0]->Error(), c.error) << c.name;
        EXPECT_EQ(ev[0]->Duration(), nanoseconds(3000)) << c.name;
        EXPECT_EQ(x.d->user(), c.userAfter) << c.name;
        x.exchange(query("SELECT 1"), resultSet(1, 1), 14'000, 15'000);
        ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->User(), c.userAfter) << c.name;
    }
}

TEST_F(Decoder, LargeResultSetOverSeveralFlights) {
    h.login();
    h.drain();
    // Three columns and 1000 rows. The end status 0x0822 becomes flags 0x0820, which carry the
    // slow-query and no-index flags. Every expected flags value in this file is the end status
    // with bit 0x0002 cleared.
    const Bytes rs = resultSet(3, 1000, 0x0022 | 0x0800);
    h.d->OnReset();
    h.req(query("SELECT a, b, c FROM t"), 100'000);
    // The sniffer offers the first segment on arrival, then the growing flight at each flush.
    TcpStream s;
    const size_t seg = 1400;
    uint32_t seq = 9000;
    size_t pos = 0;
    int calls = 0;
    DecoderResponse last = DecoderResponse::NeedMoreData;
    // Each round adds up to three 1400-byte segments with consecutive TCP sequence numbers. It
    // then offers the whole buffered flight through a fresh reader, stopping once the decoder
    // returns Consumed.
    while (pos < rs.size()) {
        const size_t n = std::min(seg * 3, rs.size() - pos);
        for (size_t off = 0; off < n; off += seg) {
            const size_t m = std::min(seg, n - off);
            TcpStream part =
                flight({Bytes(rs.begin() + long(pos + off), rs.begin() + long(pos + off + m))}, false, seq);
            seq += uint32_t(m);
            s.packets.push_back(std::move(part.packets[0]));
        }
        pos += n;
        TcpReader r(s);
        // Calls are made at 201,000, 202,000 and so on. The first one fixes the duration at
        // 201,000 − 100,000 = 101,000 ns.
        last = h.d->OnResponse(T(200'000 + 1000 * ++calls), r);
        if (last == DecoderResponse::Consumed) break;
    }
    EXPECT_EQ(last, DecoderResponse::Consumed);
    EXPECT_GT(calls, 1);
    // Fully consumed packets were dropped from the flight as decoding went.
    EXPECT_LE(s.packets.size(), 50u);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Flags(), 0x0820);
    EXPECT_TRUE(ev[0]->SlowQueryFlag());
    EXPECT_TRUE(ev[0]->NoIndexFlag());
    // Timed to the first response flight.
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(101'000));
}

TEST_F(Decoder, MultiResultTimedToLastFlight) {
    h.login();
    h.drain();
    h.d->OnReset();
    h.req(query("CALL p()"), 100'000);
    // The second OK arrives later in the same turn: the flush offers both segments.
    TcpStream s = one(okPkt(1, 0x000A), false);
    TcpReader r1(s);
    EXPECT_EQ(h.d->OnResponse(T(150'000), r1), DecoderResponse::NeedMoreData);
    TcpStream more = flight({okPkt(2, 0x0002)}, false, s.packets[0].Seq + uint32_t(s.packets[0].Payload.size()));
    s.packets.push_back(std::move(more.packets[0]));
    TcpReader r2(s);
    EXPECT_EQ(h.d->OnResponse(T(400'000), r2), DecoderResponse::Consumed);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    // Timed to the last OK: 400,000 − 100,000 = 300,000 ns. The affected rows add up: 1 + 2 = 3.
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(300'000));
    EXPECT_EQ(ev[0]->AffectedRows(), 3u);
}

TEST_F(Decoder, MultiStatementResultsInOneFlight) {
    h.login();
    h.drain();
    const Bytes rs1 = resultSet(1, 1, 0x000A);
    const Bytes rs2 = resultSet(2, 1, 0x000A);
    // Decoding takes a few steps per call; the flush of a multi-segment flight finishes
    // it, and a single segment is finished by the next exchange's reset.
    const Bytes all = cat({rs1, rs2, okPkt(1, 0x0002)});
    h.d->OnReset();
    h.req(query("SELECT 1; SELECT 2, 'two'; UPDATE t SET a = 1"), 10'000);
    TcpStream s = flight({Bytes(all.begin(), all.begin() + 20), Bytes(all.begin() + 20, all.end())}, false);
    TcpReader r1(s);
    DecoderResponse res = h.d->OnResponse(T(20'000), r1);
    // Offers the same two-segment flight again, up to four times, until it is consumed.
    for (int i = 0; i < 4 && res != DecoderResponse::Consumed; ++i) {
        TcpReader again(s);
        res = h.d->OnResponse(T(30'000), again);
    }
    EXPECT_EQ(res, DecoderResponse::Consumed);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    // Only the final OK's single affected row counts, and the time is that of the first offer:
    // 20,000 − 10,000.
    EXPECT_EQ(ev[0]->AffectedRows(), 1u);
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(10'000));

    // exchange delivers a one-segment flight, which leaves the last step undone. The reset before
    // the next turn finishes it: 45,000 − 40,000 = 5,000 ns.
    h.exchange(query("SELECT 1; SELECT 2"), cat({rs1, rs2, okPkt(0, 0x0002)}), 40'000, 45'000);
    EXPECT_TRUE(h.drain().empty());
    h.d->OnReset();
    auto late = h.drain();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0]->Duration(), nanoseconds(5'000));
}

TEST_F(Decoder, DeprecateEofResultSet) {
    h.rsp(greetingV10(3), 1000);
    // With kDeprecateEof the result set has no EOF after its column definitions and ends with a
    // 0xFE packet laid out as an OK.
    h.req(login41("app", "shop", kClientCaps | cap::kDeprecateEof), 2000);
    h.rsp(okPkt(0, 2, 0, 2), 3000);
    h.drain();
    Bytes rs = pkt(lenenc(1), 1);
    rs = cat({rs, pkt(columnDefinition())});
    for (int i = 0; i < 3; ++i) rs = cat({rs, pkt(cat({lenenc(1), B("x")}))});
    // 0xFE, affected rows 0, insert id 0, status 0x0022 and warnings 0. This gives flags 0x0020.
    rs = cat({rs, pkt({0xFE, 0, 0, 0x22, 0, 0, 0})});
    h.exchange(query("SELECT c FROM t"), rs, 10'000, 12'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Flags(), 0x0020);
}

// Rows are skipped by their headers, in place while they lie in one segment and by the
// general reads where one is split; a response split at any byte gives the same event.
// The rows start with the bytes that mark other packets (0x00 of an OK, 0xFB of a
// local-file request, 0xFE of an EOF in a row longer than an EOF can be), and there is
// an empty row; only a short 0xFE packet or an ERR ends the rows.
TEST_F(Decoder, RowsSplitAnywhereGiveTheSameEvent) {
    h.login();
    h.drain();
    Bytes head = pkt(lenenc(1), 1);
    head = cat({head, pkt(columnDefinition()), eofPkt()});
    const Bytes rows = cat({pkt(cat({lenenc(3), B("abc")})), pkt({0x00}), pkt({0xFB}),
                            pkt(cat({{0xFE}, le(9, 8), B("123456789")})), pkt({}), pkt(cat({lenenc(2), B("xy")}))});
    struct Case {
        const char* name;
        Bytes end;
        uint16_t flags, warnings, error;
    };
    // The EOF's status 0x0032 gives flags 0x0030 and 3 warnings. The ERR gives no flags and error
    // code 1317.
    const Case cases[] = {
        {"eof", eofPkt(0x0022 | 0x0010, 3), 0x0030, 3, 0},
        {"err", errPkt(1317, "70100", "interrupted"), 0, 0, 1317},
    };
    for (const Case& c : cases) {
        const Bytes rs = cat({head, rows, c.end});
        // Every split point from the first byte to the last is tried, each as a fresh request
        // after a reset. A split therefore lands inside every header and every row.
        for (size_t cut = 1; cut < rs.size(); ++cut) {
            SCOPED_TRACE(fmt::format("{}, split at {}", c.name, cut));
            h.d->OnReset();
            h.req(query("SELECT c FROM t"), 10'000);
            TcpStream s =
                flight({Bytes(rs.begin(), rs.begin() + long(cut)), Bytes(rs.begin() + long(cut), rs.end())}, false);
            DecoderResponse res = DecoderResponse::NeedMoreData;
            // Offers the two-segment flight again, up to four times, until it is consumed.
            for (int i = 0; i < 4 && res != DecoderResponse::Consumed; ++i) {
                TcpReader r(s);
                res = h.d->OnResponse(T(12'000), r);
            }
            EXPECT_EQ(res, DecoderResponse::Consumed);
            auto ev = h.drain();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0]->Flags(), c.flags);
            EXPECT_EQ(ev[0]->Warnings(), c.warnings);
            EXPECT_EQ(ev[0]->ErrorCode(), c.error);
        }
    }
}

// The parts of a response that are not its answer: progress reports before it, the
// file a LOAD DATA LOCAL asks the client for, column definitions the client caches.
TEST_F(Decoder, ResponsePartsBeforeAndAroundTheAnswer) {
    // An ERR header whose code bytes are 0xFF 0xFF: a progress report, sent with sequence 1 before
    // the real answer.
    const Bytes progress = pkt(cat({{0xFF, 0xFF, 0xFF, 1, 2, 2}, le(0, 3), {5}, B("stage")}), 1);
    const Bytes binaryRow = pkt({0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    // A 0xFE packet laid out as an OK: zero affected rows and insert id, status 0x0002, no
    // warnings. It ends the deprecate-EOF rows.
    const Bytes okTerminator = pkt(cat({{0xFE}, lenenc(0), lenenc(0), le(0x0002, 2), le(0, 2)}));
    struct Flight {
        bool request;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        uint32_t caps, mariadbCaps;  // of the login; 0: no login seen
        Bytes request;
        std::vector<Flight> flights;  // after the request; the last one ends the answer
        uint64_t rows;
        std::string error;
        int64_t duration;  // from the request to the answer's flight
    };
    // The usual client capabilities without kLongPassword. The cases that use it also write a
    // MariaDB capability word into the login.
    const uint32_t cacheCaps = kClientCaps & ~cap::kLongPassword;
    // Durations run from the request at 10,000 to the flight holding the answer, with flights 1000
    // apart. For example, progress reports at 11,000 and 12,000 and the OK at 13,000 give 3000.
    const std::vector<Case> cases = {
        {"progress reports, then the OK in a later flight",
         0,
         0,
         query("ALTER TABLE t FORCE"),
         {{false, progress}, {false, progress}, {false, okPkt(300, 2, 0, 3)}},
         300,
         "",
         3000},
        {"progress report and OK in one flight",
         0,
         0,
         query("ALTER TABLE t FORCE"),
         {{false, cat({progress, okPkt(7, 2, 0, 2)})}},
         7,
         "",
         1000},
        {"local file over three flights, a header split between two",
         0,
         0,
         query("LOAD DATA LOCAL INFILE 'f.tsv' INTO TABLE t"),
         {{false, pkt(cat({{0xFB}, B("f.tsv")}), 1)},
          {true, cat({pkt(Bytes(3000, '1'), 2), Bytes{0x10, 0x00}})},
          {true, cat({Bytes{0x00, 0x03}, Bytes(16, '2'), pkt({}, 4)})},
          {false, cat({progress, okPkt(1000, 2, 0, 6)})}},
         1000,
         "",
         4000},
        {"cached metadata, deprecate-EOF rows",
         cacheCaps | cap::kDeprecateEof,
         mariadb_cap::kCacheMetadata,
         executeReq(1, {}),
         {{false, cat({pkt({0x01, 0x00}, 1), binaryRow, binaryRow, okTerminator})}},
         0,
         "",
         1000},
        {"cached metadata, EOF after the missing definitions, error after a row",
         cacheCaps,
         mariadb_cap::kCacheMetadata,
         executeReq(1, {}),
         {{false, cat({pkt({0x01, 0x00}, 1), eofPkt(), binaryRow, errPkt(1242, "21000", "more than 1 row")})}},
         0,
         "1242",
         1000},
        {"no login seen: the metadata-follows byte read from the data",
         0,
         0,
         executeReq(1, {}),
         {{false, cat({pkt({0x01, 0x00}, 1), eofPkt()})}, {false, errPkt(1242, "21000", "more than 1 row")}},
         0,
         "1242",
         1000},
        {"metadata follows",
         cacheCaps,
         mariadb_cap::kCacheMetadata,
         query("SELECT a FROM t"),
         {{false, cat({pkt({0x01, 0x01}, 1), pkt(cat({{0x03}, B("def")}), 2), eofPkt(), pkt({0x01, 'x'}), eofPkt()})}},
         0,
         "",
         1000},
    };
    for (const Case& c : cases) {
        Harness x;
        if (c.caps) {
            Bytes login = login41("app", "shop", c.caps);
            const Bytes ext = le(c.mariadbCaps, 4);
            // Overwrites the login's MariaDB capability bytes, which sit at a fixed offset past
            // the packet header.
            std::copy(ext.begin(), ext.end(), login.begin() + kPacketHeaderLen + kMariadbCapabilitiesOffset);
            x.rsp(greetingV10(7), 1000);
            x.req(login, 2000);
            x.rsp(okPkt(0, 2, 0, 2), 3000);
        }
        // Statement 1 has no parameters and one column; the execute cases rely on it.
        x.exchange(prepareReq("SELECT a FROM t WHERE id >= ?"), prepareOk(1, 0, 1), 4000, 5000);
        x.drain();
        x.d->OnReset();
        x.req(c.request, 10'000);
        int64_t t = 10'000;
        // As the sniffer does: a response's segments stay buffered while the decoder
        // needs more; a request turn drops them.
        TcpStream rs;
        uint32_t seq = 1000;
        for (const Flight& f : c.flights) {
            t += 1000;
            // The local-file case sends the file in two request flights. The first holds a
            // 3000-byte packet plus the first two bytes of the next header. The second holds the
            // rest of that header (length 16), 16 bytes, and the empty packet that ends the file.
            // The OK at 14,000 lands 4000 after the request.
            if (f.request) {
                x.d->OnReset();
                rs.clear();
                EXPECT_EQ(x.req(f.bytes, t), DecoderResponse::Consumed) << c.name;
                continue;
            }
            TcpStream add = flight({f.bytes}, false, seq);
            seq += static_cast<uint32_t>(f.bytes.size());
            rs.packets.push_back(std::move(add.packets[0]));
            TcpReader r(rs);
            // Consumed empties the buffered flight, so a later response starts afresh.
            if (x.d->OnResponse(T(t), r) == DecoderResponse::Consumed) rs.clear();
        }
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->AffectedRows(), c.rows) << c.name;
        EXPECT_EQ(ev[0]->Error(), c.error) << c.name;
        // A progress report or the request for a file is not the answer's time.
        EXPECT_EQ(ev[0]->Duration(), nanoseconds(c.duration)) << c.name;
        x.exchange(query("SELECT 1"), resultSet(1, 1), t + 1000, t + 2000);
        ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Text(), "SELECT 1") << c.name;
    }
}

TEST_F(Decoder, ErrorsAndMalformedQueries) {
    h.login();
    h.drain();
    h.exchange(query("SELECT * FROM nosuch"), errPkt(1146, "42S02", "Table 'shop.nosuch' doesn't exist"), 10'000,
               11'000);
    // A syntax error (1064) turns the digest into malformed query with verb unknown, while the
    // text stays as sent.
    h.exchange(query("SELEC broken syntax"), errPkt(1064), 12'000, 12'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Error(), "1146");
    EXPECT_EQ(ev[0]->Digest(), "select * from nosuch");
    EXPECT_EQ(ev[1]->Error(), "1064");
    EXPECT_EQ(ev[1]->Digest(), "malformed query");
    EXPECT_EQ(ev[1]->Verb(), "unknown");
    EXPECT_EQ(ev[1]->QueryID(), IDFromString("malformed query"));
    EXPECT_EQ(ev[1]->Text(), "SELEC broken syntax");
    // Equal time stamps: reported as 1 µs.
    EXPECT_EQ(ev[1]->Duration(), nanoseconds(1000));
}

TEST_F(Decoder, ImplausibleStatementsAreDropped) {
    struct Case {
        std::string sql;
        bool event;
    };
    const std::vector<Case> cases = {
        {"SHOW TABLES", true}, {"GET DIAGNOSTICS CONDITION 1 @x = MESSAGE_TEXT", false}, {"xx", false}, {"DO 1", true},
        {"?? what", false},    {"WITH a AS (SELECT 1) SELECT * FROM a", true},
    };
    for (const auto& c : cases) {
        Harness x;
        x.exchange(query(c.sql), okPkt(), 1000, 2000);
        x.d->OnReset();
        EXPECT_EQ(x.drain().size(), c.event ? 1u : 0u) << c.sql;
        EXPECT_EQ(x.d->state(), TransactionState::Idle);
    }
}

TEST_F(Decoder, AnsiQuotesFollowSetSqlMode) {
    h.login();
    h.drain();
    // The default policy digests double quotes as strings until SET sql_mode turns ANSI quotes on;
    // an empty sql_mode turns them off again. The two SET statements are events of their own.
    h.exchange(query("SELECT \"abc\""), resultSet(1, 1), 1000, 2000);
    h.exchange(query("SET sql_mode='ansi_quotes'"), okPkt(), 3000, 4000);
    h.exchange(query("SELECT \"abc\""), resultSet(1, 1), 5000, 6000);
    h.exchange(query("SET sql_mode=''"), okPkt(), 7000, 8000);
    h.exchange(query("SELECT \"abc\""), resultSet(1, 1), 9000, 10000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0]->Digest(), "select ?");
    EXPECT_EQ(ev[2]->Digest(), "select \"abc\"");
    EXPECT_EQ(ev[4]->Digest(), "select ?");

    // With the policy fixed off, SET sql_mode does not change digesting.
    DecoderSettings s;
    s.ansiQuotes = "false";
    Harness x(makeConfig(s));
    x.exchange(query("SET sql_mode='ansi_quotes'"), okPkt(), 3000, 4000);
    x.exchange(query("SELECT \"abc\""), resultSet(1, 1), 5000, 6000);
    EXPECT_EQ(x.drain().back()->Digest(), "select ?");
}

TEST_F(Decoder, CommentRestriction) {
    struct Case {
        std::string pattern;
        std::string sql;
        std::string text;
    };
    // With a comment pattern and CollectComments, the event text is the kept comment text, not the
    // statement. * keeps whole comments, a regex keeps only what it matches, and no match or no
    // comment gives empty text.
    const std::vector<Case> cases = {
        {"*", "SELECT 1 /* app=a */", "/*  app=a */"},
        {"*", "SELECT 1", ""},
        {"route=[a-z]+", "SELECT 1 /* app=a route=users */", "/* route=users */"},
        {"/\\*.*\\*/", "SELECT 1 /* app=a */", "/*  app=a */"},
        {"nomatch", "SELECT 1 /* app=a */", ""},
    };
    for (const auto& c : cases) {
        DecoderSettings s;
        s.queryCommentPattern = c.pattern;
        s.baseDigestFlags = SqlDigestFlags::CollectComments;
        Harness x(makeConfig(s));
        x.exchange(query(c.sql), resultSet(1, 1), 1000, 2000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]->Text(), c.text) << c.pattern << " " << c.sql;
    }
    // A prepare whose kept text is empty stores "/**/"; executes then carry no text.
    DecoderSettings s;
    s.queryCommentPattern = "*";
    s.baseDigestFlags = SqlDigestFlags::CollectComments;
    Harness x(makeConfig(s));
    x.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 1000, 2000);
    x.exchange(executeReq(1, cat({{0}, {1}, {8, 0}, le(5, 8)})), resultSet(1, 1), 3000, 4000);
    auto ev = x.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[1]->TextIsEmpty());
    EXPECT_EQ(ev[1]->Text(), "");
}

TEST_F(Decoder, BlacklistMarksEvents) {
    DecoderSettings s;
    s.digestBlacklistPattern = "from secret";
    Harness x(makeConfig(s));
    // The pattern is matched against the digest, "select a from secret".
    x.exchange(query("SELECT a FROM secret"), resultSet(1, 1), 1000, 2000);
    x.exchange(query("SELECT a FROM open"), resultSet(1, 1), 3000, 4000);
    auto ev = x.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[0]->IsBlacklisted());
    EXPECT_FALSE(ev[1]->IsBlacklisted());
}

TEST_F(Decoder, ConnectionIdTag) {
    // Level 1 tags with the connection id alone. Level 2 builds a longer value from it and other
    // connection fields, ending with the request timestamp 7,000,000,123. The comment's app tag
    // comes before CID.
    for (uint64_t level : {1, 2}) {
        DecoderSettings s;
        s.tagWithConnIdLevel = level;
        Harness x(makeConfig(s));
        x.login("app", "shop", 42);
        x.exchange(query("SELECT 1 /* app=web */"), resultSet(1, 1), 7'000'000'123, 7'000'000'200);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 2u);
        const auto& tags = ev[1]->Tags();
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_EQ(tags[0].Name, "app");
        EXPECT_EQ(tags[1].Name, "CID");
        if (level == 1) {
            EXPECT_EQ(tags[1].Value, "42");
        } else {
            EXPECT_EQ(tags[1].Value, "42_10_0_0_7_40000_0_7000000123");
        }
    }
}

TEST_F(Decoder, PreparedStatements) {
    h.login();
    h.drain();
    h.exchange(prepareReq("SELECT * FROM t WHERE id = ?"), prepareOk(1, 1, 1), 10'000, 11'000);
    h.exchange(executeReq(1, cat({{0}, {1}, {8, 0}, le(42, 8)})), resultSet(1, 1), 12'000, 13'000);
    h.exchange(executeReq(1, cat({{0}, {0}, le(43, 8)})), resultSet(1, 1), 14'000, 15'000);
    h.exchange(executeReq(1, cat({{0}, {1}, {8, 0}, le(44, 8)}), 2), resultSet(1, 1), 16'000, 17'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->Action(), "prepare");
    EXPECT_EQ(ev[0]->Verb(), "prepare");
    EXPECT_EQ(ev[0]->Digest(), "select * from t where id=?");
    EXPECT_EQ(ev[1]->Action(), "execute");
    EXPECT_EQ(ev[1]->Verb(), "select");
    EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
    EXPECT_FALSE(ev[1]->TextIsEmpty());
    EXPECT_EQ(ev[1]->Text(), "SELECT * FROM t WHERE id = 42");
    EXPECT_EQ(ev[2]->Text(), "SELECT * FROM t WHERE id = 43");
}

// A direct execute (statement id 0xFFFFFFFF, sent with its prepare) and an array
// execute are both reported as executes of the statement.
TEST_F(Decoder, DirectAndBulkExecutes) {
    // A prepare's whole answer: its OK, then parameter and column definitions.
    auto prepared = [](uint32_t id, uint16_t params, uint16_t cols) {
        // Parameter definitions, then column definitions; each group is followed by an EOF only
        // when it is not empty.
        Bytes out = prepareOk(id, params, cols);
        for (int k = 0; k < 2; ++k) {
            const int n = k == 0 ? params : cols;
            for (int i = 0; i < n; ++i) out = cat({out, pkt(cat({{0x03}, B("def"), Bytes(20, 0)}))});
            if (n) out = cat({out, eofPkt()});
        }
        return out;
    };
    // Bulk body: the flags word 0x0080, one parameter of type 8, then three rows, each an
    // indicator byte 0 and an 8-byte value: 1, 2, 3.
    const Bytes bulkRows = cat({{0x80, 0x00}, {8, 0}, {0}, le(1, 8), {0}, le(2, 8), {0}, le(3, 8)});
    struct Event {
        std::string action, text, error;
        uint64_t rows;
        bool operator==(const Event&) const = default;
    };
    struct Case {
        const char* name;
        Bytes request;               // one flight
        std::vector<Bytes> answers;  // response flights
        std::vector<Event> events;
    };
    // A direct execute uses id 0xFFFFFFFF for the statement prepared in the same flight. If that
    // prepare is refused, the execute still comes out, with its own error. The bulk execute takes
    // affected rows 3 from the OK.
    const std::vector<Case> cases = {
        {"direct execute, answered in two flights",
         cat({prepareReq("INSERT INTO t VALUES (?)"), executeReq(0xFFFFFFFF, cat({{0}, {1}, {8, 0}, le(7, 8)}))}),
         {prepared(5, 1, 0), okPkt(1)},
         {{"prepare", "INSERT INTO t VALUES (?)", "", 0}, {"execute", "INSERT INTO t VALUES (7)", "", 1}}},
        {"direct execute, answered in one flight",
         cat({prepareReq("SELECT a FROM t"), executeReq(0xFFFFFFFF, {})}),
         {cat({prepared(6, 0, 1), resultSet(1, 2)})},
         {{"prepare", "SELECT a FROM t", "", 0}, {"execute", "SELECT a FROM t", "", 0}}},
        {"direct execute of a refused prepare",
         cat({prepareReq("SELECT a FROM nope"), executeReq(0xFFFFFFFF, {})}),
         {cat({errPkt(1146, "42S02", "no such table"), errPkt(1243, "HY000", "unknown handler")})},
         {{"prepare", "SELECT a FROM nope", "1146", 0}, {"execute", "SELECT a FROM nope", "1243", 0}}},
        {"bulk execute of three rows",
         pkt(cat({{CommandByte(Command::StmtBulkExecute)}, le(1, 4), bulkRows})),
         {okPkt(3)},
         {{"execute", "INSERT INTO t VALUES (?)", "", 3}}},
    };
    for (const Case& c : cases) {
        Harness x;
        x.login();
        // Statement 1 exists in each case, for the bulk execute to find.
        x.exchange(prepareReq("INSERT INTO t VALUES (?)"), prepared(1, 1, 0), 1000, 2000);
        x.drain();
        x.d->OnReset();
        EXPECT_EQ(x.req(c.request, 10'000), DecoderResponse::Consumed) << c.name;
        int64_t t = 10'000;
        // Answers arrive 1000 apart, starting at 11,000.
        for (const Bytes& a : c.answers) x.rsp(a, t += 1000);
        std::vector<Event> got;
        for (const auto& e : x.drain()) got.push_back({e->Action(), e->Text(), e->Error(), e->AffectedRows()});
        EXPECT_EQ(got.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < got.size() && i < c.events.size(); ++i) {
            EXPECT_TRUE(got[i] == c.events[i]) << c.name << ": event " << i << " " << got[i].action << " ["
                                               << got[i].text << "] " << got[i].error << " " << got[i].rows;
        }
        // The connection goes on with the next request.
        x.exchange(query("SELECT 1"), resultSet(1, 1), t + 1000, t + 2000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Text(), "SELECT 1") << c.name;
    }
}

TEST_F(Decoder, StatementTableLimitAndUnknownStatements) {
    DecoderSettings s;
    s.maxPrepStmts = 2;
    Harness x(makeConfig(s));
    x.login();
    // With room for two statements, preparing a third evicts statement 1, the oldest.
    for (uint32_t id : {1u, 2u, 3u}) {
        x.exchange(prepareReq("SELECT " + std::to_string(id) + " FROM t WHERE a = ?"), prepareOk(id, 1), id * 10'000,
                   id * 10'000 + 500);
    }
    EXPECT_FALSE(x.d->hasStatement(1));
    EXPECT_TRUE(x.d->hasStatement(2));
    EXPECT_TRUE(x.d->hasStatement(3));
    x.drain();
    // Executing the evicted statement yields an extra prepare event with 1000 ns duration before
    // the execute. Both carry the digest unknown prepared statement, and id 1 is in the table
    // again.
    x.exchange(executeReq(1, cat({{0}, {1}, {3, 0}, le(1, 4)})), okPkt(1), 50'000, 51'000);
    auto ev = x.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Action(), "prepare");
    EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
    EXPECT_EQ(ev[0]->Verb(), "prepare");
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
    EXPECT_EQ(ev[1]->Action(), "execute");
    EXPECT_EQ(ev[1]->Digest(), "unknown prepared statement");
    EXPECT_EQ(ev[1]->Verb(), "unknown");
    EXPECT_EQ(ev[1]->QueryID(), IDFromString("unknown prepared statement"));
    EXPECT_TRUE(x.d->hasStatement(1));
    // Unknown statements count against the limit too, so random ids cannot grow it.
    EXPECT_EQ(x.d->preparedCount(), 2u);
    // A hundred executes of ids never prepared must not grow the table past its limit of 2.
    for (uint32_t id = 100; id < 200; ++id) {
        x.exchange(executeReq(id, {}), okPkt(), 60'000 + id, 60'500 + id);
    }
    EXPECT_EQ(x.d->preparedCount(), 2u);
}

// An event keeps only the text its readers can use: none when nothing reads it, and
// no more than the readers' limit (so a 16 MB statement does not sit in the queues).
TEST_F(Decoder, KeptTextIsBounded) {
    const std::string longSql = "SELECT '" + std::string(5000, 'x') + "'";
    struct Case {
        const char* name;
        bool retain;
        size_t maxTextBytes;
        std::string wantText;  // of the query and of the statement an execute rebuilds
        const char* wantReason;
    } cases[] = {
        {"whole", true, 0, longSql, ""},
        {"cut to the limit", true, 12, longSql.substr(0, 12), ""},
        {"short texts whole", true, 100000, longSql, ""},
        {"not kept", false, 0, "", "sampling-disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderSettings s;
        s.retainQueryText = c.retain;
        s.maxTextBytes = c.maxTextBytes;
        Harness x(makeConfig(s));
        x.login();
        x.drain();
        x.exchange(query(longSql), okPkt(), 1000, 2000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]->Text(), c.wantText);
        EXPECT_EQ(ev[0]->TextEmptyReason(), c.wantReason);
        EXPECT_EQ(ev[0]->Digest(), "select ?") << "the digest is of the whole statement";
    }
}

// Long texts held by events not yet released count against one budget; past it an
// event goes on without its text, and what released events held can be used again.
TEST_F(Decoder, QueuedLongTextsShareABudget) {
    DecoderSettings s;
    s.queuedTextBytes = 10000;
    Harness x(makeConfig(s));
    x.login();
    x.drain();
    const std::string sql = "SELECT '" + std::string(4000, 'x') + "'";  // 4,009 bytes
    // Each long text is 4009 bytes. Two take 8018 of the 10,000-byte budget; a third would bring
    // it to 12,027.
    for (int i = 0; i < 3; ++i) x.exchange(query(sql), okPkt(), 1000 + i * 10, 1005 + i * 10);
    x.exchange(query("SELECT 1"), okPkt(), 2000, 2005);
    auto held = x.drain();
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[0]->Text(), sql);
    EXPECT_EQ(held[1]->Text(), sql);
    EXPECT_EQ(held[2]->Text(), "") << "a third would take the texts past 10,000 bytes";
    EXPECT_EQ(held[2]->TextEmptyReason(), "text-budget");
    EXPECT_EQ(held[2]->Digest(), "select ?");
    EXPECT_EQ(held[3]->Text(), "SELECT 1") << "short texts are not charged";
    EXPECT_EQ(x.config->textBudget()->Used(), 2 * 4009);
    // Releasing the events gives their bytes back to the budget, so the next long text is kept
    // whole.
    held.clear();
    EXPECT_EQ(x.config->textBudget()->Used(), 0);
    x.exchange(query(sql), okPkt(), 3000, 3005);
    EXPECT_EQ(x.drain().at(0)->Text(), sql);
}

TEST_F(Decoder, ExecuteTextReasons) {
    {
        DecoderSettings s;
        s.retainQueryText = false;
        Harness x(makeConfig(s));
        x.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 1000, 2000);
        // With text retention off, an execute rebuilds no text either and gives the same reason as
        // a query.
        x.exchange(executeReq(1, cat({{0}, {1}, {8, 0}, le(5, 8)})), resultSet(1, 1), 3000, 4000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_TRUE(ev[1]->TextIsEmpty());
        EXPECT_EQ(ev[1]->TextEmptyReason(), "sampling-disabled");
    }
    {
        DecoderSettings s;
        s.maxExecutePayload = 16;
        Harness x(makeConfig(s));
        x.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 1000, 2000);
        // One string parameter of type 253 whose length byte is 30. The packet is longer than the
        // 16-byte limit, so no text is rebuilt.
        x.exchange(executeReq(1, cat({{0}, {1}, {253, 0}, {30}, Bytes(30, 'x')})), resultSet(1, 1), 3000, 4000);
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1]->TextEmptyReason(), "payload-too-long");
        EXPECT_EQ(ev[1]->Text(), "");
    }
}

TEST_F(Decoder, ExecuteSplitOverSegmentsWaitsForTheRest) {
    h.login();
    h.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 1000, 2000);
    h.drain();
    const Bytes ex = executeReq(1, cat({{0}, {1}, {253, 0}, {100}, Bytes(100, 'y')}));
    h.d->OnReset();
    // The first segment is only the first 30 bytes of the execute. The decoder waits, then
    // consumes it once the whole flight is offered.
    TcpStream s = flight({Bytes(ex.begin(), ex.begin() + 30)});
    TcpReader r1(s);
    EXPECT_EQ(h.d->OnRequest(T(3000), r1), DecoderResponse::NeedMoreData);
    TcpStream full = flight({Bytes(ex.begin(), ex.begin() + 30), Bytes(ex.begin() + 30, ex.end())});
    TcpReader r2(full);
    EXPECT_EQ(h.d->OnRequest(T(3500), r2), DecoderResponse::Consumed);
    h.rsp(resultSet(1, 1), 5000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    // A string parameter is rendered in double quotes.
    EXPECT_EQ(ev[0]->Text(), "SELECT \"" + std::string(100, 'y') + "\"");
    // Timed from the first segment at 3000, not from 3500, to the response at 5000.
    EXPECT_EQ(ev[0]->Duration(), nanoseconds(2000));
}

TEST_F(Decoder, CloseThenQueryInOneFlight) {
    h.login();
    h.exchange(prepareReq("SELECT ?"), prepareOk(5, 1), 1000, 2000);
    h.drain();
    h.d->OnReset();
    // COM_STMT_CLOSE gets no response, so its event is finished at once with 1000 ns. The query
    // behind it in the same flight is still decoded.
    TcpStream s = flight({cat({closeReq(5), query("SELECT 2")})});
    TcpReader r(s);
    EXPECT_EQ(h.d->OnRequest(T(10'000), r), DecoderResponse::Consumed);
    auto closeEv = h.drain();
    ASSERT_EQ(closeEv.size(), 1u);
    EXPECT_EQ(closeEv[0]->Action(), "close");
    EXPECT_EQ(closeEv[0]->Verb(), "deallocate");
    EXPECT_EQ(closeEv[0]->Duration(), nanoseconds(1000));
    EXPECT_FALSE(h.d->hasStatement(5));
    h.rsp(resultSet(1, 1), 12'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Text(), "SELECT 2");
}

TEST_F(Decoder, CommandsWithoutResponse) {
    h.login();
    h.drain();
    h.d->OnReset();
    h.req(pkt(cat({{CommandByte(Command::StmtSendLongData)}, le(1, 4), le(0, 2), B("chunk")})), 10'000);
    h.d->OnReset();
    // Neither command gets a response. Each event is emitted without one, and the next reset finds
    // nothing pending.
    h.req(pkt({CommandByte(Command::Quit)}), 20'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Digest(), "protocol com_stmt_send_long_data");
    EXPECT_EQ(ev[1]->Digest(), "protocol com_quit");
    EXPECT_EQ(ev[1]->Duration(), nanoseconds(1000));
    h.d->OnReset();
    EXPECT_TRUE(h.drain().empty());
}

TEST_F(Decoder, AdminCommandsAndResetConnection) {
    h.login();
    h.exchange(prepareReq("SELECT ?"), prepareOk(1, 1), 1000, 2000);
    h.drain();
    h.exchange(pkt({CommandByte(Command::Ping)}), okPkt(), 3000, 4000);
    h.exchange(pkt({CommandByte(Command::Statistics)}), pkt(B("Uptime: 10  Threads: 1"), 1), 5000, 6000);
    // A ping with a trailing byte gives no event: four exchanges give three events.
    h.exchange(pkt({CommandByte(Command::Ping), 1}), okPkt(), 7000, 8000);  // not a well-formed ping
    h.exchange(pkt({CommandByte(Command::ResetConnection)}), okPkt(), 9000, 10000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->Digest(), "protocol com_ping");
    EXPECT_EQ(ev[1]->Digest(), "protocol com_statistics");
    EXPECT_EQ(ev[2]->Digest(), "protocol com_reset_connection");
    // COM_RESET_CONNECTION drops the prepared statement.
    EXPECT_EQ(h.d->preparedCount(), 0u);
}

TEST_F(Decoder, TlsStopsDecoding) {
    h.rsp(greetingV10(9, true), 1000);
    // An SSL request: capabilities with kSsl, max packet size 16,777,216, character set 0x21 and
    // 23 filler bytes, sent with sequence 1.
    const Bytes sslReq = pkt(cat({le(kClientCaps | cap::kSsl, 4), le(16777216, 4), {0x21}, Bytes(23, 0)}), 1);
    EXPECT_EQ(h.req(sslReq, 2000), DecoderResponse::StopDecoding);
    h.d->OnReset();
    EXPECT_TRUE(h.drain().empty());

    Harness x;
    x.rsp(greetingV10(10, true), 1000);
    // Bytes 22, 3, 1 begin a TLS handshake record. A client that starts TLS without an SSL request
    // also stops decoding.
    EXPECT_EQ(x.req(cat({{22, 3, 1, 0, 4}, B("helo")}), 2000), DecoderResponse::StopDecoding);
}

TEST_F(Decoder, SslOfferIsPerConnection) {
    // One connection's greeting offering SSL says nothing about another connection's.
    const Bytes sslReq = pkt(cat({le(kClientCaps | cap::kSsl, 4), le(16777216, 4), {0x21}, Bytes(23, 0)}), 1);
    Harness offered;
    offered.rsp(greetingV10(9, true), 1000);
    Harness plain;
    plain.rsp(greetingV10(10, false), 1000);
    // The same SSL request to a server that did not offer SSL does not stop decoding.
    EXPECT_NE(plain.req(sslReq, 2000), DecoderResponse::StopDecoding);
    EXPECT_EQ(offered.req(sslReq, 2000), DecoderResponse::StopDecoding);
    EXPECT_TRUE(offered.d->session().serverOfferedSsl);
    EXPECT_FALSE(plain.d->session().serverOfferedSsl);
}

TEST_F(Decoder, CompressedSession) {
    // Stored compressed packets: the uncompressed length is 0, so the payload is the plain packet.
    auto zpkt = [](const Bytes& plain) { return cat({le(plain.size(), 3), {0}, le(0, 3), plain}); };
    h.login();
    h.drain();
    h.exchange(zpkt(query("SELECT 1")), zpkt(resultSet(1, 1)), 10'000, 11'000);
    EXPECT_EQ(h.d->protocol(), Protocol::Compressed);
    h.exchange(zpkt(query("SELECT 2")), zpkt(okPkt()), 12'000, 13'000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Text(), "SELECT 1");
    EXPECT_EQ(ev[1]->Text(), "SELECT 2");

    Harness plain;
    plain.login();
    plain.exchange(query("SELECT 1"), resultSet(1, 1), 10'000, 11'000);
    // A session that never sends compressed packets stays on the plain protocol.
    EXPECT_EQ(plain.d->protocol(), Protocol::Plain);
}

TEST_F(Decoder, RequestsSplitOverSegmentsWaitForTheWholePacket) {
    // The framer hands a request to its handler only once all of it is buffered; the
    // flush then offers the whole flight.
    struct Case {
        const char* name;
        Bytes request;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"query", query("SELECT 1 FROM t"), "select ? from t"},
        {"quit", pkt({CommandByte(Command::Quit)}), "protocol com_quit"},
        {"ping", pkt({CommandByte(Command::Ping)}), "protocol com_ping"},
        {"init db", pkt(cat({{CommandByte(Command::InitDb)}, B("inventory")})), "login"},
    };
    for (const auto& c : cases) {
        Harness x;
        x.login();
        x.drain();
        x.d->OnReset();
        // The cut falls before the last byte. Query and init db are long enough for the first
        // segment to hold the 4-byte header and command byte, which times the event at 10,000.
        // Quit and ping are 5 bytes, so cutting at 4 leaves the command byte to the second
        // segment, and the time is 10,500.
        const size_t cut = c.request.size() - 1;
        TcpStream first = flight({Bytes(c.request.begin(), c.request.begin() + long(cut))});
        TcpReader r1(first);
        EXPECT_EQ(x.d->OnRequest(T(10'000), r1), DecoderResponse::NeedMoreData) << c.name;
        TcpStream all = flight({Bytes(c.request.begin(), c.request.begin() + long(cut)),
                                Bytes(c.request.begin() + long(cut), c.request.end())});
        TcpReader r2(all);
        EXPECT_EQ(x.d->OnRequest(T(10'500), r2), DecoderResponse::Consumed) << c.name;
        x.rsp(okPkt(), 12'000);
        x.d->OnReset();
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]->Digest(), c.digest) << c.name;
        // Timed from the first segment once it showed the command byte.
        EXPECT_EQ(ev[0]->Timestamp().time_since_epoch(), nanoseconds(cut >= 5 ? 10'000 : 10'500)) << c.name;
    }
}

TEST_F(Decoder, OutOfOrderCallsDoNotStopTheConnection) {
    h.login();
    h.drain();
    h.d->OnReset();
    h.req(query("SELECT 1"), 1000);
    h.rsp(cat({pkt(lenenc(1), 1)}), 2000);  // a response that is not finished
    // A request arriving without a reset first ends the exchange instead of faulting.
    EXPECT_EQ(h.req(query("SELECT 2"), 3000), DecoderResponse::Consumed);
    h.rsp(okPkt(), 4000);
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 2u);
    // Both exchanges give events; the second is SELECT 2, answered by the OK.
    EXPECT_EQ(ev[1]->Text(), "SELECT 2");
}

// ---- connection hints and watermarks ----

MetricAgentData hint(std::string_view connId, std::string_view user, std::string_view db, uint64_t qid, int64_t secs) {
    // A message with type 2 from the origin: connection id, user, database, query id and seconds,
    // one per line.
    return MetricAgentData{2, kOrigin, fmt::format("{}\n{}\n{}\n{}\n{}", connId, user, db, qid, secs)};
}

TEST_F(Decoder, HintsWhileIdle) {
    // Ids 0 and abc are ignored; 77 is taken, along with the user and database.
    h.d->OnConninfo(hint("0", "app", "shop", 0, 0));
    h.d->OnConninfo(hint("abc", "app", "shop", 0, 0));
    EXPECT_EQ(h.d->connectionId(), 0u);
    h.d->OnConninfo(hint("77", "app", "shop", 0, 0));
    EXPECT_EQ(h.d->connectionId(), 77u);
    EXPECT_EQ(h.d->user(), "app");
    EXPECT_EQ(h.d->database(), "shop");
    // A known database is not replaced while idle.
    h.d->OnConninfo(hint("77", "bob", "other", 0, 0));
    EXPECT_EQ(h.d->user(), "bob");
    EXPECT_EQ(h.d->database(), "shop");
}

TEST_F(Decoder, WatermarkGivesTheDurationOfALostResponse) {
    const int64_t s = 1'000'000'000;
    struct Case {
        int64_t hintAt;  // seconds after the request
        int64_t runtime;
        uint32_t watermark;
    };
    // The test expects a 30 s watermark for a 30 s runtime hinted 31 s after the request, and none
    // for 30 s hinted at 35 s or 4 s hinted at 4 s.
    for (const Case& c : {Case{31, 30, 30}, Case{35, 30, 0}, Case{4, 4, 0}}) {
        const int64_t t0 = 1'800'000'000 * s;
        // The registry reads the time through this lambda, fixed here at hintAt seconds after the
        // request.
        auto registry = std::make_shared<WatermarkRegistry>([&] { return T(t0 + c.hintAt * s); });
        Harness x(registry);
        x.login("app", "shop", 5);
        x.drain();
        registry->ResetSweepTime();
        x.d->OnReset();
        x.req(query("SELECT SLEEP(100)"), t0);
        const uint64_t qid = x.d->queryID();
        x.d->OnConninfo(hint("5", "app", "shop", qid, c.runtime));
        EXPECT_EQ(x.d->minRuntimeSecs(), c.watermark) << c.hintAt;
        EXPECT_EQ(registry->Count(), c.watermark ? 1u : 0u);
        x.d->OnClear();  // the connection goes away without a response
        auto ev = x.drain();
        ASSERT_EQ(ev.size(), 1u);
        // With a watermark, the lost response's event lasts that many seconds; without one, it
        // gets 1000 ns. Clearing the connection removes its registry entry.
        EXPECT_EQ(ev[0]->Duration(), c.watermark ? nanoseconds(c.watermark * s) : nanoseconds(1000)) << c.hintAt;
        EXPECT_EQ(registry->Count(), 0u);
    }
}

TEST_F(Decoder, SweepDropsAbandonedConnections) {
    const int64_t s = 1'000'000'000;
    const int64_t t0 = 1'800'000'000 * s;
    int64_t now = t0 + 31 * s;
    // now is captured by reference, so assigning it moves the registry's clock.
    auto registry = std::make_shared<WatermarkRegistry>([&] { return T(now); });
    registry->ResetSweepTime();
    Harness x(registry);
    x.d->OnReset();
    x.req(query("SELECT SLEEP(1000)"), t0);
    x.d->OnConninfo(hint("5", "app", "shop", x.d->queryID(), 30));
    ASSERT_EQ(registry->Count(), 1u);
    // Another connection's reset runs the sweep; 200 s is too early.
    Harness y(registry);
    // A reference to y's recorded drops, which grows as sweeps run.
    const std::vector<std::string>& nuked = y.sink.drops;
    now = t0 + 200 * s;
    registry->ResetSweepTime();
    y.d->OnReset();
    EXPECT_TRUE(nuked.empty());
    now = t0 + 400 * s;
    registry->ResetSweepTime();
    y.d->OnReset();
    // At 400 s the watermark set at 31 s is dropped, and y's sink records the connection's origin.
    ASSERT_EQ(nuked.size(), 1u);
    EXPECT_EQ(nuked[0], kOrigin);
    // At most one sweep a minute.
    y.d->OnReset();
    EXPECT_EQ(nuked.size(), 1u);
    // Clears x so its watermark leaves the registry before registry and now go out of scope.
    x.d->OnClear();
}

TEST_F(Decoder, FactoryDecodersShareOneRegistry) {
    const int64_t s = 1'000'000'000;
    const int64_t t0 = 1'800'000'000 * s;
    int64_t now = t0 + 31 * s;
    auto registry = std::make_shared<WatermarkRegistry>([&] { return T(now); });
    auto factory = MakeHandlerFactory(makeConfig(), registry);
    RecordingSink sinkA, sinkB;
    auto a = factory(sinkA);
    auto b = factory(sinkB);
    a->OnReset();
    TcpStream q = one(query("SELECT SLEEP(1000)"));
    TcpReader r(q);
    a->OnRequest(T(t0), r);
    // queryID belongs to MySQLConnectionState, so the factory's handler is cast down to reach it.
    const uint64_t qid = static_cast<MySQLConnectionState&>(*a).queryID();
    a->OnConninfo(hint("5", "app", "shop", qid, 30));
    EXPECT_EQ(registry->Count(), 1u);
    // The other decoder's reset runs the sweep over the first one's watermark.
    now = t0 + 400 * s;
    registry->ResetSweepTime();
    b->OnReset();
    EXPECT_EQ(sinkB.drops, std::vector<std::string>{kOrigin});
    // Destroying decoder a removes its watermark from the registry.
    a.reset();
    EXPECT_EQ(registry->Count(), 0u);
}

TEST(DecoderSwitches, MetricAgentVariablesSwitchTheAnsiPolicy) {
    auto switches = std::make_shared<DigestSwitches>();
    const DecoderConfigPtr config = makeConfig({}, switches);
    Channel<MetricAgentData> q(queues::kMetricAgentData);
    std::vector<std::string> hinted;
    // A decoder of the configuration keeps starting connections while the task changes
    // the policy under it; each connection digests with one policy or the other.
    std::atomic<bool> stop{false};
    std::set<std::string> seenWhileSwitching;
    // seenWhileSwitching is written only on this thread and read only after the join.
    std::thread decoding([&] {
        Harness x(config);
        int64_t t = 1000;
        do {
            x.d->OnClear();
            x.exchange(query("SELECT \"abc\""), resultSet(1, 1), t, t + 500);
            t += 1000;
            for (const auto& e : x.drain()) seenWhileSwitching.emplace(e->Digest());
        } while (!stop.load());
    });
    std::thread task(
        [&] { RunMetricAgentDataTask(q, *switches, [&](const MetricAgentData& m) { hinted.push_back(m.Name); }); });
    // ANSI_QUOTES in sql_mode switches the policy to AutoOn, and the hint is passed to the
    // callback. A malformed sql_mode and an unknown message type are expected to change nothing.
    q.send({1, "sql_mode", "ANSI_QUOTES,STRICT_TRANS_TABLES"});
    q.send({2, kOrigin, "5\napp\nshop\n0\n0"});
    q.send({1, "sql_mode", "garbage(x)"});
    q.send({9, "x", "y"});
    q.close();
    task.join();
    stop.store(true);
    decoding.join();
    EXPECT_EQ(switches->ansiQuotes.load(), AnsiQuotesPolicy::AutoOn);
    EXPECT_EQ(hinted, std::vector<std::string>{kOrigin});
    ASSERT_FALSE(seenWhileSwitching.empty());
    // Each digest seen while switching uses one policy or the other.
    for (const auto& d : seenWhileSwitching) EXPECT_TRUE(d == "select ?" || d == "select \"abc\"") << d;
    // New connections of this configuration digest double quotes as identifiers; those of
    // a configuration with switches of its own do not.
    Harness x(config);
    x.exchange(query("SELECT \"abc\""), resultSet(1, 1), 1000, 2000);
    EXPECT_EQ(x.drain()[0]->Digest(), "select \"abc\"");
    Harness other;
    other.exchange(query("SELECT \"abc\""), resultSet(1, 1), 1000, 2000);
    EXPECT_EQ(other.drain()[0]->Digest(), "select ?");

    Channel<MetricAgentData> q2(4);
    // A mode without ANSI quotes brings the policy back to AutoOff.
    q2.send({1, "sql_mode", "TRADITIONAL"});
    q2.close();
    RunMetricAgentDataTask(q2, *switches, nullptr);
    EXPECT_EQ(switches->ansiQuotes.load(), AnsiQuotesPolicy::AutoOff);
}

TEST_F(Decoder, FactoryMakesClearedDecoders) {
    RecordingSink sink;
    auto factory = MakeHandlerFactory(makeConfig());
    // A decoder from the factory decodes a request without a prior OnReset.
    auto d = factory(sink);
    TcpStream s = one(query("SELECT 1"));
    TcpReader r(s);
    EXPECT_EQ(d->OnRequest(T(1000), r), DecoderResponse::Consumed);
    TcpStream s2 = one(okPkt(), false);
    TcpReader r2(s2);
    EXPECT_EQ(d->OnResponse(T(2000), r2), DecoderResponse::Consumed);
    EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace ks::mysql
