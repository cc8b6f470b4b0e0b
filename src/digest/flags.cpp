/*
 * Renders a SqlDigestFlags value as the names of its set bits, joined by " | ".
 */
#include "digest/flags.h"

#include <string_view>
#include <utility>

namespace ks {

// Walks kNames in table order rather than bit order, so 0x280 prints as "strip_insert_columns |
// strip_update_columns". Bits missing from the table never appear: the tag, comment, length-limit
// and where bits. A value with none of the listed bits gives an empty string.
std::string SqlDigestFlags::String() const {
    static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
        {Mysql, "mysql"},
        {Pgsql, "pgsql"},
        {Cstar, "cstar"},
        {AnsiQuotes, "ansi_quotes"},
        {StripSelectColumns, "strip_select_columns"},
        {StripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
        {StripInsertColumns, "strip_insert_columns"},
        {StripUpdateColumns, "strip_update_columns"},
        {StripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
        {CollapseSelectTables, "strip_select_tables_always"},
        {CollapseSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
        {TruncateMultiStatements, "truncate_multi_stmt"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if (Has(bit)) {
            if (!out.empty()) out += " | ";
            out += name;
        }
    }
    return out;
}

}  // namespace ks
