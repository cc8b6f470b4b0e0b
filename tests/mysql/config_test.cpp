/*
 * Tests how DecoderSettings become a decoder configuration. The ansi-quotes word sets the shared
 * DigestSwitches, and invalid settings are rejected with a message for the earliest bad one. The
 * blacklist pattern and the debug-query list become lookups kept per configuration. A sql_mode
 * variable is also fed through RunMetricAgentDataTask, to show that only the auto policies follow
 * the server.
 */
#include "mysql/config.h"

#include <gtest/gtest.h>

#include "core/queue_capacities.h"
#include "digest/switches.h"
#include "mysql/decoder.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;

TEST(DecoderConfig, AnsiQuotesOptionStartsTheSwitches) {
    struct Case {
        const char* word;
        AnsiQuotesPolicy policy;
        std::string digest;            // of SELECT "abc" on a new connection
        AnsiQuotesPolicy afterServer;  // once the server reports an ANSI sql_mode
    };
    const Case cases[] = {
        {"false", AnsiQuotesPolicy::Off, "select ?", AnsiQuotesPolicy::Off},
        {"auto-false", AnsiQuotesPolicy::AutoOff, "select ?", AnsiQuotesPolicy::AutoOn},
        {"auto-true", AnsiQuotesPolicy::AutoOn, "select \"abc\"", AnsiQuotesPolicy::AutoOn},
        {"true", AnsiQuotesPolicy::On, "select \"abc\"", AnsiQuotesPolicy::On},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Switches that start elsewhere: the configuration must set them.
        auto switches = std::make_shared<DigestSwitches>();
        // Starts the switches on a policy other than the wanted one, so the check below proves
        // that building the configuration stored it.
        switches->ansiQuotes.store(c.policy == AnsiQuotesPolicy::On ? AnsiQuotesPolicy::Off : AnsiQuotesPolicy::On);
        DecoderSettings s;
        s.ansiQuotes = c.word;
        const DecoderConfigPtr config = makeConfig(s, switches);
        EXPECT_EQ(&config->switches(), switches.get());
        EXPECT_EQ(switches->ansiQuotes.load(), c.policy);
        Harness x(config);
        x.exchange(query("SELECT \"abc\""), resultSet(1, 1), 1000, 2000);
        EXPECT_EQ(x.drain().at(0)->Digest(), c.digest);

        Channel<MetricAgentData> q(queues::kMetricAgentData);
        // A sql_mode containing ANSI moves AutoOff to AutoOn and leaves Off, AutoOn and On as they
        // were.
        q.send({1, "sql_mode", "ANSI"});
        // Closing the channel lets RunMetricAgentDataTask return after draining it, so it can run
        // on this thread.
        q.close();
        RunMetricAgentDataTask(q, *switches, nullptr);
        EXPECT_EQ(config->ansiQuotes(), c.afterServer);
    }
}

TEST(DecoderConfig, RejectsBadSettingsInOrder) {
    struct Case {
        const char* ansiQuotes;
        const char* commentPattern;
        const char* blacklistPattern;
        std::string error;
    };
    // The first two cases have several bad settings and report only the earliest. "*" is an
    // accepted comment pattern, so the last two fail on the blacklist alone.
    const Case cases[] = {
        {"sometimes", "(", "(", "invalid value \"sometimes\" for ansi-quotes"},
        {"true", "a(b", "(", "Invalid query-comment-pattern regexp \"a(b\" : missing ): a(b"},
        {"true", "*", "(", "Invalid blacklist regex. Regex failed to compile"},
        {"true", "ok", "*x", "Invalid blacklist regex. Regex failed to compile"},
    };
    for (const Case& c : cases) {
        auto switches = std::make_shared<DigestSwitches>();
        DecoderSettings s;
        s.ansiQuotes = c.ansiQuotes;
        s.queryCommentPattern = c.commentPattern;
        s.digestBlacklistPattern = c.blacklistPattern;
        const auto made = MakeDecoderConfig(s, nullptr, switches);
        EXPECT_FALSE(made.ok());
        EXPECT_EQ(made.error().text(), c.error);
        // A rejected configuration leaves the switches as they were.
        EXPECT_EQ(switches->ansiQuotes.load(), AnsiQuotesPolicy::AutoOff) << c.error;
    }
}

TEST(DecoderConfig, DigestBlacklistAndDebugQueries) {
    DecoderSettings s;
    s.digestBlacklistPattern = "^select .* from secret";
    // The test expects 12 and 255 to be debug queries, and 13 and 0 not to be, even though 0
    // appears in the list. The -3 and the trailing space do not make the configuration fail.
    s.debugQueries = "12 00000000000000ff ff 0 -3 ";
    const DecoderConfigPtr config = makeConfig(s);
    EXPECT_TRUE(config->isBlacklistedDigest("select a from secret_t"));
    EXPECT_FALSE(config->isBlacklistedDigest("select a from public"));
    EXPECT_TRUE(config->isDebugQuery(12));
    EXPECT_TRUE(config->isDebugQuery(255));
    EXPECT_FALSE(config->isDebugQuery(13));
    EXPECT_FALSE(config->isDebugQuery(0));

    // Nothing set: nothing matches. Each configuration keeps its own.
    const DecoderConfigPtr plain = makeConfig();
    EXPECT_FALSE(plain->isBlacklistedDigest("select a from secret_t"));
    EXPECT_FALSE(plain->isDebugQuery(12));
    EXPECT_TRUE(config->isDebugQuery(12));
}

TEST(DecoderConfig, FactoryAndDecoderNeedAConfiguration) {
    RecordingSink sink;
    // A null configuration throws ProgrammingFault, both in the factory and in a decoder built
    // directly.
    EXPECT_THROW(MakeHandlerFactory(nullptr), ProgrammingFault);
    EXPECT_THROW(MySQLConnectionState(sink, nullptr, std::make_shared<WatermarkRegistry>()), ProgrammingFault);
}

}  // namespace
}  // namespace ks::mysql
