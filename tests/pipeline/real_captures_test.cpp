// Every capture of real client traffic in tests/data/real through the pipeline with
// the MySQL decoder, in each capture mode, against what tests/data/real/README.md
// says a correct decoder reports: one event per request, in order per connection,
// with its action, error code, affected rows, user and database.
//
// A row whose fix is still to come carries `knownOpen` (who fixes it, and what is
// missing): such a row must still fail, and the test says so when it starts to pass,
// so that whoever fixes it clears the flag in the same change. Never bend a row's
// expectation to make it pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/replay.h"

namespace ks {
namespace {

std::string realCapture(const std::string& name) { return std::string(KS_TEST_DATA) + "/real/" + name + ".pcap"; }

// One event as the test compares it.
struct Seen {
    std::string origin, action, verb, digest, text, user, database, error;
    uint64_t rows = 0;
    int64_t timestampNs = 0, durationNs = 0;
    auto tie() const {
        return std::tie(origin, action, verb, digest, text, user, database, error, rows, timestampNs, durationNs);
    }
    bool operator==(const Seen& o) const { return tie() == o.tie(); }
};

struct Replayed {
    std::vector<Seen> events;
    Error err;
    ReplayStats stats;
};

Replayed replay(const std::string& file, const std::string& mode, int streamLengthLimit) {
    ReplayOptions o;
    o.file = file;
    o.binding = "127.0.0.1:3306,127.0.0.2:3306";
    o.captureMode = mode;
    o.streamLengthLimit = streamLengthLimit;
    Replayed out;
    auto decoder = mysql::MakeDecoderConfig(mysql::DecoderSettings{});
    EXPECT_TRUE(decoder) << decoder.error().text();
    if (!decoder) return out;
    out.err = ReplayCaptureFile(
        o, *decoder,
        [&](const QueryEventPtr& e) {
            out.events.push_back(Seen{std::string(e->Origin()), std::string(e->Action()), std::string(e->Verb()),
                                      std::string(e->Digest()), std::string(e->Text()), std::string(e->User()),
                                      std::string(e->Database()), std::string(e->Error()), e->AffectedRows(),
                                      e->Timestamp().time_since_epoch().count(), e->Duration().count()});
        },
        &out.stats);
    return out;
}

// The events per connection, connections in the order of their first event's time.
std::vector<std::vector<Seen>> byConnection(const std::vector<Seen>& events) {
    std::map<std::string, std::vector<Seen>> per;
    for (const Seen& e : events) per[e.origin].push_back(e);
    std::vector<std::vector<Seen>> out;
    for (auto& [origin, v] : per) out.push_back(std::move(v));
    auto first = [](const std::vector<Seen>& v) {
        int64_t t = v.front().timestampNs;
        for (const Seen& e : v) t = std::min(t, e.timestampNs);
        return t;
    };
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return first(a) < first(b); });
    return out;
}

// One expected event, written ACTION[:VERB][!ERROR][=ROWS][>MS]: the verb is compared
// only when given; no error and 0 rows unless given; ">MS" asks for a duration of at
// least MS milliseconds. Shorthands: "login" (query:login), "quit" and "proto"
// (query:protocol: COM_QUIT, and the other commands reported as protocol commands).
// "db=NAME" and "user=NAME" are not events: they change the identity the events
// after them must carry.
struct Want {
    std::string action, verb, error, user, database;
    uint64_t rows = 0;
    int64_t minDurationMs = -1;
};

std::vector<Want> parseConnection(const std::string& text) {
    std::istringstream in(text);
    std::string user, database, bar, tok;
    in >> user >> database >> bar;
    EXPECT_EQ(bar, "|") << text;
    std::vector<Want> out;
    while (in >> tok) {
        if (tok.rfind("db=", 0) == 0) {
            database = tok.substr(3);
            continue;
        }
        if (tok.rfind("user=", 0) == 0) {
            user = tok.substr(5);
            continue;
        }
        Want w;
        w.user = user;
        w.database = database;
        auto cut = [&tok](char c) {
            const size_t p = tok.find(c);
            if (p == std::string::npos) return std::string();
            std::string v = tok.substr(p + 1);
            tok.erase(p);
            return v;
        };
        if (std::string ms = cut('>'); !ms.empty()) w.minDurationMs = std::stoll(ms);
        if (std::string rows = cut('='); !rows.empty()) w.rows = std::stoull(rows);
        w.error = cut('!');
        w.verb = cut(':');
        w.action = tok;
        if (w.action == "login") {
            w.action = "query";
            w.verb = "login";
        } else if (w.action == "quit" || w.action == "proto") {
            w.action = "query";
            w.verb = "protocol";
        }
        out.push_back(w);
    }
    return out;
}

std::string show(const Seen& e) {
    std::ostringstream s;
    s << e.action << ":" << e.verb;
    if (!e.error.empty()) s << "!" << e.error;
    if (e.rows) s << "=" << e.rows;
    s << " (" << e.user << " " << e.database << ", " << e.durationNs / 1000 << " us) " << e.text.substr(0, 60);
    return s.str();
}

// The differences between what a connection should report and what it did; empty
// when they agree.
std::vector<std::string> compare(const std::vector<Want>& want, const std::vector<Seen>& got) {
    std::vector<std::string> diffs;
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const std::string at = "event " + std::to_string(i + 1) + ": ";
        if (i >= want.size()) {
            diffs.push_back(at + "unexpected " + show(got[i]));
            continue;
        }
        const Want& w = want[i];
        if (i >= got.size()) {
            diffs.push_back(at + "missing " + w.action + ":" + w.verb);
            continue;
        }
        const Seen& g = got[i];
        const bool ok = g.action == w.action && (w.verb.empty() || g.verb == w.verb) && g.error == w.error &&
                        g.rows == w.rows && g.user == w.user && g.database == w.database &&
                        (w.minDurationMs < 0 || g.durationNs >= w.minDurationMs * 1'000'000);
        if (!ok) {
            std::ostringstream s;
            s << at << "want " << w.action << ":" << (w.verb.empty() ? "*" : w.verb);
            if (!w.error.empty()) s << "!" << w.error;
            if (w.rows) s << "=" << w.rows;
            if (w.minDurationMs >= 0) s << ">" << w.minDurationMs << "ms";
            s << " (" << w.user << " " << w.database << "), got " << show(g);
            diffs.push_back(s.str());
        }
    }
    return diffs;
}

struct Row {
    const char* capture;
    // One line per connection, "USER DATABASE | EVENT...", connections in the order
    // of their first event.
    std::vector<const char*> connections;
    // Who fixes this row and what is missing; null when it must pass.
    const char* knownOpen = nullptr;
    int streamLengthLimit = 400;
    uint64_t turnsOverLimit = 0;        // requests or responses dropped as too long
    const char* replayError = nullptr;  // in the error that ends the replay; null: none
    // Instead of specs: exactly the events of this capture (relative to tests/data).
    const char* sameAs = nullptr;
};

const Row kRows[] = {
    {.capture = "cached_metadata_libmariadb",
     .connections = {"kstest kstest | login prepare execute:select execute:select execute:select close prepare "
                     "execute:select!1242 close prepare execute:select!1242 close quit"}},
    {.capture = "cached_metadata_dbd",
     .connections = {"kstest kstest | login prepare execute:select execute:select execute:select close prepare "
                     "execute:select!1242 proto close prepare execute:select!1242 proto close quit"}},
    {.capture = "progress_reports_cli",
     .connections = {"kstest kstest | login query:set query:load=1000 query:alter=300000 quit"}},
    {.capture = "execute_direct_libmariadb",
     .connections = {"kstest kstest | login prepare execute:insert=1 close prepare execute:select close quit"}},
    {.capture = "bulk_execute_libmariadb",
     .connections = {"kstest kstest | login prepare execute:insert=100 close query:select quit"}},
    {.capture = "bulk_execute_connectorj",
     .connections = {"kstest kstest | login query:set query:select prepare execute:insert=8 query:select "
                     "query:select query:select quit"}},
    {.capture = "auth_ed25519",
     .connections = {"ksed null_database | login query:select quit", "unknown_user null_database | login!1045"}},
    {.capture = "auth_sha2_to_native",
     .connections = {"ksnative null_database | login query:select quit", "unknown_user null_database | login!1045",
                     "ksnative null_database | login query:select quit", "unknown_user null_database | login!1045"}},
    {.capture = "auth_clear_password",
     .connections = {"kspam null_database | login query:select quit", "unknown_user null_database | login!1045"}},
    {.capture = "auth_switch_native",
     .connections = {"ksnative null_database | login query:select quit", "unknown_user null_database | login!1045"}},
    {.capture = "auth_dialog_pam",
     .connections = {"kspam null_database | login query:select quit", "unknown_user null_database | login!1045"}},
    {.capture = "command_errors_libmariadb",
     .connections = {"kstest kstest | login query!1146 query!1227 query!1045 quit"}},
    {.capture = "load_data_local_cli", .connections = {"kstest kstest | login query:load=1000 query:select quit"}},
    {.capture = "pipeline_connectorj",
     .connections = {"kstest kstest | login query:set query:select query:insert=1 query:insert=1 query:insert=1 "
                     "query:insert=1 query:insert=1 query:insert=1 query:insert=1 query:insert=1 query:select "
                     "query:select query:select quit"}},
    {.capture = "pipeline_connectorj_serverprep",
     .connections = {"kstest kstest | login query:set query:select prepare execute:insert=1 execute:insert=1 "
                     "execute:insert=1 execute:insert=1 execute:insert=1 execute:insert=1 execute:insert=1 "
                     "execute:insert=1 query:select query:select query:select quit"}},
    {.capture = "long_data_mtu1500",
     .connections = {"kstest kstest | login prepare proto execute:insert=1 close query:select quit"}},
    {.capture = "compressed_midsession",
     .connections = {"unknown_user unknown_database | query:select query:select query:update=1 query:select quit"}},
    {.capture = "quit_with_fin_connectorj",
     .connections = {"kstest kstest | login query:set query:select prepare execute:select close quit"}},
    {.capture = "sll2_any", .connections = {"kstest kstest | login query:select query:select!1146 quit"}},
    {.capture = "version_comment_dump",
     .connections = {"kstest null_database | login query:set query:set query:set query:set query:set query:select "
                     "query:select query:set db=kscap_dump login query:show query:lock query:select query:set "
                     "query:set query:show query:set query:select query:select query:set login query:select "
                     "query:select query:set query:unlock quit"}},
    {.capture = "version_comment_restore",
     .connections = {"kstest kscap_restore | login query query:set query:set query:set query:set query:set "
                     "query:set query:set query:set query:set query query query query:drop query:set query:set "
                     "query:create query:set query query query query:lock query:alter query:insert=2 query:alter "
                     "query:unlock query:set query:set query:set query:set query:set query:set query:set query:set "
                     "query quit"}},
    {.capture = "kill_query",
     .connections = {"kstest kstest | login query:select>1500", "kstest kstest | login query:kill quit"}},
    {.capture = "seq_wrap_cli_basic", .connections = {}, .sameAs = "pcap/cli_basic.pcap"},
    // The 700 KB statement takes 485 segments: over the default bound it is dropped,
    // counted; without a bound it is read.
    {.capture = "big_statement_mtu1500",
     .connections = {"kstest kstest | login query:select quit"},
     .turnsOverLimit = 1},
    {.capture = "big_statement_mtu1500",
     .connections = {"kstest kstest | login query:insert=1 query:select quit"},
     .streamLengthLimit = 0},
    {.capture = "truncated_record",
     .connections = {"kstest kstest | login prepare execute:select execute:select execute:select close"},
     .replayError = "truncated dump file"},
    {.capture = "corrupt_record_header",
     .connections = {"kstest kstest | login prepare execute:select execute:select execute:select close"},
     .replayError = "2147483632"},
};

class RealCaptures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log::SetLevel(log::ERROR); }
};

// Every capture in the folder has a row: a new capture cannot go unchecked.
TEST_F(RealCaptures, EveryCaptureHasARow) {
    std::set<std::string> rows;
    for (const Row& r : kRows) rows.insert(r.capture);
    for (const auto& f : std::filesystem::directory_iterator(std::string(KS_TEST_DATA) + "/real")) {
        if (f.path().extension() != ".pcap") continue;
        EXPECT_TRUE(rows.count(f.path().stem().string())) << f.path().filename() << " has no row";
    }
}

TEST_F(RealCaptures, EachRequestOnceWithItsOutcome) {
    for (const Row& row : kRows) {
        std::vector<std::string> failures;  // of every mode
        for (const char* mode : {"sync", "async", "auto"}) {
            const std::string where = std::string(row.capture) + " (" + mode + ")";
            SCOPED_TRACE(where);
            const Replayed got = replay(realCapture(row.capture), mode, row.streamLengthLimit);
            // What the pipeline itself does is checked whatever the row's state.
            if (row.replayError) {
                EXPECT_TRUE(got.err) << "the replay should end with an error";
                EXPECT_NE(got.err.text().find(row.replayError), std::string::npos) << got.err.text();
            } else {
                EXPECT_FALSE(got.err) << got.err.text();
            }
            EXPECT_EQ(got.stats.turnsOverLimit, row.turnsOverLimit);

            std::vector<std::string> diffs;
            if (row.sameAs) {
                const Replayed base = replay(std::string(KS_TEST_DATA) + "/" + row.sameAs, mode, 400);
                ASSERT_FALSE(base.err) << base.err.text();
                ASSERT_FALSE(base.events.empty());
                if (!(got.events == base.events))
                    diffs.push_back("the events differ from those of " + std::string(row.sameAs));
            } else {
                const auto conns = byConnection(got.events);
                if (conns.size() != row.connections.size())
                    diffs.push_back(std::to_string(conns.size()) + " connections with events, want " +
                                    std::to_string(row.connections.size()));
                for (size_t c = 0; c < std::min(conns.size(), row.connections.size()); ++c)
                    for (const std::string& d : compare(parseConnection(row.connections[c]), conns[c]))
                        diffs.push_back("connection " + std::to_string(c + 1) + " " + d);
            }
            for (const std::string& d : diffs) failures.push_back(where + ": " + d);
            if (!row.knownOpen)
                for (const std::string& d : diffs) ADD_FAILURE() << d;
        }
        if (row.knownOpen) {
            EXPECT_FALSE(failures.empty())
                << row.capture << " now passes in every mode: clear its knownOpen flag (" << row.knownOpen << ")";
            if (!failures.empty())
                std::printf("[ known open ] %s: %s (first difference: %s)\n", row.capture, row.knownOpen,
                            failures.front().c_str());
        }
    }
}

}  // namespace
}  // namespace ks
