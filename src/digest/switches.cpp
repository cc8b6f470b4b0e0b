/*
 * Keeps the digest switches that change at run time: a locked, sorted set of blacklisted tag
 * names, and a digest level that steps through a fixed table of MySQL flag sets by
 * compare-and-swap, without a lock. The constructors seed the blacklist from a list or a
 * configuration.
 */
#include "digest/switches.h"

#include "digest/config.h"

namespace ks {

namespace {

// Level 0 adds nothing; level 1 strips SELECT, UPDATE and INSERT columns.
std::vector<SqlDigestFlags> mysqlLevels() {
    // Two entries, so Increase can move once, from level 0 to level 1, and then returns false.
    return {SqlDigestFlags(0), SqlDigestFlags(SqlDigestFlags::StripSelectColumns | SqlDigestFlags::StripUpdateColumns |
                                              SqlDigestFlags::StripInsertColumns)};
}

}  // namespace

BlacklistedTags::BlacklistedTags(const std::vector<std::string>& names) {
    // Each name goes through Add, so empty names in the configured list are dropped too.
    for (const auto& n : names) Add(n);
}

void BlacklistedTags::Add(std::string_view name) {
    if (name.empty()) return;
    names_.withLock([&](auto& set) { set.emplace(name); });
}

bool BlacklistedTags::Contains(std::string_view name) const {
    return names_.withLock([&](const auto& set) { return set.find(name) != set.end(); });
}

std::vector<std::string> BlacklistedTags::Names() const {
    return names_.withLock([](const auto& set) { return std::vector<std::string>(set.begin(), set.end()); });
}

bool DigestLevel::Increase() {
    size_t level = level_.load(std::memory_order_relaxed);
    do {
        // On a failed exchange, compare_exchange_weak reloads level, so the bound is checked again
        // on the fresh value. With the two-entry table, level 1 gives 1+1 >= 2 and false; an empty
        // table never moves.
        if (level + 1 >= table_.size()) return false;
    } while (!level_.compare_exchange_weak(level, level + 1, std::memory_order_relaxed));
    return true;
}

DigestSwitches::DigestSwitches() : DigestSwitches(DigestConfig().InitialTagBlacklist()) {}

DigestSwitches::DigestSwitches(const DigestConfig& config) : DigestSwitches(config.InitialTagBlacklist()) {}

DigestSwitches::DigestSwitches(const std::vector<std::string>& blacklistedTags)
    : tagBlacklist(blacklistedTags), level(mysqlLevels()) {}

}  // namespace ks
