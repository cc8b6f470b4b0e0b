/*
 * Tests config::Config, an option registry filled from the command line, the environment, JSON
 * files, a parameter store and an API setter. Each option remembers which source set it, and
 * higher-precedence sources win. The Registry fixture builds a Config with its own temp directory,
 * environment and output stream, calls Init, and then declares options of every kind. Tests call
 * Parse, then read results back through Lookup, Source and Get, or render usage text and JSON.
 * Errors come back as ks::Error values, while misuse by the caller throws ks::ProgrammingFault.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;
using ks::config::Config;
using ks::config::StringChoose;
using ks::config::StringSlice;

namespace {

// A registry with a handful of options of every kind, isolated from the process's
// environment, standard output and exit.
struct Registry {
    // The registry under test; each test reads it after parse.
    Config c;
    // Receives usage, help and version output instead of standard output.
    std::ostringstream out;
    // Per-registry scratch directory for config files, removed in the destructor.
    fs::path dir;

    explicit Registry(std::vector<std::string> env = {}) {
        // The process id and a running counter keep directories distinct when several registries
        // exist at once or across test processes.
        dir = fs::temp_directory_path() /
              ("ks_config_test_" + std::to_string(getpid()) + "_" + std::to_string(counter()++));
        fs::create_directories(dir);
        c.Name = "ks-mysql-query";
        c.Version = "1.7.914";
        c.Synopsis = "Kestrune's MySQL query capture agent.\n";
        // The default config path points at a file that never exists; ConfigFiles.Rules shows a
        // missing file in this default list is skipped without error.
        c.ConfigFile = (dir / "missing.conf").string();
        c.EnvPrefix = "KS";
        // The injected list replaces the process environment, so tests do not depend on the shell.
        c.SetEnviron(std::move(env));
        c.SetOutput(&out);
        // Init comes before the declarations; the golden usage text shows the built-in options it
        // adds (config-file, help, h, help-json, parameter-store-prefix, version).
        c.Init();
        c.Int("max-conn", 8000, "Track at most this many connections");
        c.Int("capture-buflen", 8388608, "Buffer size, in bytes, for the packet sniffer");
        c.Int("log-level", 4, "Logging level");
        c.Uint("host-id", 0, "Perform work related to this host ID");
        c.Bool("dry-run", false, "If enabled, writes to the API are muted");
        c.Float("robust-rate", 1, "Maximum permitted panics per second");
        c.Dur("rtime-warn", std::chrono::hours(1), "If response time is higher than rtime-warn, log extra debug");
        c.String("binding", "", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
        c.String("api-token", "", "The token to use for API communications");
        // A sensitive option's current value is shown as <sensitive> in usage and CurrentConfig.
        c.MarkSensitive({"api-token"});
        // "auto-false" is the default and the list holds the other allowed values; anything else
        // fails with "value not allowed".
        c.Choose("ansi-quotes", StringChoose("auto-false", {"false", "auto-true", "true"}),
                 "Use sql_mode = ANSI_QUOTES");
        c.Slice("aggr-uri", {"/run/agg.sock", "127.0.0.1:8034"}, "The URI of the Kestrune ks-aggregator agent");
        c.Bool("help-secret", false, "Print all configuration options");
        // Hidden options are left out of public usage and public JSON but kept in the full
        // listings.
        c.Hide({"help-secret", "robust-rate"});
    }
    ~Registry() { fs::remove_all(dir); }

    std::string file(const std::string& name, const std::string& content) {
        auto p = dir / name;
        std::ofstream(p) << content;
        return p.string();
    }
    // Passing the list here makes Parse use it instead of a command line given through
    // SetCommandLine.
    ks::Error parse(std::vector<std::string> args) { return c.Parse({std::move(args)}); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

}  // namespace

TEST(ConfigPrecedence, CommandLineOverEnvironmentOverFilesOverApi) {
    // Unprefixed variables (OTHER_HOST_ID) and unknown prefixed ones (KS_NO_SUCH) are ignored
    // without error.
    Registry r({"KS_MAX_CONN=200", "KS_LOG_LEVEL=6", "KS_BINDING=env:3306", "KS_NO_SUCH=1", "OTHER_HOST_ID=5",
                "KS_CAPTURE_BUFLEN=notanumber"});
    r.c.ConfigFile = r.file("a.conf", R"({"max-conn": "300", "binding": "file:3306", "host-id": "7",
                                          "robust-rate": 2.5, "unknown-key": 1})");
    ASSERT_FALSE(r.parse({"--max-conn", "100"}));
    // The API values arrive after Parse yet win only where nothing else set the option: dry-run
    // takes "true", but host-id keeps the file's 7 and max-conn keeps the argument's 100.
    ASSERT_FALSE(r.c.SetMultipleWithSource("api", {{"host-id", "9"}, {"dry-run", "true"}, {"max-conn", "1"}}));

    struct Case {
        const char* name;
        std::string value;
        const char* source;
    };
    for (const Case& k :
         {Case{"max-conn", "100", "args"}, Case{"log-level", "6", "environ"}, Case{"binding", "env:3306", "environ"},
          Case{"host-id", "7", "cfgfile"}, Case{"robust-rate", "2.5", "cfgfile"}, Case{"dry-run", "true", "api"},
          // a bad environment value is ignored; the default stays
          Case{"capture-buflen", "8388608", ""}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(r.c.Lookup(k.name)->value->String(), k.value);
        EXPECT_EQ(r.c.Source(k.name), k.source);
    }
    EXPECT_EQ(r.c.Get<std::int64_t>("max-conn"), 100);
    EXPECT_EQ(r.c.Get<std::uint64_t>("host-id"), 7u);
}

TEST(ConfigPrecedence, ProcessCommandLineIsLabelledCmdline) {
    Registry r({"KS_LOG_LEVEL=2"});
    // A command line given through SetCommandLine is labelled "cmdline", while arguments passed to
    // Parse are labelled "args"; both beat the environment.
    r.c.SetCommandLine({"-log-level=5"});
    ASSERT_FALSE(r.c.Parse());
    EXPECT_EQ(r.c.Get<std::int64_t>("log-level"), 5);
    EXPECT_EQ(r.c.Source("log-level"), "cmdline");
}

TEST(ConfigCommandLine, Syntax) {
    struct Case {
        std::vector<std::string> args;
        const char* option;
        const char* want;  // value text after parsing
        const char* err;   // expected error text, or null
    };
    // Number texts take 0x, leading-0 octal and 0b prefixes, and an underscore only right after a
    // prefix, so 0x_1F is 31 but 1_000 fails. Durations print in the h/m/s form, so 1.5h prints as
    // 1h30m0s.
    const Case cases[] = {
        {{"-max-conn=5"}, "max-conn", "5", nullptr},
        {{"--max-conn=5"}, "max-conn", "5", nullptr},
        {{"--max-conn", "5"}, "max-conn", "5", nullptr},
        {{"-max-conn", "-5"}, "max-conn", "-5", nullptr},
        {{"-dry-run"}, "dry-run", "true", nullptr},
        {{"--dry-run=false"}, "dry-run", "false", nullptr},
        {{"--dry-run=T"}, "dry-run", "true", nullptr},
        // a boolean never takes the next argument: "false" ends the options
        {{"-dry-run", "false", "-max-conn=5"}, "max-conn", "8000", nullptr},
        {{"-max-conn=5", "rest", "-max-conn=6"}, "max-conn", "5", nullptr},
        {{"--", "-max-conn=6"}, "max-conn", "8000", nullptr},
        {{"-", "-max-conn=6"}, "max-conn", "8000", nullptr},
        {{"-max-conn=0x10"}, "max-conn", "16", nullptr},
        {{"-max-conn=010"}, "max-conn", "8", nullptr},
        {{"-max-conn=0b101"}, "max-conn", "5", nullptr},
        {{"-max-conn=0x_1F"}, "max-conn", "31", nullptr},
        {{"-host-id=18446744073709551615"}, "host-id", "18446744073709551615", nullptr},
        {{"-rtime-warn=300ms"}, "rtime-warn", "300ms", nullptr},
        {{"-rtime-warn=1h5m"}, "rtime-warn", "1h5m0s", nullptr},
        {{"-rtime-warn=1.5h"}, "rtime-warn", "1h30m0s", nullptr},
        {{"-robust-rate=1e3"}, "robust-rate", "1000", nullptr},
        {{"-robust-rate=2000000"}, "robust-rate", "2e+06", nullptr},
        {{"-binding="}, "binding", "", nullptr},
        {{"-no-such"}, "max-conn", "8000", "flag provided but not defined: -no-such"},
        {{"-max-conn"}, "max-conn", "8000", "flag needs an argument: -max-conn"},
        {{"-max-conn=abc"}, "max-conn", "8000", "invalid value \"abc\" for flag -max-conn: parse error"},
        {{"-max-conn=1_000"}, "max-conn", "8000", "invalid value \"1_000\" for flag -max-conn: parse error"},
        {{"-max-conn=9223372036854775808"},
         "max-conn",
         "8000",
         "invalid value \"9223372036854775808\" for flag -max-conn: value out of range"},
        {{"-host-id=-1"}, "host-id", "0", "invalid value \"-1\" for flag -host-id: parse error"},
        {{"-dry-run=yes"}, "dry-run", "false", "invalid boolean value \"yes\" for -dry-run: parse error"},
        {{"-rtime-warn=10"}, "rtime-warn", "1h0m0s", "invalid value \"10\" for flag -rtime-warn: parse error"},
        {{"-robust-rate= 1"}, "robust-rate", "1", "invalid value \" 1\" for flag -robust-rate: parse error"},
        {{"---max-conn=5"}, "max-conn", "8000", "bad flag syntax: ---max-conn=5"},
        {{"-ansi-quotes=sometimes"},
         "ansi-quotes",
         "auto-false",
         "invalid value \"sometimes\" for flag -ansi-quotes: value not allowed"},
        {{"-aggr-uri=,,"}, "aggr-uri", "", "invalid value \",,\" for flag -aggr-uri: empty list"},
        {{"-aggr-uri=a,,b"}, "aggr-uri", "a,b", nullptr},
        {{"-aggr-uri=x"}, "aggr-uri", "x", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.front());
        Registry r;
        auto err = r.parse(k.args);
        if (k.err) {
            EXPECT_EQ(err.text(), k.err);
        } else {
            EXPECT_FALSE(err) << err.text();
        }
        // After a failed parse the option keeps its default, e.g. host-id=-1 leaves 0.
        EXPECT_EQ(r.c.Lookup(k.option)->value->String(), k.want);
    }
}

TEST(ConfigCommandLine, HelpAndHShareOneValue) {
    Registry r;
    EXPECT_FALSE(r.parse({"-max-conn=3"}));
    // After a plain parse ExitRequested reports no exit; after -h it holds the exit status 0 and
    // the usage text has gone to the output stream.
    EXPECT_FALSE(r.c.ExitRequested()) << "a plain parse asks for no exit";
    EXPECT_FALSE(r.parse({"-h"}));
    EXPECT_EQ(r.c.ExitRequested(), 0);
    EXPECT_NE(r.out.str().find("  -max-conn="), std::string::npos);
    // Reading "help" after parsing "-h" shows that the two names share one value.
    EXPECT_EQ(r.c.Get<bool>("help"), true);
}

TEST(ConfigFiles, Rules) {
    struct Case {
        const char* name;
        std::vector<std::string> contents;  // one file each, in list order
        const char* option;
        const char* want;
        const char* errPart;  // substring of the expected error, or null
    };
    const Case cases[] = {
        {"number", {R"({"max-conn": 8000})"}, "max-conn", "8000", nullptr},
        {"million is exponent form",
         {R"({"capture-buflen": 8388608})"},
         "capture-buflen",
         "8388608",
         "invalid value \"8.388608e+06\" for option capture-buflen: parse error"},
        {"string form", {R"({"capture-buflen": "8388608"})"}, "capture-buflen", "8388608", nullptr},
        {"float option takes number", {R"({"robust-rate": 0.25})"}, "robust-rate", "0.25", nullptr},
        {"boolean", {R"({"dry-run": true})"}, "dry-run", "true", nullptr},
        {"first file wins", {R"({"binding": "first"})", R"({"binding": "second"})"}, "binding", "first", nullptr},
        {"list as JSON array", {R"({"aggr-uri": ["a", "b"]})"}, "aggr-uri", "a,b", nullptr},
        {"malformed", {R"({"binding": )"}, "binding", "", "syntax error"},
        {"not an object", {R"(["binding"])"}, "binding", "", "not a JSON object"},
        {"object value", {R"({"binding": {"a": 1}})"}, "binding", "", "option binding: unsupported value"},
        {"rejected choice", {R"({"ansi-quotes": "sometimes"})"}, "ansi-quotes", "auto-false", "value not allowed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Registry r;
        // The list starts with a file that does not exist; in the default list it is skipped, so
        // each case's own files decide the outcome.
        std::string list = (r.dir / "absent-default.conf").string();
        for (std::size_t i = 0; i < k.contents.size(); ++i) {
            list += "," + r.file("f" + std::to_string(i) + ".conf", k.contents[i]);
        }
        r.c.ConfigFile = list;
        auto err = r.parse({});
        if (k.errPart) {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(k.errPart), std::string::npos) << err.text();
        } else {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(r.c.Source(k.option), "cfgfile");
        }
        EXPECT_EQ(r.c.Lookup(k.option)->value->String(), k.want);
    }
}

TEST(ConfigFiles, ExplicitMissingFileFails) {
    for (const char* how : {"cmdline", "environ"}) {
        SCOPED_TRACE(how);
        std::vector<std::string> env;
        std::vector<std::string> args;
        Registry probe;
        // The probe registry only supplies a path inside a directory that has no such file.
        const std::string missing = (probe.dir / "nope.conf").string();
        if (std::string(how) == "cmdline") {
            // A config file named explicitly, on the command line or through KS_CONFIG_FILE, must
            // exist, unlike the default list.
            args = {"--config-file=" + missing};
        } else {
            env = {"KS_CONFIG_FILE=" + missing};
        }
        Registry r(env);
        auto err = r.parse(args);
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("nope.conf"), std::string::npos) << err.text();
    }
}

// A configuration file is small; an endless or huge one is refused after the limit
// instead of being read until memory runs out. A file at the limit is read.
TEST(ConfigFiles, SizeIsCapped) {
    Registry r;
    std::string atLimit = R"({"max-conn": 12})";
    // Padding with spaces keeps the JSON valid at exactly kMaxConfigFileBytes; the error text
    // shows that limit is 1048576.
    atLimit.resize(ks::config::kMaxConfigFileBytes, ' ');
    const struct {
        std::string name, path;
        bool ok;
    } cases[] = {
        {"endless device", "/dev/zero", false},
        {"one byte over", r.file("big.conf", atLimit + " "), false},
        {"at the limit", r.file("limit.conf", atLimit), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry q;
        const ks::Error err = q.parse({"--config-file=" + c.path});
        if (c.ok) {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(q.c.Get<std::int64_t>("max-conn"), 12);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), "config file " + c.path + ": larger than 1048576 bytes");
        }
    }
}

TEST(ConfigFiles, CommandLineAndEnvironmentWinOverFile) {
    Registry r({"KS_LOG_LEVEL=6"});
    r.c.ConfigFile = r.file("a.conf", R"({"max-conn": "1", "log-level": "2", "host-id": "3"})");
    ASSERT_FALSE(r.parse({"-max-conn=5"}));
    EXPECT_EQ(r.c.Get<std::int64_t>("max-conn"), 5);
    EXPECT_EQ(r.c.Get<std::int64_t>("log-level"), 6);
    EXPECT_EQ(r.c.Get<std::uint64_t>("host-id"), 3u);
}

// --version prints and asks for exit before the bad environment value or the broken file is read,
// so the parse reports no error.
TEST(ConfigVersion, PrintsAndExitsBeforeEnvironmentAndFiles) {
    Registry r({"KS_MAX_CONN=bad"});
    r.c.ConfigFile = r.file("broken.conf", "{not json");
    EXPECT_FALSE(r.parse({"--version"}));
    EXPECT_EQ(r.c.ExitRequested(), 0);
    EXPECT_EQ(r.out.str(), "ks-mysql-query version 1.7.914\n");
}

TEST(ConfigEnvironment, Normalize) {
    Registry r;
    // Only entries with the exact prefix and an underscore are kept; the rest is lowercased with
    // underscores turned into dashes, and the value is split at the first '=' (x=y stays whole).
    // Entries without '=', with a longer prefix (KSX_) or in lower case are dropped.
    auto m = r.c.Normalize({"KS_API_TOKEN=x=y", "KS_LOG_LEVEL=6", "KS_NOVALUE", "KSX_A=1", "ks_lower=1", "PATH=/bin"});
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"api-token", "x=y"}, {"log-level", "6"}}));
    r.c.EnvPrefix = "K=S";
    // The prefix is checked when Parse runs, not when it is assigned.
    EXPECT_EQ(r.parse({}).text(), "invalid character in environment prefix: '='");
}

TEST(ConfigUsage, GoldenText) {
    Config c;
    std::ostringstream out;
    c.SetOutput(&out);
    c.Name = "agent";
    c.Version = "1.0";
    c.Synopsis = "a test agent.";
    c.Init();
    c.Int("max-conn", 8000, "Track at most this many connections");
    c.String("api-token", "", "The token to use for API communications");
    c.MarkSensitive({"api-token"});
    c.String("query-comment-pattern", "a\"b", "Comment pattern");
    c.Bool("secret-opt", false, "Hidden one");
    c.Hide({"secret-opt"});
    ASSERT_FALSE(c.Parse({{"-api-token=hunter2", "-max-conn=12"}}));
    // Names are sorted and values quoted with escapes. A name too long for the column pushes its
    // description onto the next line, and the current-value table masks sensitive options.
    const std::string want =
        "agent is a test agent.\n\n"
        "  -api-token=\"\"                The token to use for API communications\n"
        "  -config-file=\"\"              Read configuration from this array of files\n"
        "  -help=\"false\"                Show this usage message\n"
        "  -help-json=\"false\"           Show this usage message as JSON\n"
        "  -max-conn=\"8000\"             Track at most this many connections\n"
        "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
        "  -query-comment-pattern=\"a\\\"b\"\n"
        "                               Comment pattern\n"
        "  -version=\"false\"             Show version and exit\n"
        "\n  Flag                         Current value\n"
        "--------------------------------------------\n"
        "  -api-token                   <sensitive>\n"
        "  -config-file                 \"\"\n"
        "  -help                        \"false\"\n"
        "  -help-json                   \"false\"\n"
        "  -max-conn                    \"12\"\n"
        "  -parameter-store-prefix      \"\"\n"
        "  -query-comment-pattern       \"a\\\"b\"\n"
        "  -version                     \"false\"\n";
    EXPECT_EQ(c.UsageText(false), want);
    const std::string all = c.UsageText(true);
    // The full listing also shows "h" and the hidden option, yet the sensitive value never appears
    // in it.
    EXPECT_NE(all.find("  -h=\"false\""), std::string::npos);
    EXPECT_NE(all.find("  -secret-opt=\"false\""), std::string::npos);
    EXPECT_EQ(all.find("hunter2"), std::string::npos);

    auto cur = c.CurrentConfig();
    EXPECT_EQ(cur.at("api-token").Value, "<sensitive>");
    EXPECT_TRUE(cur.at("api-token").Sensitive);
    EXPECT_EQ(cur.at("api-token").Source, "args");
    EXPECT_EQ(cur.at("max-conn").Value, "12");
    // CurrentConfig covers hidden options too; an option no source set has an empty Source.
    EXPECT_EQ(cur.at("secret-opt").Source, "");
    EXPECT_TRUE(cur.contains("h"));
}

TEST(ConfigUsage, Json) {
    Registry r;
    auto pub = nlohmann::json::parse(r.c.UsageJSONText(false, false));
    EXPECT_EQ(pub["name"], "ks-mysql-query");
    EXPECT_EQ(pub["version"], "1.7.914");
    EXPECT_EQ(pub["synopsis"], "Kestrune's MySQL query capture agent.\n");
    std::vector<std::string> names;
    for (const auto& o : pub["options"]) {
        names.push_back(o["name"]);
        // Public JSON has no scope field and leaves out hidden options and "h"; MarshalJSON lists
        // everything, with scope and with defaults as text.
        EXPECT_FALSE(o.contains("scope"));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "robust-rate"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "h"), 0);

    auto all = nlohmann::json::parse(r.c.MarshalJSON());
    bool sawHidden = false;
    for (const auto& o : all["options"]) {
        if (o["name"] == "robust-rate") {
            sawHidden = true;
            EXPECT_EQ(o["scope"], "hidden");
            EXPECT_EQ(o["default"], "1");
        }
        if (o["name"] == "aggr-uri") {
            EXPECT_EQ(o["default"], "/run/agg.sock,127.0.0.1:8034");
        }
        if (o["name"] == "max-conn") {
            EXPECT_EQ(o["scope"], "public");
        }
    }
    EXPECT_TRUE(sawHidden);
    // The second flag selects indented output with two spaces.
    EXPECT_EQ(r.c.UsageJSONText(false, true).find("{\n  \"name\""), 0u);

    EXPECT_FALSE(r.parse({"--help-json"}));
    EXPECT_EQ(r.c.ExitRequested(), 0);
    nlohmann::json printed;
    EXPECT_NO_THROW(printed = nlohmann::json::parse(r.out.str()));
    // --help-json prints the same document as the public JSON.
    EXPECT_EQ(printed, pub);
}

TEST(ConfigKinds, ChooseAndSlice) {
    // Each choice maps to an int that Int() returns after Set.
    StringChoose q(std::map<std::string, int>{{"false", 0}, {"always", 0x20}, {"on-truncate", 0x40}}, "false");
    EXPECT_FALSE(q.Set("on-truncate"));
    EXPECT_EQ(q.Int(), 0x40);
    EXPECT_TRUE(q.Is("on-truncate"));
    // A rejected Set keeps the previous choice.
    EXPECT_EQ(q.Set("sometimes").text(), "value not allowed");
    EXPECT_EQ(q.String(), "on-truncate");
    // A default outside the allowed set is a programming error, not a parse error.
    EXPECT_THROW(StringChoose(std::map<std::string, int>{{"a", 1}}, "b"), ks::ProgrammingFault);

    StringSlice s({"x"});
    EXPECT_EQ(s.Set(",,").text(), "empty list");
    // A rejected all-empty list still clears the items, so the initial {"x"} is gone.
    EXPECT_TRUE(s.Items().empty());
    EXPECT_FALSE(s.Set(",a,,b,"));
    EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.String(), "a,b");
}

TEST(ConfigKinds, RedeclarationIsAProgrammingFault) {
    Registry r;
    // Declaring a name twice, or reading an option as the wrong type, throws instead of returning
    // an error.
    EXPECT_THROW(r.c.Int("max-conn", 1, "again"), ks::ProgrammingFault);
    EXPECT_THROW((void)r.c.Get<bool>("max-conn"), ks::ProgrammingFault);
}

namespace {
// A fake store that records each path asked for; "/fail/" returns an error, and any other path
// returns its configured pairs or an empty list.
struct MapStore : ks::config::ParameterStore {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> byPath;
    std::vector<std::string> asked;
    ks::Result<std::vector<std::pair<std::string, std::string>>> GetParametersByPath(const std::string& path) override {
        asked.push_back(path);
        if (path == "/fail/") return ks::Error("AccessDenied");
        return byPath[path];
    }
};
}  // namespace

TEST(ConfigParameterStore, BelowFilesFirstPrefixWins) {
    Registry r;
    MapStore* store = nullptr;
    r.c.SetParameterStoreFactory([&]() -> ks::Result<std::unique_ptr<ks::config::ParameterStore>> {
        auto s = std::make_unique<MapStore>();
        s->byPath["/a/"] = {{"/a/binding", "ps-a"}, {"/a/max-conn", "bad"}, {"/a/host-id", "4"}};
        s->byPath["/b/"] = {{"/b/binding", "ps-b"}, {"/b/log-level", "5"}};
        store = s.get();
        return std::unique_ptr<ks::config::ParameterStore>(std::move(s));
    });
    r.c.ConfigFile = r.file("a.conf", R"({"host-id": "2"})");
    // Prefixes get a trailing slash ("/a" is asked as "/a/"), and each name is the parameter path
    // minus its prefix.
    ASSERT_FALSE(r.parse({"-parameter-store-prefix=/a,/b/"}));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->asked, (std::vector<std::string>{"/a/", "/b/"}));
    // Both prefixes supply binding and the first one listed wins; values from the store are
    // labelled "awsps".
    EXPECT_EQ(r.c.Get<std::string>("binding"), "ps-a");
    EXPECT_EQ(r.c.Source("binding"), "awsps");
    EXPECT_EQ(r.c.Get<std::int64_t>("log-level"), 5);
    EXPECT_EQ(r.c.Get<std::uint64_t>("host-id"), 2u);    // the file came first
    EXPECT_EQ(r.c.Get<std::int64_t>("max-conn"), 8000);  // bad values are ignored

    Registry failing;
    failing.c.SetParameterStoreFactory([]() -> ks::Result<std::unique_ptr<ks::config::ParameterStore>> {
        return std::unique_ptr<ks::config::ParameterStore>(std::make_unique<MapStore>());
    });
    // The store's own error text is passed through unchanged.
    EXPECT_EQ(failing.parse({"-parameter-store-prefix=/fail"}).text(), "AccessDenied");

    Registry noClient;
    // Without a factory set here, giving a prefix makes the parse fail with this text.
    EXPECT_EQ(noClient.parse({"-parameter-store-prefix=/a"}).text(), "Failed to create ssm client");
}
