#pragma once
// The agent's option set: every option the agent declares in the configuration
// registry, as one plain record filled once at start-up and read without locking
// afterwards. Field names follow the option names ("capture-mode" -> captureMode).
//
// Choice options keep the chosen word (e.g. ansiQuotes == "auto-false"); the digest
// code maps words to flag bits. Durations are nanoseconds.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/version.h"

namespace ks::config {
class Config;
}

namespace ks::app {

// Identity of this agent, fixed before any option is declared.
inline constexpr const char* kAgentName = "ks-mysql-query";
inline constexpr const char* kAgentVersion = kVersion;
inline constexpr const char* kAgentSynopsis = "Kestrune's MySQL query capture agent.\n";
inline constexpr const char* kDefaultConfigFiles = "/etc/kestrune/ks-mysql-query.conf,/etc/kestrune/global.conf";
inline constexpr const char* kEnvPrefix = "KS";
inline constexpr const char* kMetricAgentId = "ks_mysql_query";
inline constexpr const char* kMetricsAgentName = "ks-mysql-metrics";
inline constexpr const char* kDatabaseKind = "mysql";

// Default local socket of the aggregator, tried before its UDP address.
inline constexpr const char* kDefaultAggrSocket = "/var/run/kestrune/ks-aggregator/ks-aggregator.sock";
inline constexpr const char* kDefaultAggrUdp = "127.0.0.1:8034";
inline constexpr const char* kDefaultApiUri = "https://api.kestrune.com/api";

struct AgentOptions {
    // ---- digest options (declared first) ----
    bool compressionSupport = true;
    std::uint64_t maxPrepStmts = 500;
    double stmtRebuildProb = 0;  // deprecated, accepted
    std::uint64_t maxExecutePayload = 4096;
    std::string digestBlacklistPattern;
    std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);
    std::string ansiQuotes = "auto-false";          // false | auto-false | auto-true | true
    std::string truncateMultiStatements = "false";  // false | always
    std::string stripSelectColumns = "false";       // false | always | on-truncate
    std::string stripUpdateColumns = "false";       // false | always | on-truncate
    std::string stripInsertColumns = "false";       // false | always
    std::string stripColumnsRegexp;
    std::string stripColumnsRegexpInsert;
    std::string stripColumnsRegexpSelect;
    std::string stripColumnsRegexpUpdate;
    bool sendSqlBytes = false;
    std::string digestTags = "no";               // no | name | value | both
    std::string collapseSelectTables = "false";  // false | always | on-truncate
    std::string collapseTablesRegexpSelect;
    std::string collapseWhereConditions = "false";  // false | always | on-truncate
    std::string collapseWhereCondRegexp;
    std::vector<std::string> digestFlagTriggers;
    std::string triggerFlags = "collapse-columns";  // collapse-columns | collapse-tables | both

    // ---- agent options ----
    std::uint64_t tagWithConnIdLevel = 0;
    double robustRate = 1;
    std::chrono::nanoseconds robustTimeout = std::chrono::seconds(5);
    std::vector<std::string> aggrUri = {kDefaultAggrSocket, kDefaultAggrUdp};
    std::string proxyUri;
    std::string apiUri = kDefaultApiUri;
    bool overrideOsCerts = false;
    bool skipCerts = false;
    bool aggrBinProto = true;
    std::int64_t sampleBatchSize = 0;  // deprecated, accepted
    std::string apiToken;              // secret: never print
    std::int64_t queryObfuscation = 0;
    std::string dumpFile;
    std::string captureDevice;
    std::string captureMode = "sync";
    std::int64_t captureBuflen = 16777216;
    std::int64_t captureSnaplen = 65552;
    std::int64_t captureTimeout = 0;
    std::string supportIpv6 = "auto";  // auto | false | true
    std::int64_t vlanLevel = 0;
    std::int64_t vlanId = 0;
    std::string bindingAddInterfaces;
    std::int64_t maxConn = 8000;
    std::string binding;
    std::uint64_t captureSubsampling = 0;
    bool subsampleScaling = true;
    std::string logDir = "/var/log/kestrune/";
    std::string logType = "file";
    std::int64_t logMaxSize = 50;
    std::int64_t logMaxBackups = 5;
    std::string profiling;
    bool fetchConfig = true;
    std::int64_t queryLogBufferSize = 4096;
    std::string tagDelimiters = "= ";  // always two characters
    std::string lockDir = "/var/lock/kestrune";
    std::string pidDir = "/var/run";
    std::int64_t streamLengthLimit = 400;
    bool disableSampling = false;
    bool dynSampleText = false;
    std::string queryCommentPattern;
    std::int64_t maxDigestLength = 2048;
    std::string mysqlMetricsUri;  // deprecated, accepted
    std::string runDir = "/var/run/kestrune";
    std::int64_t maxQuerySlots = 20000;
    std::vector<std::string> digestPfxCollapse = {"temp_", "tmp_", "i_tmp_"};
    std::vector<std::string> digestStopwords;
    std::string queryWhitelistPattern;
    std::string queryBlacklistPattern;
    std::string queryAuditPattern;
    std::vector<std::string> tagBlacklist = {"uuid"};
    bool enableAuditFirstFilter = false;
    std::int64_t numProcs = 1;
    std::int64_t digestQueueSize = 500;
    bool blockFanout = false;
    std::string debugQueries;
    bool autolimitDigestRate = true;

    // ---- per-digest metrics option group ----
    bool buildVersion = false;
    bool license = false;
    bool helpSecret = false;
    std::int64_t logLevel = 4;
    bool disableTagging = false;
    bool disableDbMetrics = false;
    bool disableUserMetrics = false;
    bool disableCallerMetrics = false;
    std::uint64_t hostId = 0;
    bool digestMetrics = true;
    std::int64_t maxSampleSlots = 7500;
    bool dryRun = false;
    double maxAvgDigestRate = 10;
    bool enableCardinalityMetrics = false;  // deprecated, accepted
    std::int64_t maxCardinalitySlots = 0;   // deprecated, accepted
    // sampling options of the same group
    std::int64_t sampleInterval = 360;
    double sampleMinFamilyTime = 1;
    std::int64_t sampleRateLimit = 120;
    std::int64_t maxSampleLength = 4096;
    std::int64_t maxImportantSampleLength = 16384;
    std::string queryLog;

    bool operator==(const AgentOptions&) const = default;
};

// Declares the digest options (and hides the hidden ones), in their fixed order.
void DeclareDigestOptions(config::Config& cfg);

// Declares the agent options and then the per-digest metrics/sampling option group,
// in their fixed order, marking api-token sensitive and hiding the hidden ones.
void DeclareAgentOptions(config::Config& cfg);

// Copies the parsed registry's values into the record. Call after Parse succeeded.
AgentOptions ReadAgentOptions(const config::Config& cfg);

}  // namespace ks::app
