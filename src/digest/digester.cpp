/*
 * Rewrites an SQL statement in place into its digest. Literals and numbers become '?', whitespace
 * runs become one blank, words are lowered, and comments are dropped while their text feeds
 * comment and tag collection. Digest fills a Shared record from the flags and configuration and
 * drives a Run, which reads at r and writes the digest at w over bytes it has already read. A
 * subquery, or the statements after a ';' when multi-statement truncation is on, is digested by a
 * nested Run over the rest of the same buffer. During the scan keyword() records output positions
 * of column lists, table lists and WHERE conditions, and endStatement() replaces those spans with
 * markers such as " <columns> " when the switch or pattern applies. Digest then trims the output,
 * cuts it after any stopword, takes the verb and derives the query id from the result.
 */
#include "digest/digester.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ids.h"

namespace ks {

namespace {

// Byte classes. Letters and digits are ASCII only: other bytes pass through unchanged.
enum : uint8_t {
    kWs = 1,
    kLetter = 2,
    kDigit = 4,
    kHex = 8,
    kUpper = 16,
    kHexLetter = 32,
    kWordByte = 64,    // letters, digits, "_"
    kTerminator = 128  // ends a VALUES list at depth 0 (besides the double quote under ANSI quotes)
};

// Letters, digits and '_' also count as terminators, so at depth 0 a VALUES list ends at the next
// word.
constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> t{};
    for (size_t c = 0; c <= 0x20; ++c) t[c] |= kWs;
    // Apart from the ASCII control bytes and the blank, only 0xA0 counts as whitespace.
    t[0xA0] |= kWs;
    for (size_t c = 'a'; c <= 'z'; ++c) t[c] |= kLetter | kWordByte | kTerminator;
    for (size_t c = 'A'; c <= 'Z'; ++c) t[c] |= kLetter | kWordByte | kUpper | kTerminator;
    for (size_t c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex | kWordByte | kTerminator;
    // Digits were given kHex above. kHexLetter marks only a-f and A-F.
    for (size_t c = 'a'; c <= 'f'; ++c) t[c] |= kHex | kHexLetter;
    for (size_t c = 'A'; c <= 'F'; ++c) t[c] |= kHex | kHexLetter;
    t['_'] |= kWordByte | kTerminator;
    for (char c : {'#', '*', '+', '-', '<', '=', '>', '%', ';', '`'}) t[static_cast<uint8_t>(c)] |= kTerminator;
    return t;
}

constexpr std::array<uint8_t, 256> kClass = makeClasses();

inline bool isWs(char c) { return kClass[static_cast<uint8_t>(c)] & kWs; }
inline bool isLetter(char c) { return kClass[static_cast<uint8_t>(c)] & kLetter; }
inline bool isDigit(char c) { return kClass[static_cast<uint8_t>(c)] & kDigit; }
inline bool isHex(char c) { return kClass[static_cast<uint8_t>(c)] & kHex; }
inline bool isHexLetter(char c) { return kClass[static_cast<uint8_t>(c)] & kHexLetter; }
inline bool isWordByte(char c) { return kClass[static_cast<uint8_t>(c)] & kWordByte; }
// Only ASCII capitals are shifted; every other byte, including those of UTF-8 sequences, maps to
// itself.
constexpr std::array<char, 256> makeLower() {
    std::array<char, 256> t{};
    for (size_t c = 0; c < 256; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}
constexpr std::array<char, 256> kLower = makeLower();
inline char lower(char c) { return kLower[static_cast<uint8_t>(c)]; }

// Only the first argument is lowered, so the second must already be lower case.
// equalsNoCase("NULL", "null") is true, but equalsNoCase("null", "NULL") is false.
bool equalsNoCase(std::string_view a, std::string_view lowerWord) {
    if (a.size() != lowerWord.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lowerWord[i]) return false;
    }
    return true;
}

// Marks a position not yet seen. Every position field starts at this value and is reset to it.
constexpr size_t kNoPos = static_cast<size_t>(-1);
// Deeper subqueries are digested as plain text: a statement of many "(select"
// must not exhaust the stack.
constexpr int kMaxNesting = 32;
// Groups deeper than this are still counted but take no part in the repeated-group rule.
constexpr int kMaxGroups = 64;

// On strips or collapses unconditionally. Pattern leaves the decision to the configured RE2,
// tested against the output at statement end. Off does nothing. Digest resolves a Pattern insert
// mode to On or Off before the scan starts.
enum class Mode : uint8_t { Off, On, Pattern };

enum class Stop : uint8_t {
    End,         // the scan reached the limit or the end of the input
    Paren,       // a subquery run met its closing ")"
    InsertStop,  // INSERT columns stripped at "(": the run ends at once
    MultiStop,   // the statements after the first were cut off
};

// What every run of one digest call shares.
struct Shared {
    const DigestConfig& config;
    const BlacklistedTags& blacklist;
    // These flags already include the trigger flags added by Digest. The two delimiters may come
    // from Digest's argument instead of the configuration. `tags` and `comments` refer into the
    // DigestResult being built.
    uint32_t flags;
    char nameDelimiter;
    char tagSeparator;
    Mode select;
    Mode update;
    Mode insert;
    Mode tables;
    Mode where;
    std::vector<Tag>& tags;
    std::string& comments;
    // Any column, table or condition switch on (or pattern-driven): keywords matter.
    bool tracking = false;
};

// digestValue, text mode: letters lowered, digits and "_" kept, every other byte a
// single "_".
std::string tagValueText(std::string_view v) {
    // For example "Web-Server 01" gives "web_server_01". Leading non-word bytes add nothing, while
    // a trailing run still leaves one '_'.
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (isWordByte(c)) {
            out += lower(c);
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    return out;
}

// digestValue, digest mode: keeps the stable head of a value and drops the
// generated tail (numbers, hexadecimal ids), so tags do not multiply digests.
std::string tagValueDigest(std::string_view v) {
    std::string s(v);
    // Only the leading run of word bytes counts, with ':' and '=' turned into '_'. n ends at the
    // first other byte, and bytes after it stay unlowered in s until the cut below.
    size_t n = 0;
    for (; n < s.size(); ++n) {
        char c = s[n];
        if (c == ':' || c == '=') {
            s[n] = '_';
        } else if (isWordByte(c)) {
            s[n] = lower(c);
        } else {
            break;
        }
    }
    if (n == 0) return {};
    size_t f = kNoPos;
    size_t lastHigh = kNoPos;  // last letter g-z
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (f == kNoPos && isDigit(c)) f = i;
        if (c >= 'g' && c <= 'z') lastHigh = i;
    }
    size_t h = kNoPos;
    for (size_t i = lastHigh == kNoPos ? 0 : lastHigh + 1; i < n; ++i) {
        char c = s[i];
        if (isDigit(c) || (c >= 'a' && c <= 'f')) {
            h = i;
            break;
        }
    }
    // A value that starts with a digit gives nothing. So does one longer than three bytes that
    // starts with a-f and has no g-z letter in its head. addTag drops either result.
    if (f == 0) return {};
    if (h == 0 && s.size() > 3) return {};
    // Take "host12": f=4, lastHigh=3 and h=4, so k=f=4 and the result is "host_". Take "web-7":
    // n=3 with no digit and h=1, but only two bytes follow h, so k=n=3 and the result is "web_".
    size_t k;
    if (f == kNoPos) {
        k = (h != kNoPos && n - h >= 4) ? h : n;
    } else {
        k = (h != kNoPos && h > 0 && h < f) ? h : f;
    }
    // When k reaches the end of s, nothing is cut and no '_' is added.
    if (k < s.size()) {
        s.resize(k);
        if (k == 0 || s[k - 1] != '_') s += '_';
    }
    return s;
}

// One scan over a span of the statement. Subqueries get their own Run on the rest
// of the buffer; all positions of a Run count from its own start.
class Run {
public:
    // limit_ is where the scan stops taking new tokens. A token started before it may still read
    // up to end_, and emit may write up to end_. nesting_ counts Run depth against kMaxNesting.
    // nested_ keeps a nested Run from truncating at ';' again. stopAtParen_ makes an unmatched ')'
    // end the Run.
    Run(Shared& sh, char* buf, size_t limit, size_t end, int nesting, bool nested, bool stopAtParen)
        : sh_(sh), b_(buf), limit_(limit), end_(end), nesting_(nesting), nested_(nested), stopAtParen_(stopAtParen) {
        resetStatement();
    }

    size_t w = 0;  // write position
    size_t r = 0;  // read position

    Stop scan();
    // Tables, columns and conditions of the statement that just ended.
    void endStatement(bool byParen);
    // Trailing semicolons go too, so "select 1; " ends as "select ?".
    void trimTrailing() {
        while (w > 0 && (b_[w - 1] == ' ' || b_[w - 1] == ';')) --w;
    }
    // Bookkeeping for a keyword that is already in the output (subquery runs start
    // with their "select" written).
    void keyword(size_t start);

private:
    // Bytes at or past end_ are dropped silently. Callers that must stay within limit_ check w
    // themselves before emitting.
    void emit(char c) {
        if (w < end_) b_[w++] = c;
    }
    void emitText(std::string_view s) {
        for (char c : s) emit(c);
    }
    char last() const { return w > 0 ? b_[w - 1] : '\0'; }
    bool outEndsWith(std::string_view s) const {
        return w >= s.size() && std::memcmp(b_ + w - s.size(), s.data(), s.size()) == 0;
    }
    // The test runs on everything this Run has written so far, not only the current statement. A
    // null pattern never matches.
    bool matches(const RE2* re) const { return re && RE2::PartialMatch(std::string_view(b_, w), *re); }
    void skipWs() {
        while (r < end_ && isWs(b_[r])) ++r;
    }

    void resetStatement();
    bool isVersionComment() const;
    // MariaDB's own form of a version comment.
    bool isMariadbVersionComment() const;
    void comment();
    void collectTags(std::string_view body);
    void addTag(std::string_view name, std::string_view value);
    void lineComment(size_t skip);
    void skipLiteral();
    bool introducer();
    bool number(bool emitIt);
    void copyWordPart();
    void hexRunAfterUnderscore();
    void numberRun();
    Stop word();
    void quotedIdentifier();
    Stop openParen();
    void closeParen();
    void groupClosed(size_t open);
    Stop inList(size_t open);
    void valuesList(size_t open);
    // Digests a subquery whose "select" ends the output; false when nesting is exhausted.
    bool subquery(bool& endedInput);
    bool subqueryAfterSelect();
    Stop semicolon();
    void replaceSpan(size_t s, size_t e, std::string_view text);
    void cutAt(size_t pos, std::string_view text);

    Shared& sh_;
    char* b_;
    size_t limit_;
    size_t end_;
    int nesting_;
    bool nested_;
    bool stopAtParen_;

    bool inVersion_ = false;
    int depth_ = 0;
    // groups_ holds the output positions of the '(' still open, for the repeated-group rule.
    // groupOverflow_ counts the open ones beyond kMaxGroups.
    size_t groups_[kMaxGroups];
    int groupCount_ = 0;
    int groupOverflow_ = 0;
    // The output position just after the last group that was kept.
    size_t lastClose_ = 0;

    // Per statement.
    Mode sel_ = Mode::Off, upd_ = Mode::Off, ins_ = Mode::Off;
    bool sawFirstWord_ = false;
    bool sawSelect_ = false;
    size_t selPos_ = kNoPos;  // after "select"
    // Only a "from" at this parenthesis depth ends the select list, so a nested "from" inside the
    // list does not.
    int selDepth_ = 0;
    bool selResolved_ = false;
    size_t selEnd_ = kNoPos;  // start of "from"
    size_t updPos_ = kNoPos;  // after "update", then after "set"
    bool updResolved_ = false;
    size_t updEnd_ = kNoPos;  // start of "where"
    size_t insPos_ = kNoPos;  // after "insert"/"replace"
    size_t wherePos_ = kNoPos;
    size_t whereEnd_ = kNoPos;
    size_t tablesPos_ = kNoPos;
    size_t tablesEnd_ = kNoPos;
    // Set by "from" and "join": the next word or quoted identifier is recorded as a table name.
    bool expectTable_ = false;
    std::vector<std::string> tables_;
    size_t tablesLength_ = 0;
};

// The modes restart from the shared ones because the first keyword of each statement narrows them.
void Run::resetStatement() {
    sel_ = sh_.select;
    upd_ = sh_.update;
    ins_ = sh_.insert;
    sawFirstWord_ = false;
    sawSelect_ = false;
    selPos_ = selEnd_ = updPos_ = updEnd_ = insPos_ = kNoPos;
    selResolved_ = updResolved_ = false;
    wherePos_ = whereEnd_ = tablesPos_ = tablesEnd_ = kNoPos;
    expectTable_ = false;
    tables_.clear();
    tablesLength_ = 0;
}

bool Run::isVersionComment() const {
    // "/*!" + five digits + whitespace, with more than 9 bytes after the "/*".
    if (end_ - (r + 2) <= 9 || b_[r + 2] != '!') return false;
    int v = 0;
    for (size_t i = r + 3; i < r + 8; ++i) {
        if (!isDigit(b_[i])) return false;
        v = v * 10 + (b_[i] - '0');
    }
    return v >= 10000 && v <= 89999 && isWs(b_[r + 8]);
}

bool Run::isMariadbVersionComment() const {
    // "/*M!" + six digits (10.1.0 = 100100) + whitespace.
    if (end_ - (r + 2) <= 9 || b_[r + 2] != 'M' || b_[r + 3] != '!') return false;
    int v = 0;
    for (size_t i = r + 4; i < r + 10; ++i) {
        if (!isDigit(b_[i])) return false;
        v = v * 10 + (b_[i] - '0');
    }
    return v >= 100000 && v <= 899999 && isWs(b_[r + 10]);
}

void Run::comment() {
    size_t bodyStart = r + 2;
    const size_t close =
        bodyStart < end_ ? std::string_view(b_ + bodyStart, end_ - bodyStart).find("*/") : std::string_view::npos;
    const size_t bodyEnd = close != std::string_view::npos ? bodyStart + close : end_;
    r = close != std::string_view::npos ? bodyEnd + 2 : end_;
    std::string_view body(b_ + bodyStart, bodyEnd - bodyStart);
    if (sh_.flags & SqlDigestFlags::CollectComments) {
        if (sh_.comments.empty()) sh_.comments = "/* ";
        sh_.comments.append(body);
        if (body.empty() || body.back() != ' ') sh_.comments += ' ';
    }
    collectTags(body);
}

// Using the default '=' and ' ', the body " app=web host=db1 " yields the tags (app, web) and
// (host, db1). The name is the run of word bytes just before each '=', and the value runs to the
// next blank. Bodies of two bytes or less are ignored.
void Run::collectTags(std::string_view body) {
    if (!body.empty() && isWs(body.back())) body.remove_suffix(1);
    if (body.size() <= 2) return;
    const char d = sh_.nameDelimiter;
    const char s = sh_.tagSeparator;
    size_t pos = 0;
    for (;;) {
        size_t dp = body.find(d, pos);
        // A delimiter sitting right at pos, for example just after a separator, ends the search
        // for this comment.
        if (dp == std::string_view::npos || dp == pos) return;
        size_t ns = dp;
        while (ns > pos && isWordByte(body[ns - 1])) --ns;
        if (ns == dp) {
            pos = dp + 1;
            continue;
        }
        // A doubled delimiter such as "==" is no tag and is skipped.
        if (dp + 1 < body.size() && body[dp + 1] == d) {
            pos = dp + 2;
            continue;
        }
        size_t sp = body.find(s, dp + 1);
        size_t ve = sp == std::string_view::npos ? body.size() : sp;
        std::string_view value = body.substr(dp + 1, ve - dp - 1);
        if (!value.empty()) addTag(body.substr(ns, dp - ns), value);
        if (sp == std::string_view::npos) return;
        pos = sp + 1;
    }
}

void Run::addTag(std::string_view rawName, std::string_view rawValue) {
    std::string name = (sh_.flags & SqlDigestFlags::DigestTagNames) ? tagValueDigest(rawName) : tagValueText(rawName);
    // The blacklist is checked against the normalised name, not the raw one.
    if (name.empty() || sh_.blacklist.Contains(name)) return;
    std::string value =
        (sh_.flags & SqlDigestFlags::DigestTagValues) ? tagValueDigest(rawValue) : tagValueText(rawValue);
    if (value.empty()) return;
    sh_.tags.push_back(Tag{std::move(name), std::move(value)});
}

void Run::lineComment(size_t skip) {
    // skip is 2 for "-- " and 1 for "#". The newline goes with the comment, and the whitespace
    // after it is skipped, so the comment itself leaves no blank.
    r += skip;
    const void* nl = r < end_ ? std::memchr(b_ + r, '\n', end_ - r) : nullptr;
    r = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b_) + 1 : end_;
    skipWs();
}

void Run::skipLiteral() {
    // r is at the opening quote. On return r is past the closing quote, or at end_ when the
    // literal is unclosed. A quote closes only after an even number of backslashes, and only
    // backslashes inside the literal are counted.
    const bool dqIsString = !(sh_.flags & SqlDigestFlags::AnsiQuotes);
    char q = b_[r];
    for (;;) {
        size_t p = r + 1;
        for (;;) {
            const void* f = p < end_ ? std::memchr(b_ + p, q, end_ - p) : nullptr;
            if (!f) {
                r = end_;
                return;
            }
            size_t i = static_cast<size_t>(static_cast<const char*>(f) - b_);
            size_t bs = 0;
            while (i - bs > r + 1 && b_[i - bs - 1] == '\\') ++bs;
            p = i + 1;
            if (bs % 2 == 0) break;
        }
        r = p;
        // 'a' 'b' and 'it''s' are one value.
        size_t t = r;
        while (t < end_ && isWs(b_[t])) ++t;
        // Without ANSI quotes, a literal in either quote joins the one before. With ANSI quotes,
        // only the same quote byte continues.
        if (t < end_ && (b_[t] == q || (dqIsString && (b_[t] == '\'' || b_[t] == '"')))) {
            r = t;
            q = b_[t];
            continue;
        }
        return;
    }
}

bool Run::introducer() {
    // _utf8mb4'text': the character set goes with the value.
    size_t p = r + 1;
    while (p < end_ && isWordByte(b_[p])) ++p;
    if (p == r + 1) return false;
    while (p < end_ && isWs(b_[p])) ++p;
    if (p >= end_) return false;
    if (b_[p] != '\'' && !(b_[p] == '"' && !(sh_.flags & SqlDigestFlags::AnsiQuotes))) return false;
    r = p;
    skipLiteral();
    emit('?');
    return true;
}

bool Run::number(bool emitIt) {
    // r is at a sign, digit or '.'. When no number is found, r is left unchanged. With emitIt
    // false, inList consumes numbers without writing anything.
    size_t p = r;
    bool sign = false;
    if (b_[p] == '+' || b_[p] == '-') {
        sign = true;
        ++p;
    }
    if (p >= end_) return false;
    size_t q;
    // Hexadecimal or binary forms such as 0x1F or 0b101; the run takes every hex-class byte after
    // the prefix.
    if (b_[p] == '0' && p + 2 < end_ &&
        (b_[p + 1] == 'x' || b_[p + 1] == 'X' || b_[p + 1] == 'b' || b_[p + 1] == 'B') && isHex(b_[p + 2])) {
        q = p + 2;
        while (q < end_ && isHex(b_[q])) ++q;
    } else {
        const bool startsWithDot = b_[p] == '.';
        q = p;
        size_t digits = 0;
        while (q < end_ && isDigit(b_[q])) ++q, ++digits;
        if (q < end_ && b_[q] == '.') {
            ++q;
            while (q < end_ && isDigit(b_[q])) ++q, ++digits;
        }
        if (digits == 0) return false;
        // An exponent counts only when digits follow, so in "1e" the 'e' makes the whole text a
        // non-number at the check below.
        if (q < end_ && (b_[q] == 'e' || b_[q] == 'E')) {
            size_t e = q + 1;
            if (e < end_ && (b_[e] == '+' || b_[e] == '-')) ++e;
            if (e < end_ && isDigit(b_[e])) {
                while (e < end_ && isDigit(b_[e])) ++e;
                q = e;
            }
        }
        if (startsWithDot && !sign) {
            // t.5 or x?.1 are parts of a qualified name, not numbers.
            char l = last();
            if (l == '?' || l == '_' || isLetter(l) || isDigit(l)) return false;
        }
    }
    // A number running into a letter or '_' is a word, so "1abc" goes to word().
    if (q < end_ && (isLetter(b_[q]) || b_[q] == '_')) return false;
    if (emitIt) {
        // The sign is kept only when the output before it reads as an operand. "x-1" gives "x-?"
        // and "1 -1" gives "? -?", but "(-1" gives "(?".
        if (sign) {
            char l = last();
            if (l == '?' || l == '_' || isLetter(l) || (l == ' ' && w >= 2 && b_[w - 2] == '?')) emit(b_[r]);
        }
        emit('?');
    }
    r = q;
    return true;
}

void Run::numberRun() {
    // r is at a hex-class byte inside a word. "user42" gives "user?". "a1" gives "a?". In "ab1"
    // the two hex letters before the digit join the number, giving "?".
    size_t s = r;
    while (r < end_ && isHex(b_[r])) ++r;
    size_t skipped = r - s;
    size_t t = w;
    while (t > 0 && (isHex(b_[t - 1]) || b_[t - 1] == '?')) --t;
    size_t run = w - t;
    if (run > 1 || skipped > 1 || (run == 1 && b_[w - 1] == '?')) w = t;
    emit('?');
}

// One name: a collapsible prefix, or the word copied lowered with its number runs
// replaced by "?".
void Run::copyWordPart() {
    // Take the prefix "tmp_": "TMP_orders_7" gives "tmp_?". The prefix is written as configured,
    // and the whole rest of the word becomes one '?'. A prefix that would cross limit_ or end_ is
    // not tried.
    if (sh_.config.MayStartPrefix(static_cast<uint8_t>(lower(b_[r])))) {
        for (const auto& p : sh_.config.CollapsiblePrefixes()) {
            if (p.empty() || r + p.size() > limit_ || r + p.size() > end_) continue;
            if (!std::equal(p.begin(), p.end(), b_ + r, [](char a, char c) { return lower(a) == lower(c); })) continue;
            for (char c : p) emit(c);
            r += p.size();
            size_t s = r;
            while (r < end_ && isWordByte(b_[r])) ++r;
            if (r > s) emit('?');
            return;
        }
    }
    // A word already ending in "_" (as in "_ab12" or a quoted name part) may start
    // with a hexadecimal number run.
    if (isHexLetter(b_[r]) && last() == '_') hexRunAfterUnderscore();
    // Local copies of the positions: the buffer is char, so stores into it would
    // otherwise force w and r back to memory on every byte. Within a run of letters
    // the write position trails the read position by a fixed gap.
    char* const b = b_;
    const size_t end = end_;
    size_t rr = r;
    size_t gap = r - w;
    // The loop stops at the first non-word byte. Digits hand over to numberRun, and '_' followed
    // by a hex letter hands over to hexRunAfterUnderscore. Both move w and r, so the gap is
    // recomputed after them.
    while (rr < end) {
        const char c = b[rr];
        const uint8_t cls = kClass[static_cast<uint8_t>(c)];
        if (!(cls & kWordByte)) break;
        if (cls & kDigit) {
            r = rr;
            w = rr - gap;
            numberRun();
            rr = r;
            gap = r - w;
            continue;
        }
        b[rr - gap] = lower(c);
        ++rr;
        if (c == '_' && rr < end && isHexLetter(b[rr])) {
            r = rr;
            w = rr - gap;
            hexRunAfterUnderscore();
            rr = r;
            gap = r - w;
        }
    }
    r = rr;
    w = rr - gap;
}

void Run::hexRunAfterUnderscore() {
    // id_ab12: hexadecimal letters after "_" that run into a digit are a number.
    size_t p = r;
    while (p < end_ && isHexLetter(b_[p])) ++p;
    if (p < end_ && isDigit(b_[p])) numberRun();
}

Stop Run::word() {
    size_t start = w;
    copyWordPart();
    const char l = last();
    if (l == 'l') {
        // Both "=null" and "= null" become "=?". Output ending in "true" or "false" also becomes
        // '?'.
        if (w > 5 && (outEndsWith("=null") || outEndsWith("= null"))) {
            w -= 4;
            emit('?');
        }
    } else if (l == 'e') {
        if (w > 5 && outEndsWith("true")) {
            w -= 4;
            emit('?');
        } else if (w > 6 && outEndsWith("false")) {
            w -= 5;
            emit('?');
        }
    }
    if (w > limit_) {
        // A word read on past the limit: drop it with the blank before it.
        while (w > 0 && (isLetter(b_[w - 1]) || b_[w - 1] == '_' || b_[w - 1] == '?')) --w;
        if (w > 0) --w;
        return Stop::End;
    }
    // The clamp keeps the span given to keyword() from having a negative length.
    if (start > w) start = w;
    keyword(start);
    return Stop::End;
}

void Run::quotedIdentifier() {
    // r is at a backtick, or at a double quote under ANSI quotes. The quotes are kept, word parts
    // inside go through copyWordPart (lowered, numbers as '?'), doubled quotes stay doubled, and
    // an unclosed identifier runs to end_.
    size_t start = w;
    const char q = b_[r];
    emit(q);
    ++r;
    while (r < end_) {
        char c = b_[r];
        if (c == q) {
            if (r + 1 < end_ && b_[r + 1] == q) {
                emit(q);
                emit(q);
                r += 2;
                continue;
            }
            emit(q);
            ++r;
            break;
        }
        if (isWordByte(c)) {
            copyWordPart();
            continue;
        }
        b_[w++] = lower(c);
        ++r;
    }
    // An identifier that crosses the limit is dropped whole, together with the blank before it.
    if (w > limit_) {
        w = start;
        if (w > 0 && b_[w - 1] == ' ') --w;
        return;
    }
    // A quoted table name is recorded with its quotes.
    if (expectTable_) {
        expectTable_ = false;
        tables_.emplace_back(b_ + start, w - start);
        tablesLength_ += w - start;
    }
}

bool Run::subqueryAfterSelect() {
    // The output must end in "select" right after "(". On return r is past the matching ')', or at
    // end_.
    bool endedInput = false;
    if (!subquery(endedInput)) return false;
    if (endedInput) {
        r = end_;
    } else {
        closeParen();
    }
    return true;
}

void Run::keyword(size_t start) {
    std::string_view kw(b_ + start, w - start);
    if (!sh_.tracking) {
        // Nothing to strip or collapse: only subqueries matter.
        if (kw.size() == 6 && start > 0 && b_[start - 1] == '(' && kw == "select") subqueryAfterSelect();
        return;
    }
    const bool first = !sawFirstWord_;
    sawFirstWord_ = true;
    // The first word of a statement narrows the modes. "select" keeps all of them, "explain" keeps
    // only select stripping, "update" keeps update, "insert" and "replace" keep insert, and any
    // other word turns all three off.
    if (first) {
        if (kw == "select") {
        } else if (kw == "explain") {
            ins_ = upd_ = Mode::Off;
        } else if (kw == "update") {
            sel_ = ins_ = Mode::Off;
        } else if (kw == "insert" || kw == "replace") {
            sel_ = upd_ = Mode::Off;
        } else {
            sel_ = upd_ = ins_ = Mode::Off;
        }
    }
    // No keyword below has fewer than 3 or more than 9 bytes. A word like that after "from" or
    // "join", for example a two-letter table name, is still taken as a table.
    if (kw.size() < 3 || kw.size() > 9) {
        if (expectTable_) {
            expectTable_ = false;
            tables_.emplace_back(kw);
            tablesLength_ += kw.size();
        }
        return;
    }
    auto whereEnds = [&] {
        if (wherePos_ != kNoPos && whereEnd_ == kNoPos) whereEnd_ = start;
    };
    auto tablesEnd = [&] {
        if (tablesPos_ != kNoPos && tablesEnd_ == kNoPos) tablesEnd_ = start;
    };
    bool tableWord = false;
    switch (kw[0]) {
        case 's':
            if (kw == "select") {
                sawSelect_ = true;
                // Only the first select at which select stripping is on opens a column list, and
                // it turns INSERT and UPDATE stripping off.
                if (sel_ != Mode::Off && selPos_ == kNoPos && !selResolved_) {
                    selPos_ = w;
                    selDepth_ = depth_;
                    ins_ = upd_ = Mode::Off;
                }
                // When nesting is exhausted the subquery is not started and its words stay in this
                // Run.
                if (start > 0 && b_[start - 1] == '(' && subqueryAfterSelect()) return;
            } else if (kw == "set") {
                // For UPDATE the span restarts after "set", so the table list between "update" and
                // "set" survives.
                if (updPos_ != kNoPos && !updResolved_ && depth_ == 0) updPos_ = w;
                // INSERT ... SET: the columns become " <columns>" and r jumps to end_, so the rest
                // of the statement is skipped.
                if (insPos_ != kNoPos) {
                    if (w + 10 <= end_) emitText(" <columns>");
                    insPos_ = kNoPos;
                    r = end_;
                    return;
                }
            }
            break;
        case 'f':
            if (kw == "from") {
                if (selPos_ != kNoPos && !selResolved_ && depth_ == selDepth_) {
                    selResolved_ = true;
                    // " <columns> " is 11 bytes and replaceSpan only shrinks, so a list shorter
                    // than 12 bytes, as in "select a, b from t", is left and its start forgotten.
                    if (start >= selPos_ + 12) {
                        selEnd_ = start;
                    } else {
                        selPos_ = kNoPos;
                    }
                }
                // Returning here keeps "from" itself from being taken as the table.
                if (sh_.tables != Mode::Off && !inVersion_ && sawSelect_) {
                    expectTable_ = true;
                    if (tablesPos_ == kNoPos) tablesPos_ = w;
                    return;
                }
            } else if (kw == "for" || kw == "fetch") {
                whereEnds();
            }
            break;
        case 'j':
            if (kw == "join" && sh_.tables != Mode::Off && !inVersion_ && sawSelect_) {
                expectTable_ = true;
                return;
            }
            break;
        case 'u':
            if (kw == "update") {
                // "update" opens a column list only as the statement's first word.
                if (first && upd_ != Mode::Off) {
                    updPos_ = w;
                    sel_ = ins_ = Mode::Off;
                }
            } else if (kw == "union") {
                whereEnds();
            }
            break;
        case 'i':
            if (kw == "insert") {
                tableWord = true;
            } else if (kw == "intersect" || kw == "into") {
                whereEnds();
            }
            break;
        case 'r':
            if (kw == "replace") tableWord = true;
            break;
        case 'w':
            if (kw == "where") {
                // The same 12-byte rule as for the select list applies, because the marker is "
                // <columns> ".
                if (updPos_ != kNoPos && !updResolved_ && depth_ == 0) {
                    updResolved_ = true;
                    if (start >= updPos_ + 12) {
                        updEnd_ = start;
                    } else {
                        updPos_ = kNoPos;
                    }
                }
                // Only the first "where" of a statement starts the conditions; it also closes the
                // table span.
                if (sh_.where != Mode::Off && !inVersion_ && wherePos_ == kNoPos) wherePos_ = w;
                tablesEnd();
            } else if (kw == "window") {
                whereEnds();
            }
            break;
        case 'l':
            if (kw == "limit") {
                whereEnds();
                tablesEnd();
            } else if (kw == "lock") {
                whereEnds();
            }
            break;
        case 'g':
            if (kw == "group") {
                whereEnds();
                tablesEnd();
            }
            break;
        case 'o':
            if (kw == "order") {
                whereEnds();
                tablesEnd();
            } else if (kw == "offset") {
                whereEnds();
            }
            break;
        case 'h':
            if (kw == "having") {
                whereEnds();
                tablesEnd();
            }
            break;
        case 'e':
            if (kw == "except") whereEnds();
            break;
        case 'p':
            if (kw == "procedure") whereEnds();
            break;
        default: break;
    }
    // insPos_ sits right after "insert" or "replace", so openParen replaces the column list that
    // follows with "(...)".
    if (tableWord && first && ins_ != Mode::Off) {
        insPos_ = w;
        sel_ = upd_ = Mode::Off;
    }
    // A keyword can itself be the expected table name.
    if (expectTable_) {
        expectTable_ = false;
        tables_.emplace_back(kw);
        tablesLength_ += kw.size();
    }
}

bool Run::subquery(bool& endedInput) {
    // At kMaxNesting the call is refused and the text stays in this Run.
    if (nesting_ >= kMaxNesting) return false;
    // The caller has just written "select", so w >= 6 and base is where that word starts in the
    // output. The sub Run sees the buffer from base, so its positions and limits are shifted by
    // base.
    const size_t base = w - 6;
    // A subquery in a table position is recorded as "...", which BuildTablesText turns into a
    // trailing "...".
    if (expectTable_) {
        expectTable_ = false;
        tables_.emplace_back("...");
        tablesLength_ += 3;
    }
    Run sub(sh_, b_ + base, limit_ > base ? limit_ - base : 0, end_ - base, nesting_ + 1, true, true);
    sub.w = 6;
    sub.r = r - base;
    // keyword(0) makes "select" the sub Run's first keyword, which opens its column list when
    // select stripping applies.
    sub.keyword(0);
    Stop st = sub.scan();
    sub.endStatement(st == Stop::Paren);
    sub.trimTrailing();
    size_t len = sub.w;
    // When the kept part has no blank at all, even "select" is dropped.
    if (base + len > limit_) {
        // Keep whole words only.
        size_t blank = std::string_view(b_ + base, len).rfind(' ');
        len = blank == std::string_view::npos ? 0 : blank;
    }
    w = base + len;
    r = base + sub.r;
    // True when the sub Run stopped without meeting its ')', or when that ')' was the last byte
    // read.
    endedInput = st != Stop::Paren || r >= end_;
    return true;
}

void Run::closeParen() {
    // The blank before ')' is dropped. Overflow groups were pushed last, so they are popped first.
    if (last() == ' ') --w;
    emit(')');
    ++r;
    if (depth_ > 0) --depth_;
    if (groupOverflow_ > 0) {
        --groupOverflow_;
    } else if (groupCount_ > 0) {
        groupClosed(groups_[--groupCount_]);
    }
}

void Run::groupClosed(size_t open) {
    // (?,?),(?,?),(?,?): a copy of the group just before is dropped.
    if (open >= lastClose_ && w >= lastClose_) {
        // The segment includes the separator written since the last kept group. In "x
        // (a,b),(a,b),(a,b)" the second group is compared with " (a,b)" and kept, while the third
        // matches ",(a,b)" and is dropped, giving "x (a,b),(a,b)".
        size_t seg = w - lastClose_;
        if (seg > 1 && lastClose_ >= seg && std::memcmp(b_ + lastClose_ - seg, b_ + lastClose_, seg) == 0) {
            w = lastClose_;
            return;
        }
    }
    lastClose_ = w;
}

Stop Run::openParen() {
    const size_t open = w;
    emit('(');
    ++r;
    if (insPos_ != kNoPos) {
        // "insert into t (a,b) values (1,2)" ends as "insert into t (...)", and InsertStop ends
        // the digest there.
        if (w + 4 <= limit_) emitText("...)");
        return Stop::InsertStop;
    }
    // The keyword before "(", with or without one blank between.
    size_t k = open;
    if (k > 0 && b_[k - 1] == ' ') --k;
    auto before = [&](std::string_view word, bool needBoundary) {
        if (k < word.size() + 1) return false;
        if (std::memcmp(b_ + k - word.size(), word.data(), word.size()) != 0) return false;
        return !needBoundary || !isWordByte(b_[k - word.size() - 1]);
    };
    if (before("in", true)) return inList(open);
    // "field" is matched without a word boundary, so any word ending in "field" before "(" counts.
    if (before("values", true) || before("value", true) || before("field", false)) {
        valuesList(open);
        return Stop::End;
    }
    if (groupCount_ < kMaxGroups) {
        groups_[groupCount_++] = open;
    } else {
        ++groupOverflow_;
    }
    ++depth_;
    skipWs();
    return Stop::End;
}

Stop Run::inList(size_t open) {
    // "id IN (1, 'a', NULL)" gives "id in (?)". Words other than null are copied as read, not
    // lowered. The list stops at any other byte, leaving that byte and what follows to scan().
    const bool dqIsString = !(sh_.flags & SqlDigestFlags::AnsiQuotes);
    bool seen = false;
    while (r < limit_) {
        char c = b_[r];
        if (isWs(c)) {
            ++r;
        } else if (c == '/' && r + 1 < end_ && b_[r + 1] == '*') {
            comment();
        } else if (c == '\'' || (c == '"' && dqIsString)) {
            skipLiteral();
            seen = true;
        } else if (c == '?' || c == ',') {
            ++r;
            seen = true;
        } else if ((isDigit(c) || c == '.' || c == '+' || c == '-') && number(false)) {
            seen = true;
        } else if (isLetter(c)) {
            size_t s = r;
            while (r < end_ && isWordByte(b_[r])) ++r;
            std::string_view word(b_ + s, r - s);
            if (equalsNoCase(word, "null")) {
                seen = true;
            } else if (!seen && equalsNoCase(word, "select")) {
                emitText("select");
                bool endedInput = false;
                if (subquery(endedInput)) {
                    if (endedInput) {
                        r = end_;
                        return Stop::End;
                    }
                    emit(')');
                    ++r;
                    groupClosed(open);
                    return Stop::End;
                }
                // Too deep to nest: the subquery stays as text.
            } else {
                std::memmove(b_ + w, word.data(), word.size());
                w += word.size();
            }
        } else {
            break;
        }
    }
    if (seen) emit('?');
    if (r < limit_ && b_[r] == ')') {
        emit(')');
        ++r;
        groupClosed(open);
    }
    return Stop::End;
}

void Run::valuesList(size_t open) {
    // Everything up to a terminator at depth 0 is consumed, so several groups collapse into one.
    // "VALUES (1,'a'),(2,'b') ON ..." gives "values (?) on ...".
    const bool ansi = sh_.flags & SqlDigestFlags::AnsiQuotes;
    int depth = 1;
    bool nonEmpty = false;
    bool trailingComma = false;
    while (r < limit_) {
        char c = b_[r];
        if (c == '(') {
            ++depth;
            trailingComma = false;
            ++r;
        } else if (c == ')') {
            // A ')' at depth 0 belongs to an enclosing group and ends the list without being
            // consumed.
            if (depth == 0) break;
            --depth;
            ++r;
        } else if (c == '\'' || (c == '"' && !ansi)) {
            skipLiteral();
            nonEmpty = true;
        } else if (c == '/') {
            if (r + 1 < end_ && b_[r + 1] == '*') {
                comment();
            } else {
                ++r;
            }
        } else if (c == ',') {
            // A comma between groups at depth 0 is written back only if the list stops before the
            // limit.
            if (depth == 0) trailingComma = true;
            ++r;
        } else if (depth >= 1) {
            if (!isWs(c)) nonEmpty = true;
            ++r;
        } else if ((kClass[static_cast<uint8_t>(c)] & kTerminator) || (c == '"' && ansi) ||
                   (c == '!' && r + 1 < end_ && b_[r + 1] == '=')) {
            break;
        } else {
            ++r;
        }
    }
    // A list cut off by the limit gets no trailing comma and no trailing blank.
    const bool stopBeforeLimit = r < limit_;
    if (nonEmpty && w + 1 <= limit_) emit('?');
    if (w + 1 <= limit_) emit(')');
    if (trailingComma && stopBeforeLimit && w + 1 <= limit_) emit(',');
    if (stopBeforeLimit && r > 0 && isWs(b_[r - 1]) && w + 1 <= limit_) emit(' ');
    groupClosed(open);
}

Stop Run::semicolon() {
    // Only the outermost Run truncates; nested Runs take their semicolons as plain separators.
    if ((sh_.flags & SqlDigestFlags::TruncateMultiStatements) && !nested_) {
        if (last() == ' ') --w;
        endStatement(false);
        ++r;
        // The rest is digested only for its tags (and comments).
        Run rest(sh_, b_ + r, limit_ > r ? limit_ - r : 0, end_ - r, nesting_ + 1, true, false);
        rest.skipWs();
        Stop st = rest.scan();
        if (st != Stop::InsertStop) rest.endStatement(false);
        rest.trimTrailing();
        // "select 1; select 2" gives "select ?;..." and Digest marks the result truncated. When
        // only blanks or comments follow, the ';' is dropped instead.
        if (rest.w > 0) {
            for (char c : std::string_view(";...")) {
                if (w + 1 <= limit_) emit(c);
            }
            return Stop::MultiStop;
        }
        r = end_;
        return Stop::End;
    }
    // Otherwise the statements are digested one after another, and each starts with fresh
    // positions and modes.
    endStatement(false);
    emit(';');
    ++r;
    resetStatement();
    return Stop::End;
}

Stop Run::scan() {
    const bool ansi = sh_.flags & SqlDigestFlags::AnsiQuotes;
    while (r < limit_) {
        const char c = b_[r];
        if (isWs(c)) {
            ++r;
            skipWs();
            // No blank is written at the start of the output, and never two blanks in a row.
            if (w > 0 && b_[w - 1] != ' ') emit(' ');
            continue;
        }
        if (isLetter(c)) {
            // b'..', x'..' and n'..' literals become '?'.
            if ((c == 'b' || c == 'B' || c == 'x' || c == 'X' || c == 'n' || c == 'N') && r + 1 < end_ &&
                b_[r + 1] == '\'') {
                ++r;
                skipLiteral();
                emit('?');
                continue;
            }
            Stop st = word();
            if (st != Stop::End) return st;
            continue;
        }
        switch (c) {
            case '/':
                if (r + 1 < end_ && b_[r + 1] == '*') {
                    if (isVersionComment()) {
                        emitText("/*!");
                        r += 3;
                        inVersion_ = true;
                    } else if (isMariadbVersionComment()) {
                        emitText("/*!");
                        r += 4;
                        inVersion_ = true;
                    } else {
                        comment();
                        // Unlike a plain whitespace run, a comment followed by whitespace
                        // leaves its blank even at the very start of the digest.
                        if (r < end_ && isWs(b_[r]) && last() != ' ') emit(' ');
                    }
                    continue;
                }
                break;
            case '*':
                if (r + 1 < end_ && b_[r + 1] == '/') {
                    emit('*');
                    emit('/');
                    r += 2;
                    inVersion_ = false;
                    continue;
                }
                break;
            case '-':
                if (r + 1 < end_ && b_[r + 1] == '-') {
                    // "--" as the last two bytes ends the scan. Without whitespace after it, it is
                    // an ordinary pair of minus signs.
                    if (r + 2 >= end_) {
                        r = end_;
                        return Stop::End;
                    }
                    if (isWs(b_[r + 2])) {
                        lineComment(2);
                        continue;
                    }
                }
                break;
            case '#': lineComment(1); continue;
            case '\'':
                skipLiteral();
                emit('?');
                continue;
            case '"':
                if (ansi) {
                    quotedIdentifier();
                } else {
                    skipLiteral();
                    emit('?');
                }
                continue;
            case '`': quotedIdentifier(); continue;
            case '_':
                if (introducer()) continue;
                break;
            case '(': {
                Stop st = openParen();
                if (st != Stop::End) return st;
                continue;
            }
            case ')':
                // In a subquery Run, a ')' at depth 0 closes the subquery, and r stays on it for
                // the caller.
                if (stopAtParen_ && depth_ == 0) return Stop::Paren;
                closeParen();
                continue;
            case '<':
            case '=':
            case '>':
                // Comparisons get no blanks around them: "a = 1" gives "a=?".
                if (last() == ' ') --w;
                emit(c);
                ++r;
                skipWs();
                continue;
            case ':':
            case '!':
                // For ":=" and "!=" the blank before is dropped, and the '=' then goes through the
                // case above.
                if (r + 1 < end_ && b_[r + 1] == '=') {
                    if (last() == ' ') --w;
                    emit(c);
                    ++r;
                    continue;
                }
                break;
            case ';': {
                Stop st = semicolon();
                if (st != Stop::End) return st;
                continue;
            }
            default: break;
        }
        if (isDigit(c) || c == '.' || c == '+' || c == '-') {
            if (number(true)) continue;
            if (isDigit(c)) {
                Stop st = word();
                if (st != Stop::End) return st;
                continue;
            }
            // A dot that starts no number joins names: "t . col" gives "t.col".
            if (c == '.' && !inVersion_) {
                if (last() == ' ') {
                    b_[w - 1] = '.';
                } else {
                    emit('.');
                }
                ++r;
                skipWs();
                continue;
            }
        }
        // Anything else passes through: operators, commas, non-ASCII bytes.
        b_[w++] = c;
        ++r;
    }
    return Stop::End;
}

void Run::replaceSpan(size_t s, size_t e, std::string_view text) {
    // Only spans longer than their marker are replaced, so the output only shrinks.
    // A position made stale by an earlier removal leaves the output alone.
    if (s > e || e > w || text.size() >= e - s) return;
    std::memcpy(b_ + s, text.data(), text.size());
    std::memmove(b_ + s + text.size(), b_ + e, w - e);
    const size_t delta = (e - s) - text.size();
    w -= delta;
    // Positions after the span shift by the removed length, and positions strictly inside it are
    // forgotten. The table positions are not in this list; endStatement uses them before any other
    // replacement.
    for (size_t* p : {&selPos_, &selEnd_, &updPos_, &updEnd_, &insPos_, &wherePos_, &whereEnd_}) {
        if (*p == kNoPos) continue;
        if (*p >= e) {
            *p -= delta;
        } else if (*p > s) {
            *p = kNoPos;
        }
    }
}

void Run::cutAt(size_t pos, std::string_view text) {
    // The output ends at pos followed by `text`, and every position past pos is forgotten. Nothing
    // happens when pos lies beyond the output or the text would cross end_.
    if (pos > w || pos + text.size() > end_) return;
    if (!text.empty()) std::memcpy(b_ + pos, text.data(), text.size());
    w = pos + text.size();
    for (size_t* p : {&selPos_, &selEnd_, &updPos_, &updEnd_, &insPos_, &wherePos_, &whereEnd_}) {
        if (*p != kNoPos && *p > pos) *p = kNoPos;
    }
}

void Run::endStatement(bool byParen) {
    // The order is tables first, then one column list (select before update before a pending
    // insert), then WHERE. The positions are reset afterwards, while the modes are kept until
    // resetStatement.
    const DigestConfig& config = sh_.config;
    if (tablesPos_ != kNoPos && (sh_.tables == Mode::On || matches(config.TablesPattern()))) {
        std::string text = BuildTablesText(tables_, tablesLength_);
        if (tablesEnd_ != kNoPos) {
            replaceSpan(tablesPos_, tablesEnd_, text);
        } else if (tablesPos_ <= w && text.size() < r - tablesPos_) {
            cutAt(tablesPos_, text);
        }
    }
    if (selEnd_ != kNoPos && selPos_ != kNoPos) {
        if (sel_ == Mode::On || matches(config.SelectPattern())) replaceSpan(selPos_, selEnd_, " <columns> ");
    } else if (updEnd_ != kNoPos && updPos_ != kNoPos) {
        if (upd_ == Mode::On || matches(config.UpdatePattern())) replaceSpan(updPos_, updEnd_, " <columns> ");
    } else if (!byParen) {
        // The statement ended before the keyword that closes its column list.
        size_t pos = kNoPos;
        bool applies = false;
        if (selPos_ != kNoPos && !selResolved_) {
            pos = selPos_;
            applies = sel_ == Mode::On || matches(config.SelectPattern());
        } else if (updPos_ != kNoPos && !updResolved_) {
            pos = updPos_;
            applies = upd_ == Mode::On || matches(config.UpdatePattern());
        } else if (insPos_ != kNoPos) {
            pos = insPos_;
            applies = ins_ == Mode::On;
        }
        if (pos != kNoPos && applies && pos <= w) {
            // When fewer than 10 bytes were read after the list start, " <columns>" would not
            // shrink the output, so the list is simply cut.
            if (r < pos + 10) {
                cutAt(pos, {});
            } else {
                cutAt(pos, " <columns>");
            }
        }
    }
    if (wherePos_ != kNoPos && wherePos_ <= w) {
        if (sh_.where == Mode::Pattern && !matches(config.WherePattern())) {
            // The pattern decides: nothing is collapsed.
        } else if (whereEnd_ != kNoPos) {
            // " <conditions> " is 14 bytes, so only longer spans are replaced. Unclosed conditions
            // need more than 13 bytes read for " <conditions>".
            if (whereEnd_ > wherePos_ + 14) replaceSpan(wherePos_, whereEnd_, " <conditions> ");
        } else if (r > wherePos_ + 13) {
            cutAt(wherePos_, " <conditions>");
        }
    }
    selPos_ = selEnd_ = updPos_ = updEnd_ = insPos_ = kNoPos;
    wherePos_ = whereEnd_ = tablesPos_ = tablesEnd_ = kNoPos;
    selResolved_ = updResolved_ = false;
    expectTable_ = false;
    tables_.clear();
    tablesLength_ = 0;
}

bool startsWithNoCase(std::string_view text, std::string_view lowerWord) {
    return text.size() >= lowerWord.size() && equalsNoCase(text.substr(0, lowerWord.size()), lowerWord);
}

}  // namespace

DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, const DigestConfig& config,
                    const BlacklistedTags& blacklist, std::string_view tagDelimiters) {
    DigestResult result;
    char* b = statement.data();
    const size_t n = statement.size();

    size_t end = n;
    size_t limit = n;
    bool truncated = false;
    // Take MaxLength 2048 and a 5000-byte statement: limit is 2048 and end is 2111. Tokens started
    // before 2048 may read up to 2111, and nothing after 2111 is looked at.
    if (!flags.Has(SqlDigestFlags::NoLengthLimit) && config.MaxLength() < n) {
        end = std::min<size_t>(n, static_cast<size_t>(config.MaxLength()) + 63);
        limit = config.MaxLength();
        truncated = true;
    }

    // Trigger words are found by a plain, case-sensitive search of the raw statement up to end.
    if (!config.TriggerWords().empty()) {
        std::string_view visible(b, end);
        for (const auto& word : config.TriggerWords()) {
            if (visible.find(word) != std::string_view::npos) {
                flags |= config.TriggerFlags();
                break;
            }
        }
    }

    const uint32_t f = flags.Bits;
    // The mode is On when the always flag is set, or when the on-truncate flag is set and the
    // statement was truncated. Otherwise it is Pattern when a pattern is configured. INSERT has no
    // on-truncate flag.
    auto mode = [&](uint32_t always, uint32_t onTruncate, const RE2* pattern) {
        if ((f & always) || (truncated && (f & onTruncate))) return Mode::On;
        return pattern ? Mode::Pattern : Mode::Off;
    };

    Shared sh{
        config,
        blacklist,
        f,
        config.NameDelimiter(),
        config.TagSeparator(),
        mode(SqlDigestFlags::StripSelectColumns, SqlDigestFlags::StripSelectColumnsOnTruncate, config.SelectPattern()),
        mode(SqlDigestFlags::StripUpdateColumns, SqlDigestFlags::StripUpdateColumnsOnTruncate, config.UpdatePattern()),
        mode(SqlDigestFlags::StripInsertColumns, 0, config.InsertPattern()),
        mode(SqlDigestFlags::CollapseSelectTables, SqlDigestFlags::CollapseSelectTablesOnTruncate,
             config.TablesPattern()),
        mode(SqlDigestFlags::CollapseWhere, SqlDigestFlags::CollapseWhereOnTruncate, config.WherePattern()),
        result.Tags,
        result.Comments};
    sh.tracking = sh.select != Mode::Off || sh.update != Mode::Off || sh.insert != Mode::Off ||
                  sh.tables != Mode::Off || sh.where != Mode::Off;
    // The argument overrides the configured delimiters only when it has exactly two bytes.
    if (tagDelimiters.size() == 2) {
        sh.nameDelimiter = tagDelimiters[0];
        sh.tagSeparator = tagDelimiters[1];
    }

    // Leading whitespace is skipped, so the INSERT head test below and the scan both start at the
    // first word.
    size_t r = 0;
    while (r < limit && isWs(b[r])) ++r;

    if (sh.insert == Mode::Pattern) {
        // The INSERT pattern is tested on the statement as it came, before the scan
        // overwrites it; only statements that can be INSERTs pay for it.
        std::string_view head(b + r, end - r);
        bool candidate =
            startsWithNoCase(head, "insert") || startsWithNoCase(head, "replace") || head.starts_with("/*");
        sh.insert =
            candidate && RE2::PartialMatch(std::string_view(b, end), *config.InsertPattern()) ? Mode::On : Mode::Off;
    }

    Run run(sh, b, limit, end, 0, false, false);
    run.r = r;
    Stop stop = run.scan();
    // After InsertStop the output is already complete: no endStatement, no trimming and no
    // stopword cut, and it is not marked truncated.
    if (stop == Stop::InsertStop) {
        result.Digest = std::string_view(b, run.w);
        result.Verb = GetVerb(result.Digest);
        truncated = false;
    } else {
        // After MultiStop, semicolon() has already ended the first statement.
        if (stop != Stop::MultiStop) run.endStatement(false);
        run.trimTrailing();
        std::string_view digest(b, run.w);
        // The verb is taken before the stopword cut.
        result.Verb = GetVerb(digest);
        size_t cut = digest.size();
        // With the stopword "from", "select ? from t" becomes "select ? from". Among several
        // matches, a later-starting word can still shorten the cut made by an earlier one.
        for (const auto& word : config.Stopwords()) {
            if (word.empty()) continue;
            size_t at = digest.find(word);
            if (at != std::string_view::npos && at < cut) cut = at + word.size();
        }
        result.Digest = digest.substr(0, std::min(cut, digest.size()));
        if (stop == Stop::MultiStop) truncated = true;
    }
    result.Truncated = truncated;
    if (!result.Comments.empty()) result.Comments += "*/";
    result.QueryID = RecurringIDFromString(result.Digest);
    return result;
}

DigestResult CustomDigest(std::span<char> statement, SqlDigestFlags flags, const DigestConfig& config,
                          const BlacklistedTags& blacklist) {
    // Every custom digest adds the Mysql flag.
    return Digest(statement, flags | SqlDigestFlags::Mysql, config, blacklist);
}

DigestResult CustomDigest(std::string& statement, SqlDigestFlags flags, const DigestConfig& config,
                          const BlacklistedTags& blacklist) {
    // The digest always starts at the buffer's first byte, so resizing leaves exactly the digest
    // in `statement`.
    DigestResult r = CustomDigest(std::span<char>(statement.data(), statement.size()), flags, config, blacklist);
    statement.resize(r.Digest.size());
    r.Digest = statement;
    return r;
}

namespace {

// The verb inside the first version comment of a digest ("/*!? set ... */"); none
// when the comment is not closed.
std::string versionCommentVerb(std::string_view d) {
    size_t i = d.find("/*!");
    if (i == std::string_view::npos || d.find("*/", i + 3) == std::string_view::npos) return {};
    i += 3;
    // The version number, as the digest wrote it.
    while (i < d.size() && (d[i] == '?' || isWs(d[i]) || d[i] == '(')) ++i;
    const size_t s = i;
    while (i < d.size() && ((d[i] >= 'a' && d[i] <= 'z') || (i > s && d[i] == '_'))) ++i;
    // A byte above '~' right after the letters gives no verb.
    if (i < d.size() && static_cast<uint8_t>(d[i]) > '~') return {};
    return std::string(d.substr(s, i - s));
}

}  // namespace

std::string GetVerb(std::string_view d) {
    size_t i = 0;
    while (i < d.size()) {
        if (d.substr(i, 3) == "/*!") {
            size_t close = d.find("*/", i + 3);
            i = close == std::string_view::npos ? d.size() : close + 2;
        } else if (isWs(d[i]) || d[i] == '(') {
            ++i;
        } else {
            break;
        }
    }
    size_t s = i;
    while (i < d.size() && ((d[i] >= 'a' && d[i] <= 'z') || (i > s && d[i] == '_'))) ++i;
    if (i < d.size() && static_cast<uint8_t>(d[i]) > '~') return {};
    if (i == s && s == d.size()) {
        // Nothing but version comments: their content is the statement (to a server of
        // that version), so the first one gives the verb.
        return versionCommentVerb(d);
    }
    return std::string(d.substr(s, i - s));
}

// `names` is taken by value, so the sort leaves the caller's list alone. {"b", "a", "..."} gives "
// <tables: a, b, ...> ", no names give " <tables> ", and only "..." gives " <tables: ...> ".
// Duplicates are kept.
std::string BuildTablesText(std::vector<std::string> names, size_t totalLength) {
    if (names.empty()) return " <tables> ";
    std::sort(names.begin(), names.end());
    std::string out;
    out.reserve(totalLength + 2 * names.size() + 16);
    out += " <tables: ";
    bool subquery = false;
    for (const auto& name : names) {
        if (name == "...") {
            subquery = true;
            continue;
        }
        out += name;
        out += ", ";
    }
    if (subquery) {
        out += "...> ";
    } else {
        out.resize(out.size() - 2);
        out += "> ";
    }
    return out;
}

}  // namespace ks
