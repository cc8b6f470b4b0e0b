// End to end: real MariaDB captures replayed through capture, reassembly and the
// decoder, compared with tshark's reading of the same captures.
#include "pipeline/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "core/ids.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

const std::string kData = std::string(KS_TEST_DATA) + "/mysql/";

// Flattened copy of a QueryEvent, so tests compare plain values; ts and duration are raw tick
// counts of the event's clock and duration types.
struct Ev {
    std::string action, verb, digest, text, user, db, error, origin, connId;
    int64_t ts = 0, duration = 0;
    uint64_t rows = 0, query = 0;
};

// Replays one capture in the given mode and returns events in callback order. The IPv6 loopback
// binding is chosen only for the capture named "ipv6". A replay error fails the test, but whatever
// was collected is still returned.
std::vector<Ev> replay(const std::string& name, const std::string& mode = "sync",
                       DecoderConfigPtr config = test::makeConfig()) {
    ReplayOptions o;
    o.file = kData + name + ".pcap";
    o.binding = name == "ipv6" ? "[::1]:3306" : "127.0.0.1:3306";
    o.captureMode = mode;
    std::vector<Ev> out;
    Error err = ReplayCaptureFile(o, std::move(config), [&](const QueryEventPtr& e) {
        Ev v{e->Action(),   e->Verb(),  e->Digest(), e->Text(),        e->User(),
             e->Database(), e->Error(), e->Origin(), e->ConnectionId()};
        v.ts = e->Timestamp().time_since_epoch().count();
        v.duration = e->Duration().count();
        v.rows = e->AffectedRows();
        v.query = e->QueryID();
        out.push_back(std::move(v));
    });
    EXPECT_FALSE(err) << err.text();
    return out;
}

// One tshark line keyed by column header.
struct Row {
    std::map<std::string, std::string> f;
    // A missing column reads as an empty string instead of inserting into the map, and the static
    // empty string gives the returned reference a lifetime beyond the call.
    const std::string& operator[](const std::string& k) const {
        static const std::string none;
        auto it = f.find(k);
        return it == f.end() ? none : it->second;
    }
};

// Reads a pipe-separated tshark export whose first line is the header. Later cells are matched to
// headers by position: surplus cells are dropped and missing ones stay absent. A file that fails
// to open is reported and yields no rows.
std::vector<Row> tshark(const std::string& name) {
    std::ifstream in(kData + name + ".tshark.txt");
    EXPECT_TRUE(in) << name;
    std::vector<std::string> head;
    std::vector<Row> rows;
    std::string line;
    // Empty fields are kept so positions stay aligned: "a||b" gives "a", "" and "b", and a
    // trailing '|' gives a trailing empty cell.
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::string cur;
        for (char c : s) {
            if (c == '|') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        out.push_back(cur);
        return out;
    };
    while (std::getline(in, line)) {
        auto cells = split(line);
        if (head.empty()) {
            head = cells;
            continue;
        }
        Row r;
        for (size_t i = 0; i < head.size() && i < cells.size(); ++i) r.f[head[i]] = cells[i];
        rows.push_back(r);
    }
    return rows;
}

// What the decoder should report for each exchange tshark lists, per client port.
struct Want {
    std::string action, verb, text, digest, error, user, db;
};

// Walks the rows in order, treating rows sent to 3306 as requests keyed by client port, and keeps
// per-port user and database state to predict each event's identity. Command codes are compared as
// the decimal strings tshark prints.
std::map<std::string, std::vector<Want>> expected(const std::vector<Row>& rows) {
    std::map<std::string, std::vector<Want>> out;
    std::map<std::string, std::string> lastCmd, user, db, pendingUser, pendingDb;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const bool request = r["tcp.dstport"] == "3306";
        if (!request) continue;
        const std::string port = r["tcp.srcport"];
        // The error code of the server's answer: the next server row of this connection.
        std::string err;
        // The first later row addressed to this port is the reply. If another row from the same
        // port comes first, the request had no reply and no error is expected. For example, a
        // query followed by a server row carrying 1064 expects error "1064".
        for (size_t k = i + 1; k < rows.size(); ++k) {
            if (rows[k]["tcp.dstport"] == port) {
                err = rows[k]["mysql.error_code"];
                break;
            }
            if (rows[k]["tcp.srcport"] == port) break;
        }
        const std::string cmd = r["mysql.command"];
        // Touching out[port] creates the port even when its commands yield no events, so such a
        // port ends with an empty list, which the test checks separately.
        auto& list = out[port];
        auto proto = [&](const char* name) {
            list.push_back({"query", "protocol", "", name, "", user[port], db[port]});
        };
        // A row with a user but no command is the handshake response, i.e. the login. A refused
        // login is expected as unknown_user with null_database, and the state is left unchanged.
        if (cmd.empty() && !r["mysql.user"].empty()) {
            const std::string u = r["mysql.user"], d = r["mysql.schema"];
            std::string text = "LOGIN user=" + u + (d.empty() ? "" : " db=" + d);
            if (err.empty()) {
                user[port] = u;
                db[port] = d.empty() ? "null_database" : d;
                list.push_back({"query", "login", text, "login", "", user[port], db[port]});
            } else {
                list.push_back({"query", "login", text, "login", err, "unknown_user", "null_database"});
            }
        } else if (cmd.empty()) {
            // The client's answer to the change-user's authentication switch: part of
            // the change of user, not a request; the new identity holds once answered.
            if (lastCmd[port] == "17") {
                user[port] = pendingUser[port];
                db[port] = pendingDb[port];
            }
        } else if (cmd == "17") {
            proto("protocol com_change_user");
            pendingUser[port] = r["mysql.user"];
            pendingDb[port] = r["mysql.schema"];
        } else if (cmd == "3") {
            // Only syntax errors predict a verb and digest; empty fields here mean "not checked"
            // in the comparison below.
            const std::string digest = err == "1064" ? "malformed query" : "";
            list.push_back(
                {"query", err == "1064" ? "unknown" : "", r["mysql.query"], digest, err, user[port], db[port]});
        } else if (cmd == "22") {
            list.push_back({"prepare", "prepare", r["mysql.query"], "", err, user[port], db[port]});
        } else if (cmd == "23") {
            list.push_back({"execute", "", "", "", err, user[port], db[port]});
        } else if (cmd == "25") {
            list.push_back({"close", "deallocate", "", "", "", user[port], db[port]});
        } else if (cmd == "2") {
            // An init-db request switches the database and is reported as a login carrying the
            // current user and the new database.
            db[port] = r["mysql.schema"];
            list.push_back(
                {"query", "login", "LOGIN user=" + user[port] + " db=" + db[port], "login", "", user[port], db[port]});
        } else if (cmd == "1") {
            proto("protocol com_quit");
        } else if (cmd == "9") {
            proto("protocol com_statistics");
        } else if (cmd == "14") {
            proto("protocol com_ping");
        }
        // Updated for every request, including those that produce no event, so only an immediate
        // answer counts as following a change-user.
        lastCmd[port] = cmd;
    }
    return out;
}

std::string portOf(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

class Replay : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { log::SetLevel(log::WARN); }
};

TEST_P(Replay, MatchesTshark) {
    const std::string name = GetParam();
    auto events = replay(name);
    auto want = expected(tshark(name));
    std::map<std::string, std::vector<Ev>> got;
    for (auto& e : events) got[portOf(e.origin)].push_back(e);
    for (const auto& [port, list] : want) {
        if (list.empty()) {
            EXPECT_EQ(got.count(port), 0u) << name << " port " << port;
            continue;
        }
        // ASSERT stops the test on a count mismatch, so the loop below never indexes past the
        // decoded list.
        ASSERT_EQ(got[port].size(), list.size()) << name << " port " << port;
        for (size_t i = 0; i < list.size(); ++i) {
            const Want& w = list[i];
            const Ev& e = got[port][i];
            SCOPED_TRACE(name + " port " + port + " event " + std::to_string(i) + " " + e.text);
            EXPECT_EQ(e.action, w.action);
            // Empty expected fields mean tshark's export gives no value to check against.
            if (!w.verb.empty()) {
                EXPECT_EQ(e.verb, w.verb);
            }
            if (!w.text.empty()) {
                EXPECT_EQ(e.text, w.text);
            }
            if (!w.digest.empty()) {
                EXPECT_EQ(e.digest, w.digest);
                // The query id must be the id derived from the digest string.
                EXPECT_EQ(e.query, IDFromString(w.digest));
            }
            EXPECT_EQ(e.error, w.error);
            EXPECT_EQ(e.user, w.user);
            EXPECT_EQ(e.db, w.db);
            EXPECT_FALSE(e.connId.empty());
            EXPECT_GT(e.duration, 0);
        }
    }
    // Any decoded connection that tshark shows no request for is a failure.
    for (const auto& [port, list] : got) EXPECT_TRUE(want.count(port)) << name << " unexpected port " << port;
}

INSTANTIATE_TEST_SUITE_P(Captures, Replay,
                         ::testing::Values("admin", "bigresult", "changeuser", "cli_basic", "ipv6", "login_fail",
                                           "multi", "prepared", "ssl"));

// The --count view: per action and verb, sorted, with the total.
TEST(ReplayCaptures, CountsPerActionAndVerb) {
    ReplayOptions o;
    o.file = kData + "prepared.pcap";
    o.binding = "127.0.0.1:3306";
    // Report lists action and verb tab-separated, sorted, followed by a total line with an empty
    // verb: 2+5+4+3+1+1+1+1 gives 18.
    EventCounter counter;
    ASSERT_FALSE(ReplayCaptureFile(o, test::makeConfig(), [&](const QueryEventPtr& e) { counter.Add(*e); }));
    EXPECT_EQ(counter.Report(),
              "close\tdeallocate\t2\n"
              "execute\tinsert\t5\n"
              "execute\tselect\t4\n"
              "prepare\tprepare\t3\n"
              "query\tcreate\t1\n"
              "query\tdelete\t1\n"
              "query\tlogin\t1\n"
              "query\tprotocol\t1\n"
              "total\t\t18\n");
}

TEST(ReplayCaptures, SameEventsInEveryCaptureMode) {
    log::SetLevel(log::WARN);
    for (const char* name : {"admin", "bigresult", "changeuser", "cli_basic", "compressed", "ipv6", "login_fail",
                             "multi", "prepared", "ssl"}) {
        // Connections decoded on workers interleave their events freely; within one
        // connection the order is fixed.
        auto byConnection = [](std::vector<Ev> v) {
            // A stable sort by origin groups each connection while keeping its own event order, so
            // the sync run can serve as the reference index by index.
            std::stable_sort(v.begin(), v.end(), [](const Ev& a, const Ev& b) { return a.origin < b.origin; });
            return v;
        };
        auto sync = byConnection(replay(name, "sync"));
        ASSERT_FALSE(sync.empty()) << name;
        for (const char* mode : {"async", "auto"}) {
            auto other = byConnection(replay(name, mode));
            ASSERT_EQ(other.size(), sync.size()) << name << " " << mode;
            for (size_t i = 0; i < sync.size(); ++i) {
                EXPECT_EQ(other[i].text, sync[i].text) << name << " " << mode << " " << i;
                EXPECT_EQ(other[i].query, sync[i].query);
                EXPECT_EQ(other[i].ts, sync[i].ts);
                EXPECT_EQ(other[i].duration, sync[i].duration);
                EXPECT_EQ(other[i].error, sync[i].error);
                EXPECT_EQ(other[i].rows, sync[i].rows);
            }
        }
    }
}

// Prepared executes are reported with the bound values substituted: strings quoted with escapes,
// NULL, a full-range unsigned value and the blob as hex. Only the first four inserts are compared
// exactly.
TEST(ReplayCaptures, PreparedTextsRebuiltWithTheValuesSent) {
    for (const char* name : {"prepared", "compressed"}) {
        std::vector<std::string> inserts, selects;
        for (const auto& e : replay(name)) {
            if (e.action != "execute") continue;
            (e.verb == "insert" ? inserts : selects).push_back(e.text);
        }
        ASSERT_EQ(inserts.size(), 5u) << name;
        ASSERT_EQ(selects.size(), 4u) << name;
        const std::string head = "INSERT INTO ps_t (id, name, score, born, tiny, big, blob_col) VALUES (";
        EXPECT_EQ(inserts[0],
                  head + "1, \"name-1\", 1.5, \"2024-01-02 03:04:05\", -1, 18446744073709551614, 0xc3a90001)");
        EXPECT_EQ(inserts[1],
                  head + "2, \"name-2\", 3, \"2024-01-02 03:04:05.000250\", -2, 18446744073709551613, 0xc3a90002)");
        EXPECT_EQ(inserts[2],
                  head +
                      "3, \"it's \\\"quoted\\\" \\\\ 3\", 4.5, \"2024-01-02 03:04:05\", -3, 18446744073709551612, "
                      "0xc3a90003)");
        EXPECT_EQ(inserts[3], head + "4, NULL, 6, \"2024-01-02 03:04:05\", -4, 18446744073709551611, 0xc3a90004)");
        for (size_t i = 0; i < selects.size(); ++i) {
            EXPECT_EQ(selects[i], "SELECT name, score FROM ps_t WHERE id = " + std::to_string(i + 1) +
                                      " /* app=ps,route=select_by_id */");
        }
    }
}

// Compressed and plain runs of the same session must agree field by field, except for timing and
// connection fields, which are not compared.
TEST(ReplayCaptures, CompressedGivesTheSameEventsAsPlain) {
    auto plain = replay("prepared");
    auto z = replay("compressed");
    ASSERT_EQ(plain.size(), z.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(z[i].action, plain[i].action) << i;
        EXPECT_EQ(z[i].verb, plain[i].verb) << i;
        EXPECT_EQ(z[i].digest, plain[i].digest) << i;
        EXPECT_EQ(z[i].text, plain[i].text) << i;
        EXPECT_EQ(z[i].error, plain[i].error) << i;
    }
}

TEST(ReplayCaptures, TlsConnectionStopsAfterTheSslRequest) {
    auto rows = tshark("ssl");
    std::string tlsPort;
    for (const auto& r : rows) {
        // A request with neither a command nor a user is the SSL request; its port is remembered.
        if (r["tcp.dstport"] == "3306" && r["mysql.command"].empty() && r["mysql.user"].empty())
            tlsPort = r["tcp.srcport"];
    }
    ASSERT_FALSE(tlsPort.empty());
    // No event may come from the connection that switched to TLS.
    for (const auto& e : replay("ssl")) EXPECT_NE(portOf(e.origin), tlsPort) << e.text;
}

// With tagWithConnIdLevel 1, each event's last tag is CID holding its connection id. The digest
// blacklist pattern marks the second event but not the third.
TEST(ReplayCaptures, ConnectionIdTagAndBlacklist) {
    DecoderSettings s;
    s.tagWithConnIdLevel = 1;
    s.digestBlacklistPattern = "^select \\*";
    ReplayOptions o;
    o.file = kData + "ipv6.pcap";
    o.binding = "[::1]:3306";
    std::vector<QueryEventPtr> evs;
    ASSERT_FALSE(ReplayCaptureFile(o, test::makeConfig(s), [&](const QueryEventPtr& e) { evs.push_back(e); }));
    ASSERT_EQ(evs.size(), 4u);
    for (const auto& e : evs) {
        ASSERT_FALSE(e->Tags().empty());
        EXPECT_EQ(e->Tags().back().Name, "CID");
        EXPECT_EQ(e->Tags().back().Value, e->ConnectionId());
        EXPECT_EQ(e->Origin().rfind("[::1]:", 0), 0u);
    }
    EXPECT_TRUE(evs[1]->IsBlacklisted());
    EXPECT_FALSE(evs[2]->IsBlacklisted());
}

}  // namespace
}  // namespace ks::mysql
