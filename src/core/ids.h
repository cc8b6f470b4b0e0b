#pragma once
// 64-bit identifiers of texts: the first 8 bytes of the MD5 digest, read big-endian.
// Every query id of the agent is made this way.
#include <cstdint>
#include <span>
#include <string_view>

namespace ks {

uint64_t IDFromBytes(std::span<const uint8_t> bytes);
uint64_t IDFromString(std::string_view text);
// The same through a small per-thread memo of recent texts. For texts that recur (the
// digests of a workload's few statement shapes) MD5 is most of an id's cost.
uint64_t RecurringIDFromString(std::string_view text);

}  // namespace ks
