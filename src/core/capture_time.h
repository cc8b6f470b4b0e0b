#pragma once
// The one time type of captured traffic: when a frame was seen, and so when a query
// event happened. Nanoseconds since the Unix epoch, on the system clock.
#include <chrono>

namespace ks {

using CaptureTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

}  // namespace ks
