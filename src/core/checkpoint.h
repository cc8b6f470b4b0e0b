#pragma once
// Liveness of the database as the metrics task sees it: the metrics task marks a
// checkpoint on every pass, and the packet statistics task asks whether one was marked
// within the last 15 seconds.
#include <chrono>

namespace ks::dbstatus {

inline constexpr std::chrono::seconds kAliveThreshold{15};

void SetCheckPoint();
// False before the first checkpoint.
bool IsAlive();

// The same against a given steady-clock instant.
void SetCheckPointAt(std::chrono::steady_clock::time_point t);
bool IsAliveAt(std::chrono::steady_clock::time_point now);

}  // namespace ks::dbstatus
