#pragma once
// The profiling hook behind the hidden `profiling` option: records a profile of the
// agent itself at a fixed interval and hands each one to an uploader (the app binds
// it to the API client's SendProfile with the host id and agent name).
//
// On POSIX systems profiles come from gperftools: "cpu" from its CPU profiler (linked
// into the agent; it costs nothing until started), "heap" from its heap profiler, which
// exists only when the process runs on tcmalloc (linked in or preloaded); without it
// "heap" is refused like any kind the profiler lacks. Windows builds have no profiler:
// every kind is refused, with a warning saying so (app/profiler.h).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"

namespace ks::app {

// Uploads one profile: kind ("cpu", "heap") and the profile's bytes.
using ProfileUploader = std::function<Error(const std::string& kind, const std::string& bytes)>;

struct ProfileRequest {
    std::string kind;
    std::chrono::nanoseconds interval{0};
};

// "cpu/30s" -> {cpu, 30s}. Errors: "prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v", "prof: bad profile type in option '%s'".
Result<ProfileRequest> ParseProfileOption(std::string_view option);

// Whether this process can take heap profiles (it runs on tcmalloc).
bool HeapProfilesAvailable();

// Records and uploads one profile per interval until `stop` is closed (or receives),
// then returns an empty error. Returns early only with an error: a bad option or a
// CPU profile that cannot be started. Upload failures are logged and the loop goes on.
Error Profile(const ProfileUploader& upload, std::string_view option, Channel<Unit>& stop);

}  // namespace ks::app
