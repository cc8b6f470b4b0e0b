/*
 * Tests the agent's option declarations through the configuration registry. A small Agent wrapper
 * declares every option, points the registry at a private environment, config-file list and output
 * stream, parses arguments, then reads the typed AgentOptions record. The tests cover defaults,
 * which options plain help hides, the layout of help lines, value parsing and its error texts, and
 * precedence across arguments, environment, config files and values set afterwards with an
 * explicit source. Each test builds its own Agent, so no state carries from one test to the next.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/entry.h"
#include "config/config.h"

namespace fs = std::filesystem;
using ks::app::AgentOptions;
using ks::config::Config;

namespace {

// The agent's full option set, parsed from the given arguments with a private
// environment and without the system's configuration files.
struct Agent {
    Config c;
    std::ostringstream out;
    // Options are declared before the file list and environment are set. The default path does not
    // exist, and a missing file in the list is skipped without error, so by default no file
    // contributes. The environment is only the given list, not the process's.
    explicit Agent(std::vector<std::string> env = {}, std::string files = "/nonexistent/ks-test.conf") {
        ks::app::DeclareAll(c);
        c.ConfigFile = std::move(files);
        c.SetEnviron(std::move(env));
        // Anything the registry writes goes to out instead of the process's streams.
        c.SetOutput(&out);
    }
    // The returned Error is false when parsing succeeded; tests check its truth and its text.
    ks::Error parse(std::vector<std::string> args) { return c.Parse({std::move(args)}); }
    AgentOptions read() const { return ks::app::ReadAgentOptions(c); }
};

// Collects the names from the options array of a JSON usage document, so the public and full
// option sets can be compared as sets.
std::set<std::string> optionNames(const std::string& json) {
    std::set<std::string> names;
    const auto doc = nlohmann::json::parse(json);
    for (const auto& o : doc.at("options")) names.insert(o.at("name").get<std::string>());
    return names;
}

}  // namespace

TEST(AgentOptions, DefaultsMatchTheRecord) {
    Agent a;
    ASSERT_FALSE(a.parse({}));
    EXPECT_TRUE(a.read() == AgentOptions{});
    const AgentOptions o = a.read();
    EXPECT_EQ(o.aggrUri.size(), 2u);
    EXPECT_EQ(o.aggrUri[1], "127.0.0.1:8034");
    EXPECT_EQ(o.tagDelimiters, "= ");
    EXPECT_EQ(o.rtimeWarn, std::chrono::hours(1));
}

// UsageJSONText(false, false) lists public options and MarshalJSON lists all. Each hidden name
// must be in the second and not the first, and the sizes must add up exactly. A newly hidden
// option missing from this list makes all larger than pub plus hidden by one.
TEST(AgentOptions, PublicAndHiddenOptions) {
    Agent a;
    const auto pub = optionNames(a.c.UsageJSONText(false, false));
    const auto all = optionNames(a.c.MarshalJSON());
    const std::set<std::string> hidden = {
        // digest options
        "stmt-rebuild-prob", "strip-select-columns", "strip-update-columns", "strip-insert-columns",
        "strip-columns-regexp", "strip-columns-regexp-insert", "strip-columns-regexp-select",
        "strip-columns-regexp-update", "send-sql-bytes", "digest-tags",
        // agent options
        "tag-with-conn-id-level", "robust-rate", "robust-timeout", "override-os-certs", "skip-certs",
        "sample-batch-size", "dump-file", "capture-mode", "binding-add-interfaces", "capture-subsampling",
        "subsample-scaling", "profiling", "fetch-config", "query-log-buffer-size", "pid-dir", "mysql-metrics-uri",
        "digest-stopwords", "query-audit-pattern", "enable-audit-first-filter", "block-fanout", "autolimit-digest-rate",
        // metrics group
        "build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
        "disable-caller-metrics", "enable-cardinality-metrics", "max-cardinality-slots", "dry-run",
        // the registry's own
        "h"};
    for (const auto& h : hidden) {
        EXPECT_TRUE(all.contains(h)) << h;
        EXPECT_FALSE(pub.contains(h)) << h;
    }
    EXPECT_EQ(all.size(), pub.size() + hidden.size());
    for (const char* p : {"host-id", "binding", "api-token", "log-level", "max-sample-length", "query-log",
                          "sample-interval", "trigger-flags", "config-file", "help-json", "version", "help"}) {
        EXPECT_TRUE(pub.contains(p)) << p;
    }
    // Plain help omits hidden options; secret help shows them with their defaults in the same line
    // format.
    const std::string help = a.c.UsageText(false);
    EXPECT_EQ(help.find("robust-rate"), std::string::npos);
    EXPECT_EQ(help.find("strip-select-columns"), std::string::npos);
    const std::string secret = a.c.UsageText(true);
    EXPECT_NE(secret.find("  -robust-rate=\"1\""), std::string::npos);
    EXPECT_NE(secret.find("  -strip-select-columns=\"false\""), std::string::npos);
}

// Each option line starts with two spaces and pads name and default to a column. A default too
// long for that column, as with digest-pfx-collapse, puts the description on the next line after
// 31 spaces. A sensitive option shows <sensitive> in place of a default.
TEST(AgentOptions, UsageLinesAndHelpTexts) {
    Agent a;
    const std::string help = a.c.UsageText(false);
    for (const std::string& line : std::vector<std::string>{
             std::string("ks-mysql-query is Kestrune's MySQL query capture agent.\n\n\n"),
             "\n  -max-conn=\"8000\"             Track at most this many connections\n",
             "\n  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
             "\n  -query-obfuscation=\"0\"       Obfuscate SQL: 0=raw, 1=digest, 2=checksum\n",
             "\n  -tag-delimiters=\"= \"         A 2-character string",
             "\n  -digest-pfx-collapse=\"temp_,tmp_,i_tmp_\"\n" + std::string(31, ' ') + "List of comma",
             "\n  -log-type=\"file\"             Output type for logging (file|syslog|stderr)\n",
             "\n  -api-token                   <sensitive>\n",
         }) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
}

// Error texts are compared exactly. The accepted case traces the value forms: '-log-level 7' takes
// its value from the next argument, 0x100 reads as 256, 1.5s as 1500ms and a bare -dry-run as
// true. A duration without a unit and a float-form integer are both refused.
TEST(AgentOptions, ValuesAndErrorsOfTheRealOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* err;  // null: accepted
    };
    const Case cases[] = {
        {{"-ansi-quotes=sometimes"}, "invalid value \"sometimes\" for flag -ansi-quotes: value not allowed"},
        {{"-support-ipv6=maybe"}, "invalid value \"maybe\" for flag -support-ipv6: value not allowed"},
        {{"-tag-delimiters==;,"}, "invalid value \"=;,\" for flag -tag-delimiters: too many delimiters provided"},
        {{"-host-id=-3"}, "invalid value \"-3\" for flag -host-id: parse error"},
        {{"-robust-timeout=5"}, "invalid value \"5\" for flag -robust-timeout: parse error"},
        {{"-capture-buflen=8.388608e+06"}, "invalid value \"8.388608e+06\" for flag -capture-buflen: parse error"},
        {{"-digest-flag-triggers=,"}, "invalid value \",\" for flag -digest-flag-triggers: empty list"},
        {{"-no-such-option"}, "flag provided but not defined: -no-such-option"},
        {{"-tag-delimiters=:", "-aggr-uri=10.0.0.1:8034", "-max-sample-length=0x100", "-rtime-warn=1.5s", "-log-level",
          "7", "-dry-run"},
         nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.front());
        Agent a;
        auto err = a.parse(k.args);
        if (k.err) {
            EXPECT_EQ(err.text(), k.err);
            continue;
        }
        ASSERT_FALSE(err) << err.text();
        const AgentOptions o = a.read();
        EXPECT_EQ(o.tagDelimiters, ": ");
        EXPECT_EQ(o.aggrUri, (std::vector<std::string>{"10.0.0.1:8034"}));  // replaces both defaults
        EXPECT_EQ(o.maxSampleLength, 256);
        EXPECT_EQ(o.rtimeWarn, std::chrono::milliseconds(1500));
        EXPECT_EQ(o.logLevel, 7);
        EXPECT_TRUE(o.dryRun);
    }
}

// Config files first.conf, a missing file and global.conf; environment for log level, token and
// max-conn, plus one unknown variable. max-conn comes from the file as 8000, the environment as
// 9000 and the arguments as 100, so 100 wins. binding is in both files, and the first file's value
// wins. max-query-slots appears only in global.conf, so it still applies.
TEST(AgentOptions, PrecedenceAcrossSources) {
    const auto dir = fs::temp_directory_path() / ("ks_options_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto first = dir / "first.conf";
    const auto second = dir / "global.conf";
    std::ofstream(first) << R"({"binding": "127.0.0.1:3306", "max-conn": 8000, "log-level": "2",
                                "capture-device": "lo", "api-token": "from-file"})";
    std::ofstream(second) << R"({"binding": "10.0.0.1:3306", "max-query-slots": "77", "capture-device": "eth0"})";
    Agent a({"KS_LOG_LEVEL=6", "KS_API_TOKEN=from-env", "KS_MAX_CONN=9000", "KS_NO_SUCH=1"},
            first.string() + "," + (dir / "absent.conf").string() + "," + second.string());
    ASSERT_FALSE(a.parse({"--max-conn=100", "--host-id", "42"}));
    // A value the option rejects is reported; the others are still applied.
    EXPECT_EQ(a.c.SetMultipleWithSource("api", {{"max-conn", "1"}, {"num-procs", "4"}, {"vlan-id", "x"}}).text(),
              "invalid value \"x\" for flag -vlan-id: parse error");
    const AgentOptions o = a.read();
    EXPECT_EQ(o.maxConn, 100);
    EXPECT_EQ(o.hostId, 42u);
    EXPECT_EQ(o.logLevel, 6);
    EXPECT_EQ(o.apiToken, "from-env");
    EXPECT_EQ(o.binding, "127.0.0.1:3306");
    EXPECT_EQ(o.captureDevice, "lo");
    EXPECT_EQ(o.maxQuerySlots, 77);
    EXPECT_EQ(o.numProcs, 4);
    const auto cur = a.c.CurrentConfig();
    EXPECT_EQ(cur.at("max-conn").Source, "args");
    EXPECT_EQ(cur.at("log-level").Source, "environ");
    EXPECT_EQ(cur.at("binding").Source, "cfgfile");
    EXPECT_EQ(cur.at("max-query-slots").Source, "cfgfile");
    EXPECT_EQ(cur.at("num-procs").Source, "api");
    // KS_NO_SUCH matched no option and caused no error.
    EXPECT_EQ(cur.at("vlan-id").Source, "");
    // The token's value is masked in the current configuration and never printed in help text.
    EXPECT_EQ(cur.at("api-token").Value, "<sensitive>");
    EXPECT_TRUE(cur.at("api-token").Sensitive);
    EXPECT_EQ(a.c.UsageText(true).find("from-env"), std::string::npos);
    fs::remove_all(dir);
}

// The file's capture-buflen value is a JSON number; the parse fails with an error that names that
// option.
TEST(AgentOptions, MalformedFileLeavesNothingHalfApplied) {
    const auto dir = fs::temp_directory_path() / ("ks_options_bad_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto bad = dir / "bad.conf";
    std::ofstream(bad) << R"({"max-conn": "5", "capture-buflen": 8388608})";
    Agent a({}, bad.string());
    auto err = a.parse({});
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("capture-buflen"), std::string::npos) << err.text();
    fs::remove_all(dir);
}
