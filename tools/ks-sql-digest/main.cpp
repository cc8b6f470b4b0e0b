// ks-sql-digest: digests SQL statements read from standard input, one per line (or
// NUL-separated with -0), with the agent's digest options.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/config.h"
#include "digest/digester.h"
#include "digest/switches.h"

namespace {

constexpr std::string_view kUsage = R"(usage: ks-sql-digest [options] < statements
Digests one SQL statement per input line and prints "<query id>\t<verb>\t<digest>".

  -0                                  statements are separated by NUL bytes, not line feeds
  --json                              one JSON object per statement: id, verb, digest, tags, truncated, comments
  --ansi-quotes=false|auto-false|auto-true|true
  --truncate-multi-statements=false|always
  --strip-select-columns=false|always|on-truncate
  --strip-update-columns=false|always|on-truncate
  --strip-insert-columns=false|always
  --digest-tags=no|name|value|both
  --collapse-select-tables=false|always|on-truncate
  --collapse-where-conditions=false|always|on-truncate
  --strip-columns-regexp=RE, --strip-columns-regexp-insert=RE,
  --strip-columns-regexp-select=RE, --strip-columns-regexp-update=RE
  --collapse-tables-regexp-select=RE, --collapse-where-cond-regexp=RE
  --digest-flag-triggers=a,b          --trigger-flags=collapse-columns|collapse-tables|both
  --max-digest-length=N (-1: no limit) --digest-pfx-collapse=temp_,tmp_,i_tmp_
  --digest-stopwords=a,b              --tag-blacklist=uuid
  --tag-delimiters="= "               --query-comment-pattern=RE (collects comments)
)";

std::vector<std::string> splitList(std::string_view v) {
    std::vector<std::string> out;
    if (v.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = v.find(',', start);
        out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "ks-sql-digest: %s\n", message.c_str());
    return 1;
}

std::string hex16(uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace

int main(int argc, char** argv) {
    ks::DigestSettings settings;
    std::string ansiQuotes = "auto-false";
    bool json = false;
    char separator = '\n';

    std::map<std::string_view, std::string*> strings = {
        {"truncate-multi-statements", &settings.TruncateMultiStatements},
        {"strip-select-columns", &settings.StripSelectColumns},
        {"strip-update-columns", &settings.StripUpdateColumns},
        {"strip-insert-columns", &settings.StripInsertColumns},
        {"digest-tags", &settings.DigestTags},
        {"collapse-select-tables", &settings.CollapseSelectTables},
        {"collapse-where-conditions", &settings.CollapseWhereConditions},
        {"strip-columns-regexp", &settings.StripColumnsRegexp},
        {"strip-columns-regexp-insert", &settings.StripColumnsRegexpInsert},
        {"strip-columns-regexp-select", &settings.StripColumnsRegexpSelect},
        {"strip-columns-regexp-update", &settings.StripColumnsRegexpUpdate},
        {"collapse-tables-regexp-select", &settings.CollapseTablesRegexpSelect},
        {"collapse-where-cond-regexp", &settings.CollapseWhereCondRegexp},
        {"trigger-flags", &settings.TriggerFlags},
        {"tag-delimiters", &settings.TagDelimiters},
        {"query-comment-pattern", &settings.QueryCommentPattern},
        {"ansi-quotes", &ansiQuotes},
    };
    std::map<std::string_view, std::vector<std::string>*> lists = {
        {"digest-pfx-collapse", &settings.CollapsiblePrefixes},
        {"digest-stopwords", &settings.Stopwords},
        {"tag-blacklist", &settings.TagBlacklist},
        {"digest-flag-triggers", &settings.DigestFlagTriggers},
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-0") {
            separator = '\0';
            continue;
        }
        if (arg == "-h" || arg == "--help" || arg == "-help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if (!arg.starts_with("-")) return fail(fmt::format("unexpected argument \"{}\"", arg));
        std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
        std::string_view name = body;
        std::optional<std::string> value;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = std::string(body.substr(eq + 1));
        }
        if (name == "json") {
            if (value && *value != "true" && *value != "false") {
                return fail(fmt::format("invalid value \"{}\" for option json", *value));
            }
            json = !value || *value == "true";
            continue;
        }
        const bool known = strings.count(name) || lists.count(name) || name == "max-digest-length";
        if (!known) return fail(fmt::format("unknown option \"{}\"\n{}", arg, kUsage));
        if (!value) {
            if (i + 1 >= argc) return fail(fmt::format("option {} needs a value", name));
            value = argv[++i];
        }
        if (auto s = strings.find(name); s != strings.end()) {
            *s->second = *value;
        } else if (auto l = lists.find(name); l != lists.end()) {
            *l->second = splitList(*value);
        } else {
            try {
                size_t used = 0;
                settings.MaxDigestLength = std::stoll(*value, &used);
                if (used != value->size()) throw std::invalid_argument("trailing bytes");
            } catch (const std::exception&) {
                return fail(fmt::format("invalid value \"{}\" for option max-digest-length", *value));
            }
        }
    }

    if (ansiQuotes != "false" && ansiQuotes != "auto-false" && ansiQuotes != "auto-true" && ansiQuotes != "true") {
        return fail(fmt::format("invalid value \"{}\" for option ansi-quotes: value not allowed", ansiQuotes));
    }
    auto config = ks::DigestConfig::Make(settings);
    if (!config.ok()) return fail(config.error().text());
    const ks::DigestConfig& cfg = **config;
    const ks::DigestSwitches switches(cfg);
    ks::SqlDigestFlags flags = cfg.BaseFlags();
    // Without a server to ask, the "auto" policies use their stated default.
    if (ansiQuotes == "true" || ansiQuotes == "auto-true") flags |= ks::SqlDigestFlags::AnsiQuotes;

    std::string statement;
    while (std::getline(std::cin, statement, separator)) {
        ks::DigestResult d = ks::CustomDigest(statement, flags, cfg, switches.tagBlacklist);
        if (!json) {
            std::string line = fmt::format("{}\t{}\t", hex16(d.QueryID), d.Verb);
            line.append(d.Digest);
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            continue;
        }
        nlohmann::ordered_json out;
        out["id"] = hex16(d.QueryID);
        out["verb"] = d.Verb;
        out["digest"] = std::string(d.Digest);
        out["tags"] = nlohmann::ordered_json::array();
        for (const auto& t : d.Tags) out["tags"].push_back({{"name", t.Name}, {"value", t.Value}});
        out["truncated"] = d.Truncated;
        if (!d.Comments.empty()) out["comments"] = d.Comments;
        // Bytes that are not UTF-8 cannot travel in JSON text: they become U+FFFD.
        std::string line = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
}
