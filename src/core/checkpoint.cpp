/*
 * A single process-wide steady-clock instant, guarded by a mutex and empty until the first
 * checkpoint, is written by SetCheckPoint and read by IsAlive; the *At forms take the instant as
 * an argument, and the plain forms pass steady_clock::now().
 */
#include "core/checkpoint.h"

#include <mutex>
#include <optional>

namespace ks::dbstatus {
namespace {

std::mutex gMu;  // guards gCheckPoint
std::optional<std::chrono::steady_clock::time_point> gCheckPoint;

}  // namespace

void SetCheckPoint() { SetCheckPointAt(std::chrono::steady_clock::now()); }

bool IsAlive() { return IsAliveAt(std::chrono::steady_clock::now()); }

void SetCheckPointAt(std::chrono::steady_clock::time_point t) {
    std::lock_guard<std::mutex> lk(gMu);
    gCheckPoint = t;
}

bool IsAliveAt(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lk(gMu);
    if (!gCheckPoint) return false;
    const std::chrono::duration<double> since = now - *gCheckPoint;
    // The comparison is strict. A checkpoint 14.9 s old reads as alive and one exactly 15 s old as
    // not. A `now` earlier than the checkpoint gives a negative span, which also counts as alive.
    return since.count() < std::chrono::duration<double>(kAliveThreshold).count();
}

}  // namespace ks::dbstatus
