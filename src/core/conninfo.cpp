/*
 * Converts connection hints to and from MetricAgentData records. The record's name carries the
 * origin, and its value holds five newline-separated lines: id, user, database, query id and
 * running seconds. Decoding yields an all-empty Conninfo on any malformed input.
 * IsConninfoImportant decodes the record, so a malformed or foreign record has runtime 0 and is
 * never important.
 */
#include "core/conninfo.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace ks {

namespace {

bool parseU64(std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The whole text must be digits. "12x", "+5", "-5" and values past uint64_t all fail, because
    // from_chars for an unsigned type accepts no sign.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Conninfo DecodeConninfo(const MetricAgentData* m) {
    if (!m || m->Type != static_cast<uint8_t>(MetricAgentDataType::ConnInfo)) return {};
    std::string_view lines[5];
    size_t count = 0;
    std::string_view v(m->Value);
    for (;;) {
        const size_t nl = v.find('\n');
        // The check comes before the store, so a sixth line is rejected without writing past the
        // five-slot array.
        if (count == 5) return {};  // a sixth line
        lines[count++] = v.substr(0, nl);
        if (nl == std::string_view::npos) break;
        v.remove_prefix(nl + 1);
    }
    // A value without any line break yields count 1 and is rejected here, as is an empty id line.
    if (count != 5 || lines[0].empty()) return {};
    uint64_t secs = 0;
    uint64_t queryId = 0;
    // The running time must fit int64_t before the cast below; 2^63 is rejected.
    if (!parseU64(lines[4], secs) || secs > uint64_t(std::numeric_limits<int64_t>::max())) return {};
    if (!parseU64(lines[3], queryId)) return {};
    Conninfo h;
    h.connId = std::string(lines[0]);
    h.origin = m->Name;
    h.user = std::string(lines[1]);
    h.database = std::string(lines[2]);
    h.queryId = queryId;
    h.runtimeSecs = static_cast<int64_t>(secs);
    return h;
}

MetricAgentData EncodeConninfo(const Conninfo& hint) {
    MetricAgentData m;
    m.Type = static_cast<uint8_t>(MetricAgentDataType::ConnInfo);
    m.Name = hint.origin;
    // A line break inside a field would shift the lines after it: such a hint could
    // only be read wrongly, so its fields lose their breaks.
    auto line = [](const std::string& s) {
        std::string out = s;
        for (char& c : out)
            if (c == '\n') c = ' ';
        return out;
    };
    m.Value = line(hint.connId) + "\n" + line(hint.user) + "\n" + line(hint.database) + "\n" +
              std::to_string(hint.queryId) + "\n" + std::to_string(hint.runtimeSecs < 0 ? 0 : hint.runtimeSecs);
    return m;
}

bool IsConninfoImportant(const MetricAgentData* record) { return DecodeConninfo(record).runtimeSecs != 0; }

}  // namespace ks
