/*
 * Declares every agent option in the configuration registry and copies the parsed values back into
 * an AgentOptions record. Most declared defaults come from a default-constructed AgentOptions, so
 * the field initialisers in options.h set what the registry starts with. Choice options, the strip
 * and collapse regexps and digest-flag-triggers pass literal defaults instead, and these must be
 * kept in step with the fields by hand. ReadAgentOptions reads each option back by the same name,
 * using the C++ type that matches the declaring call. The name strings in both halves must
 * therefore agree exactly.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <memory>

#include "config/config.h"
#include "log/log.h"

namespace ks::app {

using config::Config;
using config::StringChoose;

namespace {

// The tag delimiter pair: at most two characters, padded with blanks to two.
std::shared_ptr<config::Value> tagDelimitersValue() {
    // The text is shared by the setter and getter closures, so both see the same state. It starts
    // as the two-character default "= ", which matches AgentOptions::tagDelimiters.
    auto text = std::make_shared<std::string>("= ");
    return std::make_shared<config::CustomValue>(
        [text](std::string_view s) -> Error {
            // The check comes before the assignment, so a rejected value leaves the previous
            // delimiters in place. For example, "abc" fails here, and the getter still returns the
            // earlier text.
            if (s.size() > 2) return Error("too many delimiters provided");
            *text = std::string(s);
            // Shorter input is padded with blanks to exactly two characters: "=" becomes "= " and
            // an empty string becomes two blanks. This keeps the two-character rule noted on the
            // field.
            text->resize(2, ' ');
            return {};
        },
        [text] { return *text; });
}

}  // namespace

// Called first among the option groups, as DeclareAll describes.
void DeclareDigestOptions(Config& c) {
    // This default-constructed record only supplies the default of each typed option. The registry
    // holds the values from then on.
    const AgentOptions d;
    c.Bool("compression-support", d.compressionSupport, "Support mysql compressed protocol. Enabled by default.");
    c.Uint("max-prep-stmts", d.maxPrepStmts, "Maximum number of prepared statements to keep track of per connection");
    c.Float("stmt-rebuild-prob", d.stmtRebuildProb, "DEPRECATED");
    c.Uint("max-execute-payload", d.maxExecutePayload, "Maximum size of an executed prepared statement to sample");
    c.String("digest-blacklist-pattern", d.digestBlacklistPattern,
             "Regular expression describing the queries that should not be reported. Queries whose digest match the "
             "regular expression will not show up in the web interface, and will have no metrics reported.");
    c.Dur("rtime-warn", d.rtimeWarn, "If response time is higher than rtime-warn, log extra debug");
    // The first word is the starting value, and the list gives the other accepted words. Together
    // they make the set noted on the matching field in options.h, e.g. false, auto-false,
    // auto-true and true for ansiQuotes. The starting word must equal that field's initialiser.
    c.Choose("ansi-quotes", StringChoose("auto-false", {"false", "auto-true", "true"}), "Use sql_mode = ANSI_QUOTES");
    c.Choose("truncate-multi-statements", StringChoose("false", {"always"}),
             "When digesting, keep only the first statement");
    c.Choose("strip-select-columns", StringChoose("false", {"always", "on-truncate"}),
             "When digesting, strip columns from SELECT [SELECT..FROM]");
    c.Choose("strip-update-columns", StringChoose("false", {"always", "on-truncate"}),
             "When digesting, strip columns from UPDATE [SET..WHERE]");
    c.Choose("strip-insert-columns", StringChoose("false", {"always"}), "When digesting, strip columns from INSERT");
    // These regexp defaults are empty literals rather than values from d. They equal the empty
    // field defaults only as long as those fields stay default-constructed.
    c.String("strip-columns-regexp", "",
             "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
    c.String("strip-columns-regexp-insert", "", "When digesting, strip columns from INSERT when query matches regexp");
    c.String("strip-columns-regexp-select", "", "When digesting, strip columns from SELECT when query matches regexp");
    c.String("strip-columns-regexp-update", "", "When digesting, strip columns from UPDATE when query matches regexp");
    c.Bool("send-sql-bytes", d.sendSqlBytes, "Send host.queries.**.sql_bytes debugging metric");
    c.Choose("digest-tags", StringChoose("no", {"name", "value", "both"}), "Whether to digest tag components");
    c.Choose("collapse-select-tables", StringChoose("false", {"always", "on-truncate"}),
             "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]");
    c.String("collapse-tables-regexp-select", "",
             "When digesting, collapse tables from SELECT when query matches regexp");
    c.Choose("collapse-where-conditions", StringChoose("false", {"always", "on-truncate"}),
             "When digesting, collapse the conditions referenced in the WHERE clause of statements");
    c.String("collapse-where-cond-regexp", "",
             "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp");
    // This default is an empty literal list, which matches the empty digestFlagTriggers field.
    c.Slice("digest-flag-triggers", {},
            "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the "
            "flags specified by the --trigger-flags option.");
    c.Choose("trigger-flags", StringChoose("collapse-columns", {"collapse-tables", "both"}),
             "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
    // Hidden names stay declared and are still read back by ReadAgentOptions. Hiding does not
    // change parsing or defaults here.
    c.Hide({"stmt-rebuild-prob", "strip-select-columns", "strip-update-columns", "strip-insert-columns",
            "strip-columns-regexp", "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "send-sql-bytes", "digest-tags"});
}

// Declares the agent options and then the per-digest metrics and sampling group, all in one call.
// The order of the calls is the order of declaration.
void DeclareAgentOptions(Config& c) {
    // As in DeclareDigestOptions, this record only provides defaults. Changing a field initialiser
    // in options.h changes the default declared here.
    const AgentOptions d;
    c.Uint("tag-with-conn-id-level", d.tagWithConnIdLevel, "Tag each query with its connection id");
    c.Float("robust-rate", d.robustRate, "Maximum permitted panics per second");
    c.Dur("robust-timeout", d.robustTimeout, "Maximum permitted time for exceeding --robust-rate");
    c.Slice("aggr-uri", d.aggrUri, "The URI of the Kestrune ks-aggregator agent");
    // entry.h gives a bad proxy its own exit code, 4, during validation. This declaration only
    // accepts the string.
    c.String("proxy-uri", d.proxyUri, "The URI for a http, https or socks5 proxy");
    c.String("api-uri", d.apiUri, "The URI of the Kestrune API");
    c.Bool("override-os-certs", d.overrideOsCerts,
           "Use embedded CA certificates instead of the ones supplied by the OS");
    c.Bool("skip-certs", d.skipCerts,
           "Make TLS accept any certificate presented by the server and any host name in that certificate");
    c.Bool("aggr-bin-proto", d.aggrBinProto, "Use the binary protocol when sending to ks-aggregator");
    c.Int("sample-batch-size", d.sampleBatchSize, "DEPRECATED");
    // The default comes from the apiToken field. entry.h treats a missing token as fatal with exit
    // code 3.
    c.String("api-token", d.apiToken, "The token to use for API communications");
    // Marked straight after its declaration. This follows the field's own note that the token is a
    // secret and never printed.
    c.MarkSensitive({"api-token"});
    c.Int("query-obfuscation", d.queryObfuscation,
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
    c.String("dump-file", d.dumpFile, "Read from this tcpdump file");
    c.String("capture-device", d.captureDevice, "device to listen on; 'any' will listen on all in Linux");
    c.String("capture-mode", d.captureMode, "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
    c.Int("capture-buflen", d.captureBuflen, "Buffer size, in bytes, for the packet sniffer");
    c.Int("capture-snaplen", d.captureSnaplen, "Maximum snapshot length to capture");
    c.Int("capture-timeout", d.captureTimeout, "Maximum time to wait before emptying capture buffer");
    // The starting word is auto, and false and true are the other choices. This matches
    // supportIpv6 in options.h.
    c.Choose("support-ipv6", StringChoose("auto", {"false", "true"}), "Enable support for capturing IPv6 packets");
    c.Int("vlan-level", d.vlanLevel, "Support this many VLAN tags in a packet");
    c.Int("vlan-id", d.vlanId, "The first VLAN header should match this id");
    c.String("binding-add-interfaces", d.bindingAddInterfaces,
             "Comma separated additional bind strings formatted as interfaceRegex:port");
    c.Int("max-conn", d.maxConn, "Track at most this many connections");
    c.String("binding", d.binding, "This is a list of comma separated bind strings as seen in /proc/net/tcp");
    c.Uint("capture-subsampling", d.captureSubsampling,
           "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
    c.Bool("subsample-scaling", d.subsampleScaling, "Adjust stats to subsampling frequency");
    c.String("log-dir", d.logDir, "Directory where this program will write its log (for --log-type=file)");
    c.String("log-type", d.logType, "Output type for logging (file|syslog|stderr)");
    c.Int("log-max-size", d.logMaxSize, "Max. size (in MB) for the log; zero to disable rotation");
    c.Int("log-max-backups", d.logMaxBackups, "Max. number of logs to keep (0=infinite)");
    c.String("profiling", d.profiling, "Send profiles of this agent: type/interval, for example cpu/30s");
    c.Bool("fetch-config", d.fetchConfig, "Fetch configuration from, and report it to, the API");
    c.Int("query-log-buffer-size", d.queryLogBufferSize, "Buffer size, in bytes, for the query log.");
    // Declared through Var with the custom value above, so there is no typed default and no typed
    // getter. ReadAgentOptions fetches it through Lookup instead.
    c.Var(tagDelimitersValue(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
    c.String("lock-dir", d.lockDir, "Directory where this program will write its lock file");
    c.String("pid-dir", d.pidDir, "Directory where this program will write its PID file");
    c.Int("stream-length-limit", d.streamLengthLimit,
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
    c.Bool("disable-sampling", d.disableSampling, "Do not take full-text samples of queries");
    c.Bool("dyn-sample-text", d.dynSampleText,
           "Allow dynamically enabling full query sampling when instructed by supervisor");
    c.String("query-comment-pattern", d.queryCommentPattern,
             "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp describing "
             "desired part of comment.");
    c.Int("max-digest-length", d.maxDigestLength, "Max length of query text to be digested (-1=infinite)");
    c.String("mysql-metrics-uri", d.mysqlMetricsUri, "The URI of the Kestrune ks-mysql-metrics agent (DEPRECATED)");
    c.String("run-dir", d.runDir, "Base run directory for Kestrune's agents");
    c.Int("max-query-slots", d.maxQuerySlots, "Max number of query digests to remember");
    c.Slice("digest-pfx-collapse", d.digestPfxCollapse,
            "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
    c.Slice("digest-stopwords", d.digestStopwords, "List of comma separated words that trigger digest truncation");
    c.String("query-whitelist-pattern", d.queryWhitelistPattern,
             "Regular expression describing the queries that should be sampled. If not specified defaults to all "
             "queries. Operates independently of query-blacklist-pattern.");
    c.String("query-blacklist-pattern", d.queryBlacklistPattern,
             "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
             "queries. Operates independently of query-whitelist-pattern.");
    c.String("query-audit-pattern", d.queryAuditPattern,
             "Regular expression describing the queries that should be audited. Queries that match this pattern "
             "will be sampled at the first occurrence.");
    c.Slice("tag-blacklist", d.tagBlacklist, "List of comma separated tags to be ignored");
    c.Bool("enable-audit-first-filter", d.enableAuditFirstFilter, "Enable the audit-first query sample filter");
    c.Int("num-procs", d.numProcs, "Maximum number of processors this agent may use at once");
    c.Int("digest-queue-size", d.digestQueueSize,
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
    c.Bool("block-fanout", d.blockFanout,
           "If set, don't let the fanout task drop query events when the downstream channel is full.");
    c.String("debug-queries", d.debugQueries, "csv list of query ids to debug");
    c.Bool("autolimit-digest-rate", d.autolimitDigestRate, "Automatically set digest levels to limit digest rate");
    // Every name here is declared above in this function, so hiding it does not stop it from being
    // parsed or read.
    c.Hide({"tag-with-conn-id-level",
            "robust-rate",
            "robust-timeout",
            "override-os-certs",
            "skip-certs",
            "sample-batch-size",
            "dump-file",
            "capture-mode",
            "binding-add-interfaces",
            "capture-subsampling",
            "subsample-scaling",
            "profiling",
            "fetch-config",
            "query-log-buffer-size",
            "pid-dir",
            "mysql-metrics-uri",
            "digest-stopwords",
            "query-audit-pattern",
            "enable-audit-first-filter",
            "block-fanout",
            "autolimit-digest-rate"});

    // The per-digest metrics group; its hidden names are registered first.
    c.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
            "disable-caller-metrics", "enable-cardinality-metrics", "max-cardinality-slots", "dry-run"});
    // entry.h places the help-secret, license and build-version exits first among the steps after
    // parsing. That means these three flags take effect before the host id or token is checked.
    c.Bool("build-version", d.buildVersion, "Print the packages and versions in this build");
    c.Bool("license", d.license, "Print the usage terms of this program");
    c.Bool("help-secret", d.helpSecret, "Print all configuration options");
    // The help text names levels 0, 1 and 6 through log::LevelName. The default of 4 comes from
    // the record.
    c.Int("log-level", d.logLevel,
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1), log::LevelName(6)));
    c.Bool("disable-tagging", d.disableTagging, "Disable query comment tagging feature");
    c.Bool("disable-db-metrics", d.disableDbMetrics, "Disable per-DB metrics for queries");
    c.Bool("disable-user-metrics", d.disableUserMetrics, "Disable per-user metrics for queries");
    c.Bool("disable-caller-metrics", d.disableCallerMetrics, "Disable per-host metrics for queries");
    // The declared default is 0. entry.h lists a missing host-id as fatal with exit 1, and
    // LockName uses the id to make the lock file name.
    c.Uint("host-id", d.hostId, "Perform work related to this host ID");
    c.Bool("digest-metrics", d.digestMetrics,
           "Digest numbers in database/schema/keyspace/table/collection/column/index names");
    c.Int("max-sample-slots", d.maxSampleSlots, "Max number of families to simultaneously keep sample data for");
    c.Bool("dry-run", d.dryRun, "If enabled, writes to the API are muted");
    c.Float("max-avg-digest-rate", d.maxAvgDigestRate, "Maximum number of digests to send on average");
    c.Bool("enable-cardinality-metrics", d.enableCardinalityMetrics, "DEPRECATED");
    c.Int("max-cardinality-slots", d.maxCardinalitySlots, "DEPRECATED");
    c.Int("sample-interval", d.sampleInterval, "Number of seconds between mandatory sampling (per family)");
    c.Float("sample-min-family-time", d.sampleMinFamilyTime,
            "Minimum total family time in seconds to consider for sampling");
    c.Int("sample-rate-limit", d.sampleRateLimit, "Minimum seconds between samples");
    c.Int("max-sample-length", d.maxSampleLength, "Max length [truncation] for queries to be sampled");
    c.Int("max-important-sample-length", d.maxImportantSampleLength,
          "Max length [truncation] for important queries to be sampled");
    // An empty value is the default, and the help text says it disables query logging.
    c.String("query-log", d.queryLog,
             "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

AgentOptions ReadAgentOptions(const Config& c) {
    AgentOptions o;
    // Each short getter matches one declaring call. Bool reads as bool, Int as int64 and Uint as
    // uint64. Float reads as double, Dur as config::Duration, Choose as the chosen word through
    // StringChoose::String, and Slice as the item list through StringSlice::Items.
    auto b = [&](const char* n) { return c.Get<bool>(n); };
    auto i = [&](const char* n) { return c.Get<std::int64_t>(n); };
    auto u = [&](const char* n) { return c.Get<std::uint64_t>(n); };
    auto f = [&](const char* n) { return c.Get<double>(n); };
    auto dur = [&](const char* n) { return c.Get<config::Duration>(n); };
    auto s = [&](const char* n) { return c.Get<std::string>(n); };
    // Choice options are stored as the chosen word, e.g. "on-truncate". The header says the digest
    // code maps these words to flag bits.
    auto ch = [&](const char* n) { return c.Get<StringChoose>(n).String(); };
    auto sl = [&](const char* n) { return c.Get<config::StringSlice>(n).Items(); };

    o.compressionSupport = b("compression-support");
    o.maxPrepStmts = u("max-prep-stmts");
    o.stmtRebuildProb = f("stmt-rebuild-prob");
    o.maxExecutePayload = u("max-execute-payload");
    o.digestBlacklistPattern = s("digest-blacklist-pattern");
    // Assigned from the registry's Duration into the nanoseconds field. The header says durations
    // in the record are nanoseconds.
    o.rtimeWarn = dur("rtime-warn");
    o.ansiQuotes = ch("ansi-quotes");
    o.truncateMultiStatements = ch("truncate-multi-statements");
    o.stripSelectColumns = ch("strip-select-columns");
    o.stripUpdateColumns = ch("strip-update-columns");
    o.stripInsertColumns = ch("strip-insert-columns");
    o.stripColumnsRegexp = s("strip-columns-regexp");
    o.stripColumnsRegexpInsert = s("strip-columns-regexp-insert");
    o.stripColumnsRegexpSelect = s("strip-columns-regexp-select");
    o.stripColumnsRegexpUpdate = s("strip-columns-regexp-update");
    o.sendSqlBytes = b("send-sql-bytes");
    o.digestTags = ch("digest-tags");
    o.collapseSelectTables = ch("collapse-select-tables");
    o.collapseTablesRegexpSelect = s("collapse-tables-regexp-select");
    o.collapseWhereConditions = ch("collapse-where-conditions");
    o.collapseWhereCondRegexp = s("collapse-where-cond-regexp");
    o.digestFlagTriggers = sl("digest-flag-triggers");
    o.triggerFlags = ch("trigger-flags");

    // The agent options are read here, in the order they were declared.
    o.tagWithConnIdLevel = u("tag-with-conn-id-level");
    o.robustRate = f("robust-rate");
    o.robustTimeout = dur("robust-timeout");
    o.aggrUri = sl("aggr-uri");
    o.proxyUri = s("proxy-uri");
    o.apiUri = s("api-uri");
    o.overrideOsCerts = b("override-os-certs");
    o.skipCerts = b("skip-certs");
    o.aggrBinProto = b("aggr-bin-proto");
    o.sampleBatchSize = i("sample-batch-size");
    o.apiToken = s("api-token");
    o.queryObfuscation = i("query-obfuscation");
    o.dumpFile = s("dump-file");
    o.captureDevice = s("capture-device");
    o.captureMode = s("capture-mode");
    o.captureBuflen = i("capture-buflen");
    o.captureSnaplen = i("capture-snaplen");
    o.captureTimeout = i("capture-timeout");
    o.supportIpv6 = ch("support-ipv6");
    o.vlanLevel = i("vlan-level");
    o.vlanId = i("vlan-id");
    o.bindingAddInterfaces = s("binding-add-interfaces");
    o.maxConn = i("max-conn");
    o.binding = s("binding");
    o.captureSubsampling = u("capture-subsampling");
    o.subsampleScaling = b("subsample-scaling");
    o.logDir = s("log-dir");
    o.logType = s("log-type");
    o.logMaxSize = i("log-max-size");
    o.logMaxBackups = i("log-max-backups");
    o.profiling = s("profiling");
    o.fetchConfig = b("fetch-config");
    o.queryLogBufferSize = i("query-log-buffer-size");
    // The result of Lookup is dereferenced directly, so this read depends on DeclareAgentOptions
    // having declared tag-delimiters on the same registry. The value returned is the padded
    // two-character text kept by the custom value's closure.
    o.tagDelimiters = c.Lookup("tag-delimiters")->value->String();
    o.lockDir = s("lock-dir");
    o.pidDir = s("pid-dir");
    o.streamLengthLimit = i("stream-length-limit");
    o.disableSampling = b("disable-sampling");
    o.dynSampleText = b("dyn-sample-text");
    o.queryCommentPattern = s("query-comment-pattern");
    // -1 means no limit, as the help text says. entry.h lists length clamps among the validation
    // steps, and those may change this value in the record afterwards.
    o.maxDigestLength = i("max-digest-length");
    o.mysqlMetricsUri = s("mysql-metrics-uri");
    o.runDir = s("run-dir");
    o.maxQuerySlots = i("max-query-slots");
    o.digestPfxCollapse = sl("digest-pfx-collapse");
    o.digestStopwords = sl("digest-stopwords");
    o.queryWhitelistPattern = s("query-whitelist-pattern");
    o.queryBlacklistPattern = s("query-blacklist-pattern");
    o.queryAuditPattern = s("query-audit-pattern");
    o.tagBlacklist = sl("tag-blacklist");
    o.enableAuditFirstFilter = b("enable-audit-first-filter");
    o.numProcs = i("num-procs");
    o.digestQueueSize = i("digest-queue-size");
    o.blockFanout = b("block-fanout");
    o.debugQueries = s("debug-queries");
    o.autolimitDigestRate = b("autolimit-digest-rate");

    // The per-digest metrics and sampling group is read last, in the same order it was declared.
    o.buildVersion = b("build-version");
    o.license = b("license");
    o.helpSecret = b("help-secret");
    o.logLevel = i("log-level");
    o.disableTagging = b("disable-tagging");
    o.disableDbMetrics = b("disable-db-metrics");
    o.disableUserMetrics = b("disable-user-metrics");
    o.disableCallerMetrics = b("disable-caller-metrics");
    // Read as uint64 to match the Uint declaration. 0 here means the user never set a host id,
    // since that is the declared default.
    o.hostId = u("host-id");
    o.digestMetrics = b("digest-metrics");
    o.maxSampleSlots = i("max-sample-slots");
    o.dryRun = b("dry-run");
    o.maxAvgDigestRate = f("max-avg-digest-rate");
    o.enableCardinalityMetrics = b("enable-cardinality-metrics");
    o.maxCardinalitySlots = i("max-cardinality-slots");
    o.sampleInterval = i("sample-interval");
    o.sampleMinFamilyTime = f("sample-min-family-time");
    o.sampleRateLimit = i("sample-rate-limit");
    o.maxSampleLength = i("max-sample-length");
    o.maxImportantSampleLength = i("max-important-sample-length");
    o.queryLog = s("query-log");
    // The record is returned by value. ValidateAndApply then takes it by reference and may adjust
    // it, for example by clamping lengths or normalising the binding.
    return o;
}

}  // namespace ks::app
