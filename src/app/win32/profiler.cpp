#include "app/profiler.h"

namespace ks::app::profiler {

// Windows builds carry no profiler: the hook refuses every kind.
bool Available(std::string_view) { return false; }

std::string MissingHint(std::string_view kind) {
    if (kind == "cpu" || kind == "heap") return "profiles are not available on Windows: this build has no profiler";
    return "";
}

Error Run(const std::string& kind, const ProfileUploader&, std::chrono::nanoseconds, Channel<Unit>&) {
    return Error("prof: " + kind + " profiles are not available on Windows");
}

}  // namespace ks::app::profiler
