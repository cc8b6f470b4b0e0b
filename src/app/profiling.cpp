/*
 * Parses the profiling option and hands a valid request to the platform's profiler loop. It also
 * holds the two helpers every platform loop shares: the interruptible sleep between profiles and
 * the logged upload. Profile calls ParseProfileOption, which asks profiler::Available whether the
 * kind can be taken. When the kind is refused, Profile asks MissingHint for a reason to log.
 */
#include "app/profiling.h"

#include "app/profiler.h"
#include "core/gofmt.h"
#include "log/log.h"

namespace ks::app {

namespace profiler {

bool SleepOrStop(Channel<Unit>& stop, std::chrono::nanoseconds interval) {
    Unit u;
    // Only a timeout means the full interval passed; anything else returned by the wait ends the
    // loop.
    return stop.receive_for(u, interval) == RecvStatus::Timeout;
}

void Deliver(const ProfileUploader& upload, const std::string& kind, const std::string& bytes) {
    if (Error e = upload(kind, bytes)) {
        log::Warnf("error sending {} profile: {}", kind, e.text());
    } else {
        log::Printf("sent {} profile", kind);
    }
}

}  // namespace profiler

bool HeapProfilesAvailable() { return profiler::Available("heap"); }

Result<ProfileRequest> ParseProfileOption(std::string_view option) {
    const auto slash = option.find('/');
    // Exactly one slash is allowed: "cpu/30s" splits into "cpu" and "30s", while "a/b/c" is
    // rejected.
    if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
        return Error(fmt::format("prof: option '{}' isn't type/duration", option));
    }
    ProfileRequest r;
    r.kind = std::string(option.substr(0, slash));
    auto d = gofmt::ParseDuration(option.substr(slash + 1));
    if (!d) return Error(fmt::format("prof: bad duration in option '{}': {}", option, d.error().text()));
    // A zero or negative interval would record and upload without pause.
    if (d->count() <= 0) {
        return Error(fmt::format("prof: bad duration in option '{}': interval must be positive", option));
    }
    r.interval = *d;
    // The kind is checked after the duration, so "gpu/0s" fails as a bad duration rather than a
    // bad type.
    const bool known = profiler::Available(r.kind);
    if (!known) return Error(fmt::format("prof: bad profile type in option '{}'", option));
    return r;
}

Error Profile(const ProfileUploader& upload, std::string_view option, Channel<Unit>& stop) {
    auto req = ParseProfileOption(option);
    if (!req) {
        // This matches the prefix of the message built above, so changing that text would silently
        // stop the hint from being logged.
        if (req.error().text().starts_with("prof: bad profile type")) {
            const std::string hint = profiler::MissingHint(option.substr(0, option.find('/')));
            if (!hint.empty()) log::Warnf("{}", hint);
        }
        return req.error();
    }
    log::Printf("will send {} profile every {}", req->kind, gofmt::Duration(req->interval));
    return profiler::Run(req->kind, upload, req->interval, stop);
}

}  // namespace ks::app
