#pragma once
// The platform's profiler behind the profiling hook: gperftools on POSIX systems
// (posix/profiler.cpp); Windows builds have none (win32/profiler.cpp), so every kind is
// refused there with a warning that says so.
#include <chrono>
#include <string>
#include <string_view>

#include "app/profiling.h"

namespace ks::app::profiler {

// Whether this process can take profiles of this kind.
bool Available(std::string_view kind);
// Why a kind the hook knows cannot be taken here, for a warning; empty when it can, or
// when the kind is unknown.
std::string MissingHint(std::string_view kind);
// Records and uploads profiles of an available kind, as Profile describes.
Error Run(const std::string& kind, const ProfileUploader& upload, std::chrono::nanoseconds interval,
          Channel<Unit>& stop);

// Shared by the platforms' loops: sleeps the interval (false when `stop` ended the
// wait), and uploads one profile, logging the outcome.
bool SleepOrStop(Channel<Unit>& stop, std::chrono::nanoseconds interval);
void Deliver(const ProfileUploader& upload, const std::string& kind, const std::string& bytes);

}  // namespace ks::app::profiler
