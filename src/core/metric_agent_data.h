#pragma once
// One typed name/value message from the sibling metrics agent: server variables and
// per-connection hints. Shared by the connection layer, the decoder and delivery.
#include <cstdint>
#include <string>

namespace ks {

enum class MetricAgentDataType : uint8_t {
    None = 0,
    ServerVariable = 1,
    ConnInfo = 2,
};

struct MetricAgentData {
    uint8_t Type = 0;   // a MetricAgentDataType value; other values are passed on and logged
    std::string Name;   // variable name, or client address "host:port" of a connection
    std::string Value;  // variable value, or the five-line connection hint
};

}  // namespace ks
