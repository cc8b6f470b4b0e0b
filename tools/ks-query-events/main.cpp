// ks-query-events: replays a capture file through the agent's capture, reassembly and
// decoder and prints one JSON object per query event, in emission order.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "digest/config.h"
#include "digest/switches.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "pipeline/config.h"
#include "pipeline/replay.h"
#include "platform/allocator.h"

namespace {

const char* kUsage = R"(Usage: ks-query-events [options] FILE

Replays a capture file through the agent's capture, reassembly and MySQL decoder and
prints one JSON object per query event.

Options:
  --binding=ADDR:PORT[,...]        server endpoints (required)
  --dump-file=FILE                 the capture file (or give it as the argument)
  --capture-mode=sync|async|auto   how connections are decoded (default sync)
  --support-ipv6=auto|true|false   (default auto)
  --stream-length-limit=N          most segments of one request or response (default
                                   400, 0 for no limit); longer ones are dropped and
                                   counted on standard error
  --count                          print only the number of events per action and verb
  --tag-with-conn-id-level=N       0 none, 1 connection id, 2 id with origin and times
  --log-level=N                    0..7 (default 2)
Decoder options:
  --ansi-quotes=false|auto-false|auto-true|true
  --compression-support=true|false
  --max-prep-stmts=N  --max-execute-payload=N
  --digest-blacklist-pattern=RE  --debug-queries=IDS  --query-comment-pattern=RE|*
  --disable-sampling=true|false  (text is kept unless sampling is disabled)
Digest options:
  --max-digest-length=N  --truncate-multi-statements=WORD  --strip-select-columns=WORD
  --strip-update-columns=WORD  --strip-insert-columns=WORD  --digest-tags=WORD
  --collapse-select-tables=WORD  --collapse-where-conditions=WORD  --strip-columns-regexp=RE
  --strip-columns-regexp-insert=RE  --strip-columns-regexp-select=RE
  --strip-columns-regexp-update=RE  --collapse-tables-regexp-select=RE
  --collapse-where-cond-regexp=RE  --digest-flag-triggers=W1,W2  --trigger-flags=WORD
  --digest-pfx-collapse=P1,P2  --digest-stopwords=W1,W2  --tag-blacklist=N1,N2
  --tag-delimiters=XY

Exit status: 0 when the whole file was replayed; 1 when the replay could not start
or ended early (a file that cannot be opened, a link type that is not decoded, a
file cut short or with a damaged record, a decoder fault): the events read before
are printed, and the reason goes to standard error; 2 for a command line it cannot
run.
)";

// Splits on commas and drops empty pieces, with no trimming: "a,,b," gives ["a","b"], "a, b" gives
// ["a"," b"], and "" gives an empty vector.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    // The `<=` lets the piece after the last comma be taken; `from` then becomes size()+1 and the
    // loop ends.
    while (from <= s.size()) {
        size_t c = s.find(',', from);
        if (c == std::string::npos) c = s.size();
        if (c > from) out.push_back(s.substr(from, c - from));
        from = c + 1;
    }
    return out;
}

// A command line the tool cannot run: what is wrong, the usage line, exit code 2.
[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "ks-query-events: %s\nusage: ks-query-events [options] FILE (-h for the options)\n",
                 msg.c_str());
    std::exit(2);
}

// Every option name left after parsing must be in this set or the run stops with exit 2. "h" is
// absent because main renames it to "help" before the check.
const std::set<std::string, std::less<>> kKnownOptions = {"ansi-quotes",
                                                          "binding",
                                                          "capture-mode",
                                                          "collapse-select-tables",
                                                          "collapse-tables-regexp-select",
                                                          "collapse-where-cond-regexp",
                                                          "collapse-where-conditions",
                                                          "compression-support",
                                                          "count",
                                                          "debug-queries",
                                                          "digest-blacklist-pattern",
                                                          "digest-flag-triggers",
                                                          "digest-pfx-collapse",
                                                          "digest-stopwords",
                                                          "digest-tags",
                                                          "disable-sampling",
                                                          "dump-file",
                                                          "help",
                                                          "log-level",
                                                          "max-digest-length",
                                                          "max-execute-payload",
                                                          "max-prep-stmts",
                                                          "query-comment-pattern",
                                                          "stream-length-limit",
                                                          "strip-columns-regexp",
                                                          "strip-columns-regexp-insert",
                                                          "strip-columns-regexp-select",
                                                          "strip-columns-regexp-update",
                                                          "strip-insert-columns",
                                                          "strip-select-columns",
                                                          "strip-update-columns",
                                                          "support-ipv6",
                                                          "tag-blacklist",
                                                          "tag-delimiters",
                                                          "tag-with-conn-id-level",
                                                          "trigger-flags",
                                                          "truncate-multi-statements"};

// A whole decimal number within [lo, hi], or the usage error.
int64_t number(const std::map<std::string, std::string>& opt, const std::string& name, int64_t def, int64_t lo,
               int64_t hi) {
    // An absent option returns `def` without a range check. Otherwise the whole string must be one
    // decimal number. A leading '-' is accepted; '+', spaces and trailing text are not. "12x"
    // stops early at end, and a value past int64 gives result_out_of_range; both die.
    auto it = opt.find(name);
    if (it == opt.end()) return def;
    const std::string& v = it->second;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
        die(fmt::format("invalid value \"{}\" for --{}: a whole number from {} to {}", v, name, lo, hi));
    }
    return n;
}

// Matching is case sensitive. An empty value, as in "--compression-support=", counts as true.
bool flag(const std::map<std::string, std::string>& opt, const std::string& name, bool def) {
    auto it = opt.find(name);
    if (it == opt.end()) return def;
    const std::string& v = it->second;
    if (v == "true" || v == "1" || v == "yes" || v.empty()) return true;
    if (v == "false" || v == "0" || v == "no") return false;
    die(fmt::format("invalid value \"{}\" for --{}: true or false", v, name));
}

}  // namespace

int main(int argc, char** argv) {
    ks::platform::TuneAllocatorForCapture();
    std::map<std::string, std::string> opt;
    std::vector<std::string> positional;
    // Only these names stand alone. Any other option written without '=' takes the next argument
    // as its value. "h" is listed so that a bare -h needs no value.
    static const std::vector<std::string> flags = {"count", "help", "h", "compression-support", "disable-sampling"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An argument is positional unless it starts with "--" or is a dash followed by more. A
        // lone "-" is therefore positional, and "-h" is an option.
        if (a.rfind("--", 0) != 0 && !(a.size() > 1 && a[0] == '-')) {
            positional.push_back(a);
            continue;
        }
        // Strips two dashes or one, so "--count" and "-count" name the same option.
        a = a.substr(a[1] == '-' ? 2 : 1);
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            // Only the first '=' splits, so "--digest-blacklist-pattern=a=b" keeps "a=b". A
            // repeated option overwrites the earlier one, so the last occurrence wins.
            opt[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            opt[a] = "true";
        } else if (i + 1 < argc) {
            // The next argument is taken verbatim even if it starts with '-': "--binding --count"
            // sets binding to "--count".
            opt[a] = argv[++i];
        } else {
            die("option --" + a + " needs a value");
        }
    }
    // Folding -h into "help" here keeps it from failing the known-option check below.
    if (opt.erase("h")) opt["help"] = "true";
    // Names are checked only after the whole command line is read. A misspelled option that
    // swallowed the next argument is still reported by its own name.
    for (const auto& [name, value] : opt) {
        if (!kKnownOptions.count(name)) die("unknown option --" + name);
    }
    if (positional.size() > 1) die("one capture file only, not also " + positional[1]);
    // Returns `def` only when the option is absent. A present but empty value stays "", so
    // "--tag-delimiters=" gives no delimiters rather than "= ".
    auto get = [&](const std::string& k, const std::string& def = "") {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    };
    // Help is honoured only after the unknown-option and extra-file checks, so "-h --bogus" still
    // exits 2.
    if (opt.count("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    ks::log::SetLevel(static_cast<int>(number(opt, "log-level", 2, 0, 7)));

    ks::ReplayOptions ro;
    ro.binding = get("binding");
    ro.file = get("dump-file");
    // --dump-file takes precedence; the positional file is used only when it is missing or empty.
    if (ro.file.empty() && !positional.empty()) ro.file = positional[0];
    if (ro.binding.empty()) die("binding flag required.");
    if (ro.file.empty()) die("a capture file is required (argument or --dump-file)");
    ro.captureMode = get("capture-mode", "sync");
    // The mode string is passed on as given; here it is only checked to be one ParseCaptureMode
    // accepts.
    if (!ks::ParseCaptureMode(ro.captureMode)) die("Unknown capture mode " + ro.captureMode);
    // ro.file is never empty here, so this fires whenever both --dump-file and a positional file
    // were given, even if they name the same path.
    if (!ro.file.empty() && !positional.empty() && opt.count("dump-file"))
        die("one capture file only, not also " + positional[0]);
    ro.supportIPv6 = get("support-ipv6", "auto");
    // The field's existing value is the default, so an absent option leaves ReplayOptions' own
    // setting untouched.
    ro.streamLengthLimit =
        static_cast<int>(number(opt, "stream-length-limit", ro.streamLengthLimit, -1000000000, 1000000000));

    ks::DigestSettings ds;
    ds.MaxDigestLength = number(opt, "max-digest-length", 2048, -1, INT32_MAX);
    // Prefixes and the tag blacklist replace DigestSettings' defaults only when given; an empty
    // value clears them. Stopwords are always replaced, so they are empty unless the option is
    // given.
    if (opt.count("digest-pfx-collapse")) ds.CollapsiblePrefixes = splitList(get("digest-pfx-collapse"));
    ds.Stopwords = splitList(get("digest-stopwords"));
    if (opt.count("tag-blacklist")) ds.TagBlacklist = splitList(get("tag-blacklist"));
    ds.TagDelimiters = get("tag-delimiters", "= ");
    // The word options pass through as strings. Any error DigestConfig::Make returns becomes a
    // usage error with exit 2.
    ds.TruncateMultiStatements = get("truncate-multi-statements", "false");
    ds.StripSelectColumns = get("strip-select-columns", "false");
    ds.StripUpdateColumns = get("strip-update-columns", "false");
    ds.StripInsertColumns = get("strip-insert-columns", "false");
    ds.DigestTags = get("digest-tags", "no");
    ds.CollapseSelectTables = get("collapse-select-tables", "false");
    ds.CollapseWhereConditions = get("collapse-where-conditions", "false");
    ds.StripColumnsRegexp = get("strip-columns-regexp");
    ds.StripColumnsRegexpInsert = get("strip-columns-regexp-insert");
    ds.StripColumnsRegexpSelect = get("strip-columns-regexp-select");
    ds.StripColumnsRegexpUpdate = get("strip-columns-regexp-update");
    ds.CollapseTablesRegexpSelect = get("collapse-tables-regexp-select");
    ds.CollapseWhereCondRegexp = get("collapse-where-cond-regexp");
    ds.DigestFlagTriggers = splitList(get("digest-flag-triggers"));
    ds.TriggerFlags = get("trigger-flags", "collapse-columns");
    // The same pattern also goes to the decoder settings further down.
    ds.QueryCommentPattern = get("query-comment-pattern");
    auto digestConfig = ks::DigestConfig::Make(ds);
    if (!digestConfig) die(digestConfig.error().text());

    ks::mysql::DecoderSettings dec;
    // The base flags come from the built digest config, so the decoder settings must be filled
    // after Make succeeds.
    dec.baseDigestFlags = (*digestConfig)->BaseFlags();
    dec.compressionSupport = flag(opt, "compression-support", true);
    dec.maxPrepStmts = static_cast<uint64_t>(number(opt, "max-prep-stmts", 500, 0, INT32_MAX));
    dec.maxExecutePayload = static_cast<uint64_t>(number(opt, "max-execute-payload", 4096, 0, INT32_MAX));
    dec.digestBlacklistPattern = get("digest-blacklist-pattern");
    dec.ansiQuotes = get("ansi-quotes", "auto-false");
    dec.tagWithConnIdLevel = static_cast<uint64_t>(number(opt, "tag-with-conn-id-level", 0, 0, 2));
    // Only the option's presence is tested, so "--count=false" still selects count mode.
    const bool countOnly = opt.count("count") != 0;
    // Counting needs no text. Otherwise each event is printed whole, but the long texts
    // of the events waiting to be printed share a budget: a capture of compressed
    // 16 MB statements must not queue a thousand of them in memory. Past it an event
    // is printed without its text and says why.
    dec.retainQueryText = !countOnly && !flag(opt, "disable-sampling", false);
    // 256 << 20 is 268435456 bytes, that is 256 MiB, for the shared text budget.
    dec.queuedTextBytes = int64_t{256} << 20;
    dec.queryCommentPattern = get("query-comment-pattern");
    dec.debugQueries = get("debug-queries");
    // The decoder is given both the digest config and a DigestSwitches built from it. A failure
    // here is also a usage error.
    auto decoder =
        ks::mysql::MakeDecoderConfig(dec, *digestConfig, std::make_shared<ks::DigestSwitches>(**digestConfig));
    if (!decoder) die(decoder.error().text());

    ks::EventCounter counts;
    // The line buffer is kept outside the callback so its capacity is reused from one event to the
    // next.
    std::string line;
    // ReplayCaptureFile calls this for each event. In count mode it only tallies, and the report
    // is printed after the replay.
    auto onEvent = [&](const ks::QueryEventPtr& ev) {
        if (countOnly) {
            counts.Add(*ev);
            return;
        }
        // dynamic_cast yields null for an event that is not a MySQLQueryEvent, and such an event
        // is printed with flags 0.
        auto* my = dynamic_cast<ks::mysql::MySQLQueryEvent*>(ev.get());
        // ordered_json keeps insertion order, so keys appear in the order they are set below.
        nlohmann::ordered_json j;
        // Zero-padded 16-digit lowercase hex: an id of 42 prints as "000000000000002a".
        j["query"] = fmt::format("{:016x}", ev->QueryID());
        j["action"] = ev->Action();
        j["verb"] = ev->Verb();
        j["digest"] = ev->Digest();
        j["text"] = ev->Text();
        j["text_empty_reason"] = ev->TextEmptyReason();
        j["user"] = ev->User();
        j["database"] = ev->Database();
        j["origin"] = ev->Origin();
        j["connection_id"] = ev->ConnectionId();
        j["timestamp_ns"] = ev->Timestamp().time_since_epoch().count();
        j["duration_ns"] = ev->Duration().count();
        j["affected_rows"] = ev->AffectedRows();
        j["warnings"] = ev->Warnings();
        j["error"] = ev->Error();
        j["flags"] = my ? my->Flags() : 0;
        j["truncated"] = ev->DigestIsTruncated();
        j["blacklisted"] = ev->IsBlacklisted();
        // The "tags" key is omitted entirely when the event has no tags, not printed as an empty
        // array.
        if (!ev->Tags().empty()) {
            nlohmann::ordered_json tags = nlohmann::ordered_json::array();
            for (const auto& t : ev->Tags()) tags.push_back({{"name", t.Name}, {"value", t.Value}});
            j["tags"] = std::move(tags);
        }
        // dump(-1) gives compact one-line JSON. ensure_ascii false leaves non-ASCII bytes as they
        // are. The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, so a
        // binary query text cannot abort the run.
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
    };
    ks::ReplayStats stats;
    // Events are printed as they arrive, so those decoded before a failure are already on standard
    // output when `err` is checked.
    ks::Error err = ks::ReplayCaptureFile(ro, *decoder, onEvent, &stats);
    // The count report is printed even when the replay ended early, covering the events read so
    // far.
    if (countOnly) std::fputs(counts.Report().c_str(), stdout);
    // Standard output is flushed before anything goes to standard error, so the messages follow
    // the events when both share a terminal.
    std::fflush(stdout);
    // Dropped requests and responses are reported whether or not the replay succeeded.
    if (stats.turnsOverLimit != 0)
        std::fprintf(stderr,
                     "ks-query-events: %llu request(s) or response(s) longer than stream-length-limit (%d "
                     "segments) dropped\n",
                     static_cast<unsigned long long>(stats.turnsOverLimit), ro.streamLengthLimit);
    // A replay error gives exit 1, distinct from the exit 2 that `die` uses for command-line
    // errors.
    if (err) {
        std::fprintf(stderr, "ks-query-events: %s\n", err.text().c_str());
        return 1;
    }
    return 0;
}
