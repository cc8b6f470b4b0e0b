#pragma once
// Statement text helpers of the decoder: the sql_mode and USE rules, comment removal,
// and the parsing of the debug-queries option.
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

// Parses the debug-queries option: ids separated by single blanks, each decimal or
// exactly 16 hexadecimal digits. Bad pieces are logged as warnings and skipped.
std::map<uint64_t, bool> ParseDebugQueries(std::string_view text);

}  // namespace ks::mysql
