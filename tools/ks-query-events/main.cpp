// ks-query-events: replays a capture file through the agent's capture, reassembly and
// decoder and prints one JSON object per query event, in emission order.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "digest/config.h"
#include "digest/switches.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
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

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= s.size()) {
        size_t c = s.find(',', from);
        if (c == std::string::npos) c = s.size();
        if (c > from) out.push_back(s.substr(from, c - from));
        from = c + 1;
    }
    return out;
}

bool parseBool(const std::string& v) { return v == "true" || v == "1" || v == "yes" || v.empty(); }

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "ks-query-events: %s\n", msg.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    ks::platform::TuneAllocatorForCapture();
    std::map<std::string, std::string> opt;
    std::vector<std::string> positional;
    static const std::vector<std::string> flags = {"count", "help", "compression-support", "disable-sampling"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 && !(a.size() > 1 && a[0] == '-')) {
            positional.push_back(a);
            continue;
        }
        a = a.substr(a[1] == '-' ? 2 : 1);
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            opt[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            opt[a] = "true";
        } else if (i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            die("option --" + a + " needs a value");
        }
    }
    auto get = [&](const std::string& k, const std::string& def = "") {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    };
    if (opt.count("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    ks::log::SetLevel(std::atoi(get("log-level", "2").c_str()));

    ks::ReplayOptions ro;
    ro.binding = get("binding");
    ro.file = get("dump-file");
    if (ro.file.empty() && !positional.empty()) ro.file = positional[0];
    if (ro.binding.empty()) die("binding flag required.");
    if (ro.file.empty()) die("a capture file is required (argument or --dump-file)");
    ro.captureMode = get("capture-mode", "sync");
    ro.supportIPv6 = get("support-ipv6", "auto");
    if (opt.count("stream-length-limit")) {
        const std::string v = get("stream-length-limit");
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || n > 1000000000L || n < -1000000000L)
            die("--stream-length-limit takes a number, not " + v);
        ro.streamLengthLimit = static_cast<int>(n);
    }

    ks::DigestSettings ds;
    ds.MaxDigestLength = std::atoll(get("max-digest-length", "2048").c_str());
    if (opt.count("digest-pfx-collapse")) ds.CollapsiblePrefixes = splitList(get("digest-pfx-collapse"));
    ds.Stopwords = splitList(get("digest-stopwords"));
    if (opt.count("tag-blacklist")) ds.TagBlacklist = splitList(get("tag-blacklist"));
    ds.TagDelimiters = get("tag-delimiters", "= ");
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
    ds.QueryCommentPattern = get("query-comment-pattern");
    auto digestConfig = ks::DigestConfig::Make(ds);
    if (!digestConfig) die(digestConfig.error().text());

    ks::mysql::DecoderSettings dec;
    dec.baseDigestFlags = (*digestConfig)->BaseFlags();
    dec.compressionSupport = parseBool(get("compression-support", "true"));
    dec.maxPrepStmts = std::strtoull(get("max-prep-stmts", "500").c_str(), nullptr, 10);
    dec.maxExecutePayload = std::strtoull(get("max-execute-payload", "4096").c_str(), nullptr, 10);
    dec.digestBlacklistPattern = get("digest-blacklist-pattern");
    dec.ansiQuotes = get("ansi-quotes", "auto-false");
    dec.tagWithConnIdLevel = std::strtoull(get("tag-with-conn-id-level", "0").c_str(), nullptr, 10);
    dec.retainQueryText = !parseBool(get("disable-sampling", "false"));
    dec.queryCommentPattern = get("query-comment-pattern");
    dec.debugQueries = get("debug-queries");
    auto decoder =
        ks::mysql::MakeDecoderConfig(dec, *digestConfig, std::make_shared<ks::DigestSwitches>(**digestConfig));
    if (!decoder) die(decoder.error().text());

    const bool countOnly = opt.count("count") != 0;
    ks::EventCounter counts;
    std::string line;
    auto onEvent = [&](const ks::QueryEventPtr& ev) {
        if (countOnly) {
            counts.Add(*ev);
            return;
        }
        auto* my = dynamic_cast<ks::mysql::MySQLQueryEvent*>(ev.get());
        nlohmann::ordered_json j;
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
        if (!ev->Tags().empty()) {
            nlohmann::ordered_json tags = nlohmann::ordered_json::array();
            for (const auto& t : ev->Tags()) tags.push_back({{"name", t.Name}, {"value", t.Value}});
            j["tags"] = std::move(tags);
        }
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
    };
    ks::ReplayStats stats;
    ks::Error err = ks::ReplayCaptureFile(ro, *decoder, onEvent, &stats);
    if (countOnly) std::fputs(counts.Report().c_str(), stdout);
    std::fflush(stdout);
    if (stats.turnsOverLimit != 0)
        std::fprintf(stderr,
                     "ks-query-events: %llu request(s) or response(s) longer than stream-length-limit (%d "
                     "segments) dropped\n",
                     static_cast<unsigned long long>(stats.turnsOverLimit), ro.streamLengthLimit);
    if (err) {
        std::fprintf(stderr, "ks-query-events: %s\n", err.text().c_str());
        return 1;
    }
    return 0;
}
