// ks-sql-digest: digests SQL statements read from standard input, one per line (or
// NUL-separated with -0), with the agent's digest options.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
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

// Splits on every comma and keeps empty pieces, so "a,,b" gives {"a", "", "b"} and "a," gives
// {"a", ""}; only a wholly empty value gives an empty list, which is how an option is set to
// nothing.
std::vector<std::string> splitList(std::string_view v) {
    std::vector<std::string> out;
    if (v.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = v.find(',', start);
        // When no comma is left, the length npos takes the rest of the text; otherwise comma -
        // start is the piece before the comma.
        out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// A failure while running: exit code 1.
int fail(const std::string& message) {
    std::fprintf(stderr, "ks-sql-digest: %s\n", message.c_str());
    return 1;
}

// A command line that cannot be run as given: the usage line, exit code 2.
int usageError(const std::string& message) {
    std::fprintf(stderr, "ks-sql-digest: %s\nusage: ks-sql-digest [options] < statements (-h for the options)\n",
                 message.c_str());
    return 2;
}

// Output collects in one buffer and goes out in large writes.
class Output {
public:
    // The extra 64 KiB lets the buffer pass the 1 MiB flush point by that much before it must
    // grow.
    Output() { buf_.reserve(kFlushAt + 64 * 1024); }
    // Flushing here writes out whatever is still buffered on any return from main after the Output
    // exists.
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::string& text() { return buf_; }
    // Called after each statement, so the buffer is written out only once it holds at least 1 MiB.
    void maybeFlush() {
        if (buf_.size() >= kFlushAt) flush();
    }
    void flush() {
        if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), stdout);
        buf_.clear();
    }

private:
    static constexpr size_t kFlushAt = 1 << 20;
    std::string buf_;
};

// Always writes exactly 16 lowercase digits, most significant first and zero-padded: id 0xAB gives
// "00000000000000ab".
void appendHex16(std::string& out, uint64_t id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[16];
    for (int i = 15; i >= 0; --i) {
        text[i] = kDigits[id & 0xF];
        id >>= 4;
    }
    out.append(text, sizeof text);
}

// A JSON string as the json library writes it with invalid UTF-8 replaced. Printable
// ASCII without quotes or backslashes, by far the most common text, is copied as it
// is; anything else goes through the library, so the escapes stay the library's own.
void appendJsonString(std::string& out, std::string_view s) {
    // One byte outside 0x20..0x7E, or a quote or backslash, sends the whole string to the library
    // instead.
    bool plain = true;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(s);
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The object of one statement: id, verb, digest, tags, truncated and, when there are
// any, the collected comments, in that order and without blanks.
void appendJson(std::string& out, const ks::DigestResult& d) {
    // The object is built by hand, not through nlohmann::json, so the key order stays fixed.
    out += "{\"id\":\"";
    appendHex16(out, d.QueryID);
    out += "\",\"verb\":";
    appendJsonString(out, d.Verb);
    out += ",\"digest\":";
    appendJsonString(out, d.Digest);
    out += ",\"tags\":[";
    for (size_t i = 0; i < d.Tags.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        appendJsonString(out, d.Tags[i].Name);
        out += ",\"value\":";
        appendJsonString(out, d.Tags[i].Value);
        out += '}';
    }
    out += "],\"truncated\":";
    out += d.Truncated ? "true" : "false";
    // The comments key is omitted, not written empty, when nothing was collected.
    if (!d.Comments.empty()) {
        out += ",\"comments\":";
        appendJsonString(out, d.Comments);
    }
    out += "}\n";
}

// Reads standard input in large blocks and hands each statement to f as a writable
// span inside the block. Like std::getline: a separator ends a statement, and text
// after the last separator is a statement only when it is not empty. Returns 0, or
// the errno of a failed read.
template <class F>
int forEachStatement(char separator, F&& f) {
    // The buffer starts at 1 MiB and only grows; a span handed to f points into it and is valid
    // only during that call, since later moves and resizes shift the bytes.
    std::vector<char> buf(1 << 20);
    size_t start = 0;    // first byte of the statement being read
    size_t scanned = 0;  // bytes after start known to hold no separator
    size_t have = 0;     // bytes in buf
    for (;;) {
        // Compaction happens only when the buffer is full: the finished statements before start
        // are dropped and the partial one moves to the front.
        if (have == buf.size()) {
            if (start > 0) {
                std::memmove(buf.data(), buf.data() + start, have - start);
                have -= start;
                start = 0;
            } else {
                // One statement fills the whole buffer.
                buf.resize(buf.size() * 2);
            }
        }
        const ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
        if (n < 0) {
            // A read interrupted by a signal is retried; any other failure stops reading, and
            // statements already passed to f stay done.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
        for (;;) {
            // Only bytes not yet searched are scanned again, so a long statement arriving over
            // many reads is not rescanned from its start each time.
            const size_t from = start + scanned;
            const void* sep = std::memchr(buf.data() + from, separator, have - from);
            if (sep == nullptr) {
                scanned = have - start;
                break;
            }
            const size_t at = static_cast<size_t>(static_cast<const char*>(sep) - buf.data());
            // The span excludes the separator, and an empty line yields an empty span, which is
            // still digested.
            f(std::span<char>(buf.data() + start, at - start));
            start = at + 1;
            scanned = 0;
        }
    }
    // Only a non-empty tail counts, so input ending in a separator adds no empty statement.
    if (have > start) f(std::span<char>(buf.data() + start, have - start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ks::DigestSettings settings;
    // ansi-quotes is kept apart from the settings because it is checked here and turned into a
    // flag, not passed to DigestConfig.
    std::string ansiQuotes = "auto-false";
    bool json = false;
    char separator = '\n';

    // Values of these options are stored exactly as given; apart from ansi-quotes, they are
    // checked only later, by DigestConfig::Make.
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
        // -0 takes no value and may appear anywhere among the options.
        if (arg == "-0") {
            separator = '\0';
            continue;
        }
        // Help is printed and the program exits at once with 0, even if earlier or later arguments
        // are invalid.
        if (arg == "-h" || arg == "--help" || arg == "-help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        // A lone "-" passes this test but becomes the unknown option "", as its name is empty.
        if (!arg.starts_with("-")) return usageError(fmt::format("unexpected argument \"{}\"", arg));
        // One dash and two are the same, so -json and --json both work.
        std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
        std::string_view name = body;
        std::optional<std::string> value;
        // Only the first '=' splits, so a value such as a regexp may itself contain '='.
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = std::string(body.substr(eq + 1));
        }
        if (name == "json") {
            // json never takes the next argument as its value, so "--json false" rejects "false"
            // as an unexpected argument; only --json=false turns it off.
            if (value && *value != "true" && *value != "false") {
                return usageError(fmt::format("invalid value \"{}\" for option json", *value));
            }
            json = !value || *value == "true";
            continue;
        }
        // The name is checked before the next argument is consumed, so a misspelled option is
        // reported as unknown instead of eating its value.
        const bool known = strings.count(name) || lists.count(name) || name == "max-digest-length";
        if (!known) return usageError(fmt::format("unknown option \"{}\"", arg));
        if (!value) {
            // The value may be the next argument, as in "--digest-tags name"; an option at the end
            // with no value is an error.
            if (i + 1 >= argc) return usageError(fmt::format("option {} needs a value", name));
            value = argv[++i];
        }
        // A repeated option overwrites the earlier value; for lists the whole list is replaced,
        // not appended to.
        if (auto s = strings.find(name); s != strings.end()) {
            *s->second = *value;
        } else if (auto l = lists.find(name); l != lists.end()) {
            *l->second = splitList(*value);
        } else {
            // std::stoll accepts a sign and leading spaces; the used check rejects "12abc", and
            // out_of_range is caught too, so "-1" passes but "99999999999999999999" is refused.
            try {
                size_t used = 0;
                settings.MaxDigestLength = std::stoll(*value, &used);
                if (used != value->size()) throw std::invalid_argument("trailing bytes");
            } catch (const std::exception&) {
                return usageError(fmt::format("invalid value \"{}\" for option max-digest-length", *value));
            }
        }
    }

    // Checked after parsing, so only the last ansi-quotes value counts.
    if (ansiQuotes != "false" && ansiQuotes != "auto-false" && ansiQuotes != "auto-true" && ansiQuotes != "true") {
        return usageError(fmt::format("invalid value \"{}\" for option ansi-quotes: value not allowed", ansiQuotes));
    }
    auto config = ks::DigestConfig::Make(settings);
    // An invalid setting from DigestConfig::Make is a usage error with exit code 2, reported
    // before any input is read.
    if (!config.ok()) return usageError(config.error().text());
    // cfg refers into config, which must outlive every use below, including the digests in the
    // callback.
    const ks::DigestConfig& cfg = **config;
    const ks::DigestSwitches switches(cfg);
    ks::SqlDigestFlags flags = cfg.BaseFlags();
    // Without a server to ask, the "auto" policies use their stated default.
    if (ansiQuotes == "true" || ansiQuotes == "auto-true") flags |= ks::SqlDigestFlags::AnsiQuotes;

    Output out;
    // Each statement is digested and appended to the buffer as soon as its separator is found, not
    // after all input is read.
    const int readError = forEachStatement(separator, [&](std::span<char> statement) {
        ks::DigestResult d = ks::CustomDigest(statement, flags, cfg, switches.tagBlacklist);
        std::string& text = out.text();
        if (json) {
            appendJson(text, d);
        } else {
            appendHex16(text, d.QueryID);
            text += '\t';
            text += d.Verb;
            text += '\t';
            text.append(d.Digest);
            text += '\n';
        }
        out.maybeFlush();
    });
    // The flush comes before the read error is reported, so the digests of statements read before
    // the failure still reach standard output.
    out.flush();
    // A read failure exits with 1, unlike the command-line errors above, which exit with 2.
    if (readError != 0) return fail(fmt::format("reading standard input: {}", std::strerror(readError)));
    return 0;
}
