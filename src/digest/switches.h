#pragma once
// The few digest switches that change while the agent runs. One DigestSwitches is
// made by whoever starts the agent or a tool, and handed to whoever reads or changes
// them: the decoder (digest level), the digester (tag blacklist) and the metrics loop
// (which blacklists tags whose values multiply). The ANSI-quotes slot is not read
// yet: the decoder still keeps its own policy.
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/synchronized.h"
#include "digest/flags.h"

namespace ks {

class DigestConfig;

// Tag names whose tags are dropped. Grows at run time; read by every digest run
// that finds a tag.
class BlacklistedTags {
public:
    explicit BlacklistedTags(const std::vector<std::string>& names = {});

    // Empty names are ignored: no tag has one.
    void Add(std::string_view name);
    bool Contains(std::string_view name) const;
    std::vector<std::string> Names() const;

private:
    // The lock of this wrapper guards the set; nothing else is behind it.
    Synchronized<std::set<std::string, std::less<>>> names_;
};

// A run-time source of extra flags that makes digests coarser when too many
// distinct digests appear. The table is fixed at construction; only the level moves,
// as one atomic value, so reading the flags takes no lock.
class DigestLevel {
public:
    explicit DigestLevel(std::vector<SqlDigestFlags> table) : table_(std::move(table)) {}

    // One level up: false when already at the top.
    bool Increase();
    // Back to level 0.
    void Reset() { level_.store(0, std::memory_order_relaxed); }
    SqlDigestFlags GetFlags() const {
        return table_.empty() ? SqlDigestFlags() : table_[level_.load(std::memory_order_relaxed)];
    }
    int Level() const { return static_cast<int>(level_.load(std::memory_order_relaxed)); }

private:
    const std::vector<SqlDigestFlags> table_;
    std::atomic<size_t> level_{0};
};

// Whether a double quote starts an identifier (ANSI_QUOTES) or a string: fixed off or
// on, or following the server's sql_mode from a stated default.
enum class AnsiQuotesPolicy : uint32_t {
    Off = 0,
    AutoOff = 1,
    AutoOn = 2,
    On = 3,
};

// Each member guards itself: the blacklist behind its own lock, the level and the
// ANSI-quotes policy as atomic values. No lock is held across members.
struct DigestSwitches {
    // The option defaults: tag blacklist "uuid".
    DigestSwitches();
    // The blacklist starts from the configured one.
    explicit DigestSwitches(const DigestConfig& config);
    explicit DigestSwitches(const std::vector<std::string>& blacklistedTags);

    BlacklistedTags tagBlacklist;
    // The MySQL digest level: level 1 strips SELECT, UPDATE and INSERT columns.
    DigestLevel level;
    std::atomic<AnsiQuotesPolicy> ansiQuotes{AnsiQuotesPolicy::AutoOff};
};

}  // namespace ks
