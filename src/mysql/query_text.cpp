/*
 * Applies text rules to captured statements without an SQL parser. Comments are cut first; a SET's
 * sql_mode value is then split into lowercase elements to decide whether double quotes quote
 * identifiers, and a USE statement's target is pulled out and checked as a quoted or bare name.
 * Because both work on a comment-free copy, a mode or database named only inside a comment is
 * ignored.
 */
#include "mysql/query_text.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "digest/flags.h"
#include "core/gofmt.h"
#include "log/log.h"
#include "mysql/packets.h"

namespace ks::mysql {

namespace {

// Bytes stripped from both ends of the sql_mode value, so " = 'ansi_quotes';" after the keyword
// becomes ansi_quotes.
bool isSetUndesirable(unsigned char c) {
    return c <= 0x20 || c == ';' || c == '"' || c == '\'' || c == ':' || c == '=' || c == '`' || c == ',';
}

std::string_view trimWs(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// Removes every span from `open` up to (not including) the next line feed; without
// a line feed the text is cut at `open`.
void removeLineComments(std::string& s, std::string_view open) {
    size_t from = 0;
    for (;;) {
        const size_t p = s.find(open, from);
        if (p == std::string::npos) return;
        const size_t nl = s.find('\n', p + open.size());
        if (nl == std::string::npos) {
            s.resize(p);
            return;
        }
        s.erase(p, nl - p);
        // The search resumes at p because the erase moved the following text there; the line feed
        // itself stays, so "a -- x\nb" becomes "a \nb".
        from = p;
    }
}

bool allBare(std::string_view s) {
    for (char c : s) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
        if (!ok) return false;
    }
    return !s.empty();
}

// A quoted USE name may hold any character except a semicolon or a quote of any kind.
bool allQuotedOk(std::string_view s) {
    for (char c : s) {
        if (c == ';' || c == '`' || c == '\'' || c == '"') return false;
    }
    return !s.empty();
}

}  // namespace

std::string removeComments(std::string_view text) {
    std::string s(text);
    for (;;) {
        const size_t open = s.find("/*");
        const size_t close = s.find("*/");
        if (open == std::string::npos || close == std::string::npos || close == 0 || open >= close) break;
        s.erase(open, close + 2 - open);
    }
    // Line comments are cut only after block comments, so a "--" inside a block comment cannot cut
    // away the text after that comment.
    removeLineComments(s, "--");
    removeLineComments(s, "#");
    return s;
}

Result<uint32_t> SqlModeAnsiQuotes(std::string_view text) {
    std::string s = removeComments(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const size_t p = s.find("sql_mode");
    if (p == std::string::npos) return Error::Eof();
    std::string_view v(s);
    // Skips the eight bytes of "sql_mode" at its first occurrence, so a prefix such as
    // "@@session." is simply passed over.
    v.remove_prefix(p + 8);
    while (!v.empty() && isSetUndesirable(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && isSetUndesirable(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    bool ansi = false;
    while (true) {
        const size_t comma = v.find(',');
        std::string_view el = trimWs(v.substr(0, comma));
        if (!el.empty()) {
            for (char c : el) {
                // A single element holding any character other than a lowercase letter, a digit or
                // '_' makes the whole value an error, e.g. "sql_mode=@old" or separately quoted
                // names such as "'ansi', 'x'".
                if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) {
                    return Error(fmt::format("invalid sql_mode element [{}]", el));
                }
            }
            if (el == "ansi_quotes" || el == "ansi" || el == "db2" || el == "maxdb" || el == "mssql" ||
                el == "oracle" || el == "postgresql") {
                ansi = true;
            }
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return ansi ? SqlDigestFlags::AnsiQuotes : 0u;
}

std::string UseStatementDatabase(std::string_view text) {
    const std::string s = removeComments(text);
    std::string_view v(s);
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
    while (!v.empty() && std::string_view("useUSE").find(v.front()) != std::string_view::npos) v.remove_prefix(1);
    auto trimmable = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == ';'; };
    while (!v.empty() && trimmable(v.front())) v.remove_prefix(1);
    while (!v.empty() && trimmable(v.back())) v.remove_suffix(1);
    if (v.empty()) return {};
    const char q = v.front();
    if (q == '"' || q == '\'' || q == '`') {
        const size_t end = v.find(q, 1);
        if (end == std::string_view::npos) return {};
        std::string_view name = v.substr(1, end - 1);
        if (name.empty() || !IsValidDatabaseName(name) || !allQuotedOk(name)) return {};
        return std::string(name);
    }
    // A bare name runs to the first semicolon, so "use shop; select 1" gives shop.
    const size_t semi = v.find(';');
    if (semi == 0) return {};
    std::string_view name = v.substr(0, semi);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!IsValidDatabaseName(name) || !allBare(name)) return {};
    return std::string(name);
}

std::map<uint64_t, bool> ParseDebugQueries(std::string_view text) {
    std::map<uint64_t, bool> out;
    if (text.empty()) return out;
    size_t start = 0;
    // The loop runs once more after the last blank, so a doubled or trailing blank yields an empty
    // piece, which is logged as invalid.
    while (start <= text.size()) {
        size_t sp = text.find(' ', start);
        if (sp == std::string_view::npos) sp = text.size();
        const std::string_view piece = trimWs(text.substr(start, sp - start));
        uint64_t v = 0;
        auto dec = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
        // Decimal is tried first, so a 16-character id made only of decimal digits is read as
        // decimal; zero is never accepted.
        if (!piece.empty() && dec.ec == std::errc() && dec.ptr == piece.data() + piece.size() && v != 0) {
            out[v] = true;
        } else {
            uint64_t h = 0;
            auto hex = std::from_chars(piece.data(), piece.data() + piece.size(), h, 16);
            // "00000000000000ff" fails as decimal and gives 255 here; no 0x prefix is accepted.
            if (piece.size() == 16 && hex.ec == std::errc() && hex.ptr == piece.data() + piece.size() && h != 0) {
                out[h] = true;
            } else {
                std::string why = "invalid syntax";
                if (dec.ec == std::errc::result_out_of_range) why = "value out of range";
                log::Warnf("debugQueries({}) parsing error for [{}]: strconv.ParseUint: parsing {}: {}", text, piece,
                           gofmt::Quote(piece), why);
            }
        }
        start = sp + 1;
    }
    return out;
}

}  // namespace ks::mysql
