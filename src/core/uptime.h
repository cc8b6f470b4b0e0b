#pragma once
// Whole seconds since the program started; cheap to read from any thread.
#include <cstdint>

namespace ks::uptime {

uint64_t Seconds();

}  // namespace ks::uptime
