#pragma once
// The process-wide settings as the digester reads them. Written at start-up through
// the functions of options.h; the blacklisted tag names have their own lock.
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ks::digest_internal {

inline std::array<bool, 256> prefixStarts(const std::vector<std::string>& prefixes) {
    std::array<bool, 256> starts{};
    for (const auto& p : prefixes) {
        if (p.empty()) continue;
        unsigned char c = static_cast<unsigned char>(p[0]);
        starts[c >= 'A' && c <= 'Z' ? c + 32 : c] = true;
    }
    return starts;
}

struct Settings {
    uint32_t maxLength = 2048;
    std::vector<std::string> prefixes{"temp_", "tmp_", "i_tmp_"};
    // Lower-cased first bytes of the prefixes: most words start with none of them.
    std::array<bool, 256> prefixStart = prefixStarts(prefixes);
    std::vector<std::string> stopwords;
    std::vector<std::string> triggerWords;
    uint32_t triggerFlags = 0;
    std::unique_ptr<RE2> insertPattern;
    std::unique_ptr<RE2> selectPattern;
    std::unique_ptr<RE2> updatePattern;
    std::unique_ptr<RE2> tablesPattern;
    std::unique_ptr<RE2> wherePattern;
    char tagDelimiters[2] = {'=', ' '};
};

Settings& settings();

// Blacklisted tag names; a null set means none.
struct Blacklist {
    std::mutex mu;
    std::unique_ptr<std::set<std::string, std::less<>>> names;
};
Blacklist& blacklist();

}  // namespace ks::digest_internal
