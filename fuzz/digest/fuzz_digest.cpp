// Random bytes with random flag sets and configurations through the digester. Checks
// that it stays inside its buffer, that its results hang together, and that digesting
// a digest again changes nothing for statements built from plain SQL bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "digest/config.h"
#include "digest/digester.h"
#include "digest/switches.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// Plain SQL bytes: no comment, quoted-identifier or operator shapes that a pass can
// create by joining its neighbours, and no VALUES or FIELD list, which swallows a "?"
// that an earlier pass wrote after it.
bool plainSql(std::string_view s) {
    std::string lowered;
    for (unsigned char c : s) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lowered.find("value") != std::string::npos || lowered.find("field") != std::string::npos) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
                  c == ',' || c == '.' || c == '(' || c == ')' || c == '=' || c == '\'' || c == '\n';
        if (!ok) return false;
    }
    return true;
}

// A configuration with its switches. Inputs pick one by two bytes; each is built the
// first time it is picked and kept, immutable, for later inputs. The cache is dropped
// whole when it grows large: every configuration holds its own compiled patterns.
struct Setup {
    std::shared_ptr<const ks::DigestConfig> config;
    std::unique_ptr<ks::DigestSwitches> switches;
};

// maxLength 200 stands for the default 2048.
Setup makeSetup(uint8_t maxLength, uint8_t choice) {
    ks::DigestSettings s;
    s.MaxDigestLength = maxLength < 200 ? maxLength : 2048;
    if (choice & 1) s.Stopwords = {"from", "where"};
    if (choice & 2) {
        s.DigestFlagTriggers = {"ORDER", "join"};
        s.TriggerFlags = "both";
    }
    if (choice & 4) s.StripColumnsRegexp = "a";
    if (choice & 8) s.CollapseTablesRegexpSelect = "t";
    if (choice & 16) s.CollapseWhereCondRegexp = "=";
    if (choice & 32) s.CollapsiblePrefixes = {"x", "T_", ""};
    if (choice & 64) s.TagBlacklist = {};
    auto config = ks::DigestConfig::Make(s);
    check(config.ok(), "configuration");
    return Setup{*config, std::make_unique<ks::DigestSwitches>(**config)};
}

const Setup& setupFor(uint8_t lengthChoice, uint8_t settingsChoice) {
    static std::map<std::pair<uint8_t, uint8_t>, Setup> built;
    const std::pair<uint8_t, uint8_t> key(lengthChoice < 200 ? lengthChoice : 200, settingsChoice & 127);
    auto it = built.find(key);
    if (it != built.end()) return it->second;
    if (built.size() >= 256) built.clear();
    return built.emplace(key, makeSetup(key.first, key.second)).first->second;
}

ks::DigestResult digestCopy(const std::string& text, std::vector<char>& buf, uint32_t flags, const Setup& setup,
                            std::string_view delimiters = {}) {
    // An exact-size heap copy, so any access past the end is caught.
    buf.assign(text.begin(), text.end());
    std::span<char> span(buf.data(), buf.size());
    if (buf.empty()) span = std::span<char>();
    return ks::Digest(span, flags | ks::SqlDigestFlags::Mysql, *setup.config, setup.switches->tagBlacklist, delimiters);
}

void validate(const ks::DigestResult& d, const std::vector<char>& buf) {
    check(d.Digest.size() <= buf.size(), "digest longer than input");
    check(d.Digest.empty() || d.Digest.data() == buf.data(), "digest not at buffer start");
    check(d.QueryID == ks::IDFromString(d.Digest), "query id");
    for (char c : d.Verb) check((c >= 'a' && c <= 'z') || c == '_', "verb bytes");
    for (const auto& t : d.Tags) check(!t.Name.empty() && !t.Value.empty(), "empty tag");
    check(d.Comments.empty() || (d.Comments.starts_with("/* ") && d.Comments.ends_with("*/")), "comments frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static const uint32_t kBits = 0x7FFF0 & ~ks::SqlDigestFlags::Pgsql & ~ks::SqlDigestFlags::Cstar;
    uint32_t flags = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) << 4 & kBits;
    const uint8_t lengthChoice = data[3];
    const uint8_t settingsChoice = data[4];
    const uint8_t delimiterChoice = data[5];
    std::string text(reinterpret_cast<const char*>(data + 6), size - 6);

    const Setup& setup = setupFor(lengthChoice, settingsChoice);
    static const char* kDelimiters[] = {"", "= ", ":,", "==", "x"};
    std::string_view delimiters = kDelimiters[delimiterChoice % 5];

    std::vector<char> buf;
    ks::DigestResult d = digestCopy(text, buf, flags, setup, delimiters);
    validate(d, buf);

    // A digest of a digest is a fixed point for plain SQL with no switches and no
    // limit. (The first re-digest may still change a little: "false2" becomes
    // "false?" and only then is "false" a word of its own that becomes "?".)
    if (plainSql(text)) {
        // The option defaults.
        static const Setup plain = makeSetup(200, 0);
        std::vector<char> b1, b3;
        ks::DigestResult once = digestCopy(text, b1, ks::SqlDigestFlags::NoLengthLimit, plain);
        std::string twiceText(ks::Digest(std::span<char>(b1.data(), once.Digest.size()),
                                         ks::SqlDigestFlags::Mysql | ks::SqlDigestFlags::NoLengthLimit, *plain.config,
                                         plain.switches->tagBlacklist)
                                  .Digest);
        ks::DigestResult thrice = digestCopy(twiceText, b3, ks::SqlDigestFlags::NoLengthLimit, plain);
        if (thrice.Digest != twiceText) {
            std::fprintf(stderr, "unstable:\n  input   [%s]\n  twice   [%s]\n  thrice  [%.*s]\n", text.c_str(),
                         twiceText.c_str(), static_cast<int>(thrice.Digest.size()), thrice.Digest.data());
            std::abort();
        }
    }
    return 0;
}
