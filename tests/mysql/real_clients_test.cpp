// Captures of today's clients against MariaDB 10.11 (tests/data/real, described in its
// README): protocol extensions, non-query commands that fail, dump statements made of
// version comments, and logins through every authentication plugin the server has.
// Each is replayed through capture, reassembly and the decoder in every capture mode,
// and the events must be exactly the requests the README lists, with their outcome.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "pipeline/replay.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

const std::string kReal = std::string(KS_TEST_DATA) + "/real/";

// One event as "action verb error rows user database", the fields a request's outcome
// is judged by (the verb and error are "-" when empty). Connections are listed one
// after the other, in the order they started: how events of different connections
// interleave depends on the capture mode.
std::vector<std::string> replay(const std::string& name, const std::string& mode) {
    ReplayOptions o;
    o.file = kReal + name + ".pcap";
    o.binding = "127.0.0.1:3306,127.0.0.2:3306";
    o.captureMode = mode;
    std::map<std::string, std::pair<int64_t, std::vector<std::string>>> byOrigin;
    Error err = ReplayCaptureFile(o, test::makeConfig(), [&](const QueryEventPtr& e) {
        auto [it, fresh] = byOrigin.try_emplace(e->Origin());
        if (fresh) it->second.first = e->Timestamp().time_since_epoch().count();
        it->second.second.push_back(fmt::format("{} {} {} {} {} {}", e->Action(), e->Verb().empty() ? "-" : e->Verb(),
                                                e->Error().empty() ? "-" : e->Error(), e->AffectedRows(), e->User(),
                                                e->Database()));
    });
    EXPECT_FALSE(err) << err.text();
    std::vector<std::pair<int64_t, std::vector<std::string>>> connections;
    for (auto& [origin, c] : byOrigin) connections.push_back(std::move(c));
    std::sort(connections.begin(), connections.end());
    std::vector<std::string> out;
    for (auto& c : connections) out.insert(out.end(), c.second.begin(), c.second.end());
    return out;
}

struct Capture {
    const char* name;
    std::vector<std::string> events;
};

void check(const std::vector<Capture>& captures) {
    log::SetLevel(log::WARN);
    for (const Capture& c : captures) {
        for (const char* mode : {"sync", "async", "auto"}) {
            EXPECT_EQ(replay(c.name, mode), c.events) << c.name << " in " << mode << " mode";
        }
    }
}

// Shorthands for the user and database the captures log in with.
std::string as(std::string_view what, std::string_view who = "kstest kstest") {
    return fmt::format("{} {}", what, who);
}

TEST(RealClients, ProtocolExtensionsAndCommandErrors) {
    const std::string login = as("query login - 0");
    const std::string quit = as("query protocol - 0");
    const std::string close = as("close deallocate - 0");
    const std::string reset = as("query protocol - 0");
    check({
        // Cached metadata: the executes' column counts say no definitions follow; the
        // two subqueries fail, before any row and after one.
        {"cached_metadata_libmariadb",
         {login, as("prepare prepare - 0"), as("execute select - 0"), as("execute select - 0"),
          as("execute select - 0"), close, as("prepare prepare - 0"), as("execute select 1242 0"), close,
          as("prepare prepare - 0"), as("execute select 1242 0"), close, quit}},
        {"cached_metadata_dbd",
         {login, as("prepare prepare - 0"), as("execute select - 0"), as("execute select - 0"),
          as("execute select - 0"), close, as("prepare prepare - 0"), as("execute select 1242 0"), reset, close,
          as("prepare prepare - 0"), as("execute select 1242 0"), reset, close, quit}},
        // Progress reports are not answers; LOAD DATA's file is not requests.
        {"progress_reports_cli",
         {login, as("query set - 0"), as("query load - 1000"), as("query alter - 300000"), quit}},
        {"load_data_local_cli", {login, as("query load - 1000"), as("query select - 0"), quit}},
        // A prepare and its direct execute in one flight: both reported.
        {"execute_direct_libmariadb",
         {login, as("prepare prepare - 0"), as("execute insert - 1"), close, as("prepare prepare - 0"),
          as("execute select - 0"), close, quit}},
        // One array execute for 100 rows.
        {"bulk_execute_libmariadb",
         {login, as("prepare prepare - 0"), as("execute insert - 100"), close, as("query select - 0"), quit}},
        // COM_FIELD_LIST, COM_DEBUG and COM_CHANGE_USER (with its authentication switch)
        // fail; the session keeps its user.
        {"command_errors_libmariadb",
         {login, as("query protocol 1146 0"), as("query protocol 1227 0"), as("query protocol 1045 0"), quit}},
    });
}

TEST(RealClients, VersionCommentStatements) {
    const std::string set = as("query set - 0", "kstest null_database");
    const std::string setDb = as("query set - 0", "kstest kscap_dump");
    const std::string selectNoDb = as("query select - 0", "kstest null_database");
    const std::string select = as("query select - 0", "kstest kscap_dump");
    const std::string initDb = as("query login - 0", "kstest kscap_dump");
    const std::string r = "kstest kscap_restore";
    check({
        // Four statements made only of a version comment open the dump's session.
        {"version_comment_dump",
         {as("query login - 0", "kstest null_database"),
          set,
          set,
          set,
          set,
          set,
          selectNoDb,
          selectNoDb,
          set,
          initDb,
          as("query show - 0", "kstest kscap_dump"),
          as("query lock - 0", "kstest kscap_dump"),
          select,
          setDb,
          setDb,
          as("query show - 0", "kstest kscap_dump"),
          setDb,
          select,
          select,
          setDb,
          initDb,
          select,
          select,
          setDb,
          as("query unlock - 0", "kstest kscap_dump"),
          as("query protocol - 0", "kstest kscap_dump")}},
        // Loading the dump: version comments, and lines made only of comments.
        {"version_comment_restore",
         {as("query login - 0", r),   as("query set - 0", r),    as("query set - 0", r),    as("query set - 0", r),
          as("query set - 0", r),     as("query set - 0", r),    as("query set - 0", r),    as("query set - 0", r),
          as("query set - 0", r),     as("query set - 0", r),    as("query set - 0", r),    as("query - - 0", r),
          as("query - - 0", r),       as("query - - 0", r),      as("query drop - 0", r),   as("query set - 0", r),
          as("query set - 0", r),     as("query create - 0", r), as("query set - 0", r),    as("query - - 0", r),
          as("query - - 0", r),       as("query - - 0", r),      as("query lock - 0", r),   as("query alter - 0", r),
          as("query insert - 2", r),  as("query alter - 0", r),  as("query unlock - 0", r), as("query set - 0", r),
          as("query set - 0", r),     as("query set - 0", r),    as("query set - 0", r),    as("query set - 0", r),
          as("query set - 0", r),     as("query set - 0", r),    as("query set - 0", r),    as("query - - 0", r),
          as("query protocol - 0", r)}},
    });
}

TEST(RealClients, LoginsWhateverThePlugin) {
    // A good password, a query and a quit; then a wrong password refused with 1045.
    auto goodThenBad = [](std::string_view user) {
        const std::string who = fmt::format("{} null_database", user);
        return std::vector<std::string>{as("query login - 0", who), as("query select - 0", who),
                                        as("query protocol - 0", who),
                                        as("query login 1045 0", "unknown_user null_database")};
    };
    std::vector<std::string> twoPlugins = goodThenBad("ksnative");
    for (const std::string& e : goodThenBad("ksnative")) twoPlugins.push_back(e);
    check({
        {"auth_ed25519", goodThenBad("ksed")},
        // caching_sha2_password, then sha256_password, each switched to native.
        {"auth_sha2_to_native", twoPlugins},
        {"auth_clear_password", goodThenBad("kspam")},
        {"auth_switch_native", goodThenBad("ksnative")},
        {"auth_dialog_pam", goodThenBad("kspam")},
    });
}

}  // namespace
}  // namespace ks::mysql
