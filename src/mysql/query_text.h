#pragma once
// Statement text helpers of the decoder: the sql_mode and USE rules, comment removal,
// and the two process-wide query filters (digest blacklist pattern, debug query ids).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::mysql {

// AnsiQuotes (0x10) when the SET statement's sql_mode names an ANSI-quoting mode,
// 0 when it names none, an error when the value cannot be evaluated.
Result<uint32_t> SqlModeAnsiQuotes(std::string_view text);

// The database a USE statement names, or empty when it names no valid one.
std::string UseStatementDatabase(std::string_view text);

// Removes block, "--" and "#" comments (not aware of quotes).
std::string removeComments(std::string_view text);

// Compiles the digest blacklist pattern; an empty pattern leaves the blacklist unset.
Error SetQueryBlacklistRegexp(std::string_view pattern);
// Whether a blacklist is set and matches the digest.
bool isBlacklistedDigest(std::string_view digest);

// Adds each id mapped to true to the debug query set.
void SetDebugQueries(const std::map<uint64_t, bool>& ids);
void ClearDebugQueries();
bool isDebugQuery(uint64_t id);

// Parses the debug-queries option: ids separated by single blanks, each decimal or
// exactly 16 hexadecimal digits. Bad pieces are logged as warnings and skipped.
std::map<uint64_t, bool> ParseDebugQueries(std::string_view text);

}  // namespace ks::mysql
