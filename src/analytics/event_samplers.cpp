/*
 * Three sampler loops, each waiting on one event queue and the tick queue through a single Select:
 * events only bump counters, and every tick turns the counters into one Sample stamped with the
 * tick's whole second. The connection-state counters are never reset and go out as deltas, while
 * the SYN and login counters go out as gauges and restart at zero after each tick. In dry-run the
 * sample is built but never sent. Each loop returns as soon as either queue closes; the login loop
 * first calls its clearing function and closes `done`.
 */
#include "analytics/event_samplers.h"

#include <array>
#include <string>

namespace ks {

namespace {

// Truncates to whole seconds since the clock's epoch, so a tick 12.9 s after the epoch is stamped
// 12.
Ts toTs(TickTime t) {
    return static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

Sample newSample(uint64_t host, TickTime t) {
    Sample s;
    s.Host = host;
    s.Timestamp = toTs(t);
    return s;
}

}  // namespace

void SampleSnifferEvents(Channel<ConnectionState>& states, Channel<TickTime>& ticks, Channel<Sample>& stats,
                         uint64_t hostId, bool dryRun) {
    // Indexed by state code; slot 0 stays null because only codes 1 to 9 are ever counted or
    // named.
    static const char* const kNames[10] = {
        nullptr,           ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
        ".close.rst.tput", ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
    };
    const std::string prefix = "agents.ks_mysql_query.connections";
    std::array<uint64_t, 10> counts{};
    bool running = true;
    Select sel;
    sel.on_receive(states, [&](std::optional<ConnectionState> state) {
        if (!state) {
            running = false;
            return;
        }
        const auto code = static_cast<uint8_t>(*state);
        // Codes outside 1..9 are ignored, which keeps the index inside the ten-slot array.
        if (code >= 1 && code <= 9) ++counts[code];
    });
    sel.on_receive(ticks, [&](std::optional<TickTime> t) {
        if (!t) {
            running = false;
            return;
        }
        Sample s = newSample(hostId, *t);
        // These counters run from the start of the loop and are never cleared, so each tick sends
        // totals so far.
        for (size_t c = 1; c <= 9; ++c) s.Add(prefix + kNames[c], static_cast<double>(counts[c]), specimen_type::Delta);
        // Opened are codes 1 to 3 and closed codes 4 to 8; code 9 counts toward neither. With 10
        // opened and 4 closed the tracked level is 6.
        const auto opened = static_cast<double>(counts[1] + counts[2] + counts[3]);
        const auto closed = static_cast<double>(counts[4] + counts[5] + counts[6] + counts[7] + counts[8]);
        s.Add(prefix + ".tracked.count", opened - closed, specimen_type::Gauge);
        if (!dryRun) stats.send(std::move(s));
    });
    while (running) sel.wait();
}

void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& times, Channel<TickTime>& ticks, Channel<Sample>& stats,
                             uint64_t hostId, bool dryRun) {
    uint64_t count = 0;
    int64_t totalNs = 0;
    bool running = true;
    Select sel;
    sel.on_receive(times, [&](std::optional<std::chrono::nanoseconds> d) {
        if (!d) {
            running = false;
            return;
        }
        ++count;
        // A duration below 1 ns is counted as 1000 ns, so it still weighs one microsecond in the
        // total.
        totalNs += d->count() < 1 ? 1000 : d->count();
    });
    sel.on_receive(ticks, [&](std::optional<TickTime> t) {
        if (!t) {
            running = false;
            return;
        }
        Sample s = newSample(hostId, *t);
        s.Add("host.connections.tput", static_cast<double>(count), specimen_type::Gauge);
        // Nanoseconds to microseconds as a fraction, e.g. a total of 2500 ns is sent as 2.5.
        s.Add("host.connections.time_us", static_cast<double>(totalNs) / 1000.0, specimen_type::Gauge);
        if (!dryRun) stats.send(std::move(s));
        // Cleared after every tick, sent or not, so each sample covers one second only.
        count = 0;
        totalNs = 0;
    });
    while (running) sel.wait();
}

void SampleLoginFailureEvents(Channel<LoginEventCode>& logins, Channel<TickTime>& ticks, Channel<Sample>& stats,
                              uint64_t hostId, bool dryRun, Channel<Unit>* done,
                              const std::function<void()>& clearLoginQueue) {
    uint64_t blocked = 0, failure = 0, other = 0;
    bool running = true;
    Select sel;
    sel.on_receive(logins, [&](std::optional<LoginEventCode> ev) {
        if (!ev) {
            // Runs before `done` is closed, so whoever waits on `done` sees producers already
            // stopped.
            if (clearLoginQueue) clearLoginQueue();
            if (done) done->close();
            running = false;
            return;
        }
        if (*ev == LoginEventCode::Blocked) {
            ++blocked;
        } else if (*ev == LoginEventCode::Failure) {
            ++failure;
        } else {
            // Any code other than Blocked and Failure lands here.
            ++other;
        }
    });
    sel.on_receive(ticks, [&](std::optional<TickTime> t) {
        if (!t) {
            running = false;
            return;
        }
        Sample s = newSample(hostId, *t);
        s.Add("host.auth.blocked.tput", static_cast<double>(blocked), specimen_type::Gauge);
        s.Add("host.auth.failure.tput", static_cast<double>(failure), specimen_type::Gauge);
        s.Add("host.auth.other.tput", static_cast<double>(other), specimen_type::Gauge);
        if (!dryRun) stats.send(std::move(s));
        blocked = failure = other = 0;
    });
    while (running) sel.wait();
}

}  // namespace ks
