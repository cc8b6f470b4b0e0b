#include "core/uptime.h"

#include <chrono>

namespace ks::uptime {
namespace {

// Fixed during static initialisation, before main; read-only afterwards. Counting
// from a steady start point gives the same figure as a task adding one each second,
// without the task.
const std::chrono::steady_clock::time_point gStart = std::chrono::steady_clock::now();

}  // namespace

uint64_t Seconds() {
    const auto d = std::chrono::steady_clock::now() - gStart;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace ks::uptime
