#pragma once
// Connection hints from the sibling metrics agent: its view of one client connection
// (id, user, database, the statement running and for how long), sent as a
// MetricAgentData record of the ConnInfo type whose value holds five lines.
#include <cstdint>
#include <string>

#include "core/metric_agent_data.h"

namespace ks {

struct Conninfo {
    std::string connId;  // the server's connection id, as sent (decimal text)
    std::string origin;  // the client address "host:port" (the record's name)
    std::string user;
    std::string database;  // may be empty
    uint64_t queryId = 0;  // the running statement's query identifier, 0 for none
    int64_t runtimeSecs = 0;

    friend bool operator==(const Conninfo&, const Conninfo&) = default;
};

// The hint in `record`: all fields empty or zero when the record is absent, not a
// connection hint, not exactly five lines, has an empty id, or a query id or running
// time that is not an unsigned decimal (the running time fitting a signed 64 bits).
Conninfo DecodeConninfo(const MetricAgentData* record);
inline Conninfo DecodeConninfo(const MetricAgentData& record) { return DecodeConninfo(&record); }

// The record DecodeConninfo reads back as `hint` (origin as its name, five lines).
MetricAgentData EncodeConninfo(const Conninfo& hint);

// True when the hint reports its statement as running for a non-zero time: such a
// hint matters at once, not only at the connection's next turn.
bool IsConninfoImportant(const MetricAgentData* record);
inline bool IsConninfoImportant(const MetricAgentData& record) { return IsConninfoImportant(&record); }

}  // namespace ks
