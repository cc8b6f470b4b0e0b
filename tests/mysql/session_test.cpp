// How a connection's session and exchanges survive what real traffic does to them:
// requests sent before the previous answer, packets longer than a segment, compressed
// framing joined mid-session, lost places in the stream and connections that close
// on a waiting request. Real client captures where they show the case, small flights
// built here where no capture can (a stream gap, a close seen by the sniffer).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "mysql/connection.h"
#include "pipeline/replay.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;

// One event as these tests compare it: "action verb", the affected rows and the error.
struct Seen {
    Seen(std::string w, uint64_t r = 0, std::string e = {}) : what(std::move(w)), rows(r), error(std::move(e)) {}
    std::string what;
    uint64_t rows = 0;
    std::string error;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.what << " rows=" << s.rows << " err=" << s.error;
}

// n copies of an event.
std::vector<Seen> times(size_t n, const Seen& s) { return std::vector<Seen>(n, s); }

std::vector<Seen> join(std::initializer_list<std::vector<Seen>> parts) {
    std::vector<Seen> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- real captures ---------------------------------------------------------------

struct CaptureRow {
    const char* capture;
    std::string user, database;  // of every event
    std::vector<Seen> events;    // in order (one connection per capture)
    // Durations in microseconds of the events from `timedFrom` on, when given: each
    // is the time from its request to its own answer.
    std::vector<int64_t> durationsUs = {};
    size_t timedFrom = 0;
};

struct Replayed {
    std::vector<Seen> events;
    std::vector<std::string> users, databases;
    std::vector<int64_t> durationsNs;
};

Replayed replayReal(const std::string& name, const std::string& mode) {
    ReplayOptions o;
    o.file = std::string(KS_TEST_DATA) + "/real/" + name + ".pcap";
    o.binding = "127.0.0.1:3306";
    o.captureMode = mode;
    Replayed out;
    const Error err = ReplayCaptureFile(o, makeConfig(), [&](const QueryEventPtr& e) {
        out.events.push_back(
            Seen{std::string(e->Action()) + " " + std::string(e->Verb()), e->AffectedRows(), std::string(e->Error())});
        out.users.emplace_back(e->User());
        out.databases.emplace_back(e->Database());
        out.durationsNs.push_back(e->Duration().count());
    });
    EXPECT_FALSE(err) << err.text();
    return out;
}

const Seen kLogin{"query login"};
const Seen kQuit{"query protocol"};
const Seen kSelect{"query select"};

TEST(SessionCaptures, EveryRequestOnceWithItsOwnAnswer) {
    log::SetLevel(log::WARN);
    const std::vector<CaptureRow> rows = {
        // The set-up SET and SELECT leave together after the login, then a batch of
        // eight inserts of which seven leave before the first answer.
        {"pipeline_connectorj",
         "kstest",
         "kstest",
         join({{kLogin, {"query set"}, kSelect}, times(8, {"query insert", 1}), times(3, kSelect), {kQuit}}),
         {2527, 1354, 1590, 1928, 2240, 4894, 10080, 11034},
         3},
        // The same batch as eight executes of one prepared statement.
        {"pipeline_connectorj_serverprep", "kstest", "kstest",
         join({{kLogin, {"query set"}, kSelect, {"prepare prepare"}},
               times(8, {"execute insert", 1}),
               times(3, kSelect),
               {kQuit}})},
        // A 4011-byte COM_STMT_SEND_LONG_DATA in three segments, then the execute.
        {"long_data_mtu1500",
         "kstest",
         "kstest",
         {kLogin,
          {"prepare prepare"},
          {"query protocol"},
          {"execute insert", 1},
          {"close deallocate"},
          kSelect,
          kQuit}},
        // Compressed from the first byte seen: no handshake to say so.
        {"compressed_midsession",
         "unknown_user",
         "unknown_database",
         {kSelect, kSelect, {"query update", 1}, kSelect, kQuit}},
    };
    for (const CaptureRow& row : rows) {
        for (const char* mode : {"sync", "async", "auto"}) {
            SCOPED_TRACE(std::string(row.capture) + " " + mode);
            const Replayed got = replayReal(row.capture, mode);
            EXPECT_EQ(got.events, row.events);
            for (size_t i = 0; i < got.events.size(); ++i) {
                EXPECT_EQ(got.users[i], row.user) << i;
                EXPECT_EQ(got.databases[i], row.database) << i;
            }
            for (size_t i = 0; i < row.durationsUs.size(); ++i) {
                ASSERT_LT(row.timedFrom + i, got.durationsNs.size());
                EXPECT_EQ(got.durationsNs[row.timedFrom + i], row.durationsUs[i] * 1000)
                    << "event " << row.timedFrom + i;
            }
        }
    }
}

// ---- built flights ---------------------------------------------------------------

Bytes prepareReq(std::string_view sql) { return pkt(cat({{CommandByte(Command::StmtPrepare)}, B(sql)})); }
Bytes prepareOk(uint32_t id, uint16_t params, uint16_t cols = 0) {
    return pkt(cat({{0}, le(id, 4), le(cols, 2), le(params, 2), {0}, le(0, 2)}), 1);
}
// A parameter definition of a prepare's answer.
Bytes paramDef(uint8_t seq) {
    return pkt(cat({lenenc(3),
                    B("def"),
                    {0},
                    {0},
                    {0},
                    {1, '?'},
                    {0},
                    {0x0c},
                    le(63, 2),
                    le(0, 4),
                    {8},
                    le(0, 2),
                    {0},
                    le(0, 2)}),
               seq);
}
Bytes executeReq(uint32_t id, const Bytes& params) {
    return pkt(cat({{CommandByte(Command::StmtExecute)}, le(id, 4), {0}, le(1, 4), params}));
}
Bytes pingReq() { return pkt({CommandByte(Command::Ping)}); }
Bytes quitReq() { return pkt({CommandByte(Command::Quit)}); }
// Packets inside one compressed packet, stored rather than deflated.
Bytes storedCompressed(const Bytes& packets, uint8_t seq = 0) {
    return cat({le(packets.size(), 3), {seq}, le(0, 3), packets});
}
Bytes longDataReq(uint32_t id, size_t n) {
    return pkt(cat({{CommandByte(Command::StmtSendLongData)}, le(id, 4), le(0, 2), Bytes(n, 'x')}));
}

// What the tests check of an event, with its times.
struct Timed {
    std::string what;  // "action verb"
    std::string user, database;
    uint64_t rows = 0;
    int64_t startNs = 0, durationNs = 0;
    bool operator==(const Timed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Timed& t) {
    return os << t.what << " " << t.user << "@" << t.database << " rows=" << t.rows << " at " << t.startNs << "+"
              << t.durationNs;
}

struct Driven {
    Harness h;
    // Logged in, with statement 7 (INSERT INTO t VALUES (?)) prepared and its events
    // taken; the next request starts a new turn.
    void preparedInsert() {
        h.login();
        h.exchange(prepareReq("INSERT INTO t VALUES (?)"), cat({prepareOk(7, 1), paramDef(2), eofPkt()}), 5'000'000,
                   6'000'000);  // at 5 and 6 ms
        h.drain();
        h.d->OnReset();
    }
    // Offers the segments as one request flight, as the sniffer does: the first
    // segment, then (when more data was asked for) the whole flight at its end.
    DecoderResponse req(std::initializer_list<Bytes> segments, int64_t ns) { return offer(segments, ns, true); }
    DecoderResponse rsp(std::initializer_list<Bytes> segments, int64_t ns) { return offer(segments, ns, false); }
    // The flight ends (and is offered whole) at flushNs.
    DecoderResponse rsp(std::initializer_list<Bytes> segments, int64_t ns, int64_t flushNs) {
        return offer(segments, ns, false, flushNs);
    }

private:
    DecoderResponse offer(std::initializer_list<Bytes> segments, int64_t ns, bool request, int64_t flushNs = 0) {
        TcpStream s = flight(segments, request);
        TcpStream first;
        first.packets.push_back(s.packets.front());
        TcpReader r1(first);
        DecoderResponse d = request ? h.d->OnRequest(T(ns), r1) : h.d->OnResponse(T(ns), r1);
        if (d != DecoderResponse::NeedMoreData || s.packets.size() == 1) return d;
        // The segments that were asked for continue what is still buffered.
        for (size_t i = 1; i < s.packets.size(); ++i) first.packets.push_back(s.packets[i]);
        TcpReader r(first);
        const CaptureTime at = T(flushNs ? flushNs : ns);
        return request ? h.d->OnRequest(at, r) : h.d->OnResponse(at, r);
    }
};

struct FlightRow {
    const char* name;
    std::function<void(Driven&)> drive;
    std::vector<Timed> want;
};

TEST(SessionFlights, ExchangesAndIdentityAcrossWhatTheStreamDoes) {
    log::SetLevel(log::WARN);
    const int64_t ms = 1'000'000;
    const std::vector<FlightRow> rows = {
        {"three queries in one flight, answered in one flight",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({cat({query("SELECT 1"), query("UPDATE t SET a = 1"), query("SELECT 2")})}, 10 * ms);
             t.rsp({cat({resultSet(1, 1), okPkt(3), resultSet(1, 2)})}, 12 * ms);
         },
         {{"query select", "app", "shop", 0, 10 * ms, 2 * ms},
          {"query update", "app", "shop", 3, 10 * ms, 2 * ms},
          {"query select", "app", "shop", 0, 10 * ms, 2 * ms}}},
        {"a query cut over two segments, the next one behind it",
         [&](Driven& t) {
             t.h.login();
             t.h.exchange(query("SELECT 0"), okPkt(), 5 * ms, 6 * ms);  // the framing is known by now
             t.h.drain();
             t.h.d->OnReset();
             const Bytes first = query("SELECT name FROM t WHERE id = 1");
             t.req({Bytes(first.begin(), first.begin() + 12),
                    cat({Bytes(first.begin() + 12, first.end()), query("DELETE FROM t")})},
                   10 * ms);
             t.rsp({cat({resultSet(1, 1), okPkt(2)})}, 12 * ms);
         },
         {{"query select", "app", "shop", 0, 10 * ms, 2 * ms}, {"query delete", "app", "shop", 2, 10 * ms, 2 * ms}}},
        {"a queued answer whose column definitions run into the next segment is timed to its first",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({cat({query("SELECT 1"), query("SELECT a, b, c FROM t")})}, 10 * ms);
             const Bytes second = resultSet(3, 1);
             t.rsp({cat({resultSet(1, 1), Bytes(second.begin(), second.begin() + 30)}),
                    Bytes(second.begin() + 30, second.end())},
                   12 * ms, 14 * ms);
         },
         {{"query select", "app", "shop", 0, 10 * ms, 2 * ms}, {"query select", "app", "shop", 0, 10 * ms, 2 * ms}}},
        {"answers in separate flights, a request sent between them",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({query("SELECT 1")}, 10 * ms);
             t.req({query("UPDATE t SET a = 1")}, 11 * ms);
             t.rsp({resultSet(1, 1)}, 12 * ms);
             t.h.d->OnReset();  // the client sends again while the update waits
             t.req({query("DELETE FROM t")}, 13 * ms);
             t.rsp({okPkt(4)}, 14 * ms);
             t.rsp({okPkt(5)}, 15 * ms);
         },
         {{"query select", "app", "shop", 0, 10 * ms, 2 * ms},
          {"query update", "app", "shop", 4, 11 * ms, 3 * ms},
          {"query delete", "app", "shop", 5, 13 * ms, 2 * ms}}},
        {"a prepare and its execute in one flight: the definitions are passed over",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({cat({prepareReq("INSERT INTO t VALUES (?)"), executeReq(7, cat({{0}, {1}, {8, 0}, le(5, 8)}))})},
                   10 * ms);
             t.rsp({cat({prepareOk(7, 1), paramDef(2), eofPkt(), okPkt(1)})}, 11 * ms);
         },
         {{"prepare prepare", "app", "shop", 0, 10 * ms, 1 * ms},
          {"execute insert", "app", "shop", 1, 10 * ms, 1 * ms}}},
        {"a long-data packet over three segments, then the execute",
         [&](Driven& t) {
             t.preparedInsert();
             const Bytes chunk = longDataReq(7, 3000);
             const auto cut = [&](size_t a, size_t b) {
                 return Bytes(chunk.begin() + long(a), chunk.begin() + long(b));
             };
             // Each segment is offered as it comes: the decoder consumed the first.
             t.req({cut(0, 1448)}, 10 * ms);
             t.req({cut(1448, 2896)}, 10 * ms);
             t.req({cat({cut(2896, chunk.size()), executeReq(7, cat({{0}, {1}, {0xfc, 0}}))})}, 10 * ms);
             t.rsp({okPkt(1)}, 12 * ms);
         },
         {{"query protocol", "app", "shop", 0, 10 * ms, 1000}, {"execute insert", "app", "shop", 1, 10 * ms, 2 * ms}}},
        {"a stream gap abandons the exchange but keeps user, database and statements",
         [&](Driven& t) {
             t.preparedInsert();
             t.req({query("SELECT 1")}, 10 * ms);
             t.h.d->OnStreamGap();
             t.h.exchange(executeReq(7, cat({{0}, {1}, {8, 0}, le(5, 8)})), okPkt(1), 20 * ms, 21 * ms);
         },
         {{"query select", "app", "shop", 0, 10 * ms, 1000}, {"execute insert", "app", "shop", 1, 20 * ms, 1 * ms}}},
        {"a query ended by the connection's close is timed to the close",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({query("SELECT SLEEP(30)")}, 10 * ms);
             t.h.d->OnClosed(T(2010 * ms));
             t.h.d->OnClear();
         },
         {{"query select", "app", "shop", 0, 10 * ms, 2000 * ms}}},
        {"requests still queued at the close are reported, timed to it",
         [&](Driven& t) {
             t.h.login();
             t.h.drain();
             t.h.d->OnReset();
             t.req({cat({query("SELECT 1"), query("SELECT 2")})}, 10 * ms);
             t.rsp({resultSet(1, 1)}, 11 * ms);
             t.h.d->OnClosed(T(30 * ms));
             t.h.d->OnClear();
         },
         {{"query select", "app", "shop", 0, 10 * ms, 1 * ms}, {"query select", "app", "shop", 0, 10 * ms, 20 * ms}}},
        {"compressed framing joined mid-session; a flight neither framing explains is not read",
         [&](Driven& t) {
             // The first flight ends inside a compressed packet and nothing completes it.
             const Bytes cut = storedCompressed(query("SELECT 1"));
             t.req({Bytes(cut.begin(), cut.begin() + 12)}, 10 * ms);
             t.rsp({storedCompressed(okPkt())}, 11 * ms);
             t.h.d->OnReset();
             t.req({storedCompressed(query("UPDATE t SET a = 2"))}, 12 * ms);
             t.rsp({storedCompressed(okPkt(6))}, 13 * ms);
         },
         {{"query update", "unknown_user", "unknown_database", 6, 12 * ms, 1 * ms}}},
        {"a connection joined after its login: every event kind says it does not know who",
         [&](Driven& t) {
             t.req({pingReq()}, 10 * ms);
             t.rsp({okPkt()}, 11 * ms);
             t.h.d->OnReset();
             t.req({executeReq(9, {})}, 12 * ms);
             t.rsp({okPkt(2)}, 13 * ms);
             t.h.d->OnReset();
             t.req({quitReq()}, 14 * ms);
         },
         {{"query protocol", "unknown_user", "unknown_database", 0, 10 * ms, 1 * ms},
          {"prepare prepare", "unknown_user", "unknown_database", 0, 12 * ms, 1000},
          {"execute unknown", "unknown_user", "unknown_database", 2, 12 * ms, 1 * ms},
          {"query protocol", "unknown_user", "unknown_database", 0, 14 * ms, 1000}}},
    };
    for (const FlightRow& row : rows) {
        SCOPED_TRACE(row.name);
        Driven t;
        row.drive(t);
        std::vector<Timed> got;
        for (const auto& e : t.h.drain()) {
            got.push_back(Timed{std::string(e->Action()) + " " + std::string(e->Verb()), std::string(e->User()),
                                std::string(e->Database()), e->AffectedRows(),
                                e->Timestamp().time_since_epoch().count(), e->Duration().count()});
        }
        EXPECT_EQ(got, row.want);
    }
}

// The queue has a bound: a flight of more pipelined requests than it holds keeps the
// first ones and drops the rest of the flight.
TEST(SessionFlights, WaitingRequestsAreBounded) {
    Driven t;
    t.h.login();
    t.h.d->OnReset();
    Bytes many;
    for (size_t i = 0; i < MySQLConnectionState::kMaxWaitingRequests + 10; ++i) many = cat({many, query("SELECT 1")});
    t.req({many}, 10'000'000);
    EXPECT_EQ(t.h.d->waitingCount(), MySQLConnectionState::kMaxWaitingRequests);
    // Each answer takes the next waiting request.
    t.rsp({okPkt()}, 11'000'000);
    EXPECT_EQ(t.h.d->waitingCount(), MySQLConnectionState::kMaxWaitingRequests - 1);
}

}  // namespace
}  // namespace ks::mysql
