// Ingest speed of the local service: the agent's per-second samples, encoded as its
// stream client sends them, written to the aggregator sink's Unix socket and taken
// into the store (rollups written to SQLite as they go). Prints observations per
// second; run it on one core (taskset -c 1) to see the figure that matters.
//
//   bench-local-service-ingest [digests=1000] [seconds=120] [rounds=3]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analytics/metrics.h"
#include "local_service/aggregator_sink.h"
#include "local_service/store.h"

using namespace ks;
using namespace ks::local_service;

namespace {

// One second of the agent's output for `digests` digests: per digest the fields a
// busy statement carries, then the host totals, verbs, databases and the 13 bands.
std::vector<Observation> agentSecond(size_t digests, Ts ts, uint64_t seed) {
    // Each digest adds at most six observations (five, plus errors for every seventh). The fixed
    // host, verb, database, band and agent series fit within the extra 64.
    std::vector<Observation> out;
    out.reserve(digests * 6 + 64);
    auto put = [&](std::string name, double v) { out.push_back({1, std::move(name), v, specimen_type::Count, ts, 0}); };
    for (size_t i = 0; i < digests; ++i) {
        // Multiplying by an odd constant is one-to-one modulo 2^64, so each index gets a distinct
        // id, and i + 1 keeps the id from being 0.
        const uint64_t id = (i + 1) * 0x9E3779B97F4A7C15ull;
        // Every tenth digest is named with action 'e' instead of 'q'.
        const char action = i % 10 == 0 ? 'e' : 'q';
        const std::string prefix = fmt::format("host.queries.{}.{:016x}", action, id);
        // Calls range from 1 to 50 and shift with both the second index and the digest, so
        // successive seconds carry different values.
        const double calls = static_cast<double>(1 + (seed + i) % 50);
        put(prefix + ".tput", calls);
        put(prefix + ".time_us", calls * 250);
        put(prefix + ".p99_latency_us", 900);
        put(prefix + ".rows_examined.tput", calls * 3);
        // affected_rows is nonzero only for every third digest.
        put(prefix + ".affected_rows.tput", i % 3 == 0 ? calls : 0);
        if (i % 7 == 0) put(prefix + ".errors.tput", 1);
    }
    for (const char* f : {".tput", ".time_us", ".p99_latency_us", ".rows_examined.tput"}) {
        put(std::string("host.totals.queries") + f, 1000);
    }
    for (const char* v : {"select", "insert", "update", "delete", "commit"}) {
        put(fmt::format("host.verbs.{}.tput", v), 100);
        put(fmt::format("host.verbs.{}.time_us", v), 1000);
    }
    for (const char* d : {"shop", "sales"}) put(fmt::format("host.dbs.{}.tput", d), 100);
    const LatencyHistogram h;
    for (const auto& b : h.Bands()) put(b.specimenName, 10);
    // The value is the second index, so this series differs from one second to the next.
    put("agents.ks_mysql_query.queries.tput", static_cast<double>(seed));
    return out;
}

int dialUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy leaves the last byte of sun_path at the zero from the value-initialised struct, so
    // a path that is too long connects to a truncated name.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // When connect fails, the descriptor is closed and -1 is returned.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long maxRssKb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in kilobytes, which is why it is divided by 1024 for MB when printed.
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument left out takes its default. Non-numeric text parses as 0.
    const size_t digests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const size_t seconds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 120;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    // The stream as the agent writes it: datagrams of at most kStreamBufferSize bytes.
    std::vector<uint8_t> stream;
    size_t total = 0;
    const Ts t0 = 1'800'000'000;
    for (size_t s = 0; s < seconds; ++s) {
        const auto obs = agentSecond(digests, static_cast<Ts>(t0 + s), s);
        std::span<const Observation> rest(obs);
        std::vector<uint8_t> buf(kStreamBufferSize);
        // EncodeObservationsBinbuf reports how many observations fit into one buffer and how many
        // bytes it used. Those bytes are appended, and the remainder goes into the next buffer.
        // total counts every encoded observation and is the count the wait below expects from the
        // sink.
        while (!rest.empty()) {
            const BinbufResult r = EncodeObservationsBinbuf(rest, buf);
            stream.insert(stream.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
            rest = rest.subspan(r.observations);
            total += r.observations;
        }
    }
    fmt::print("mix: {} digests, {} seconds, {} observations, {:.1f} MB of datagrams\n", digests, seconds, total,
               static_cast<double>(stream.size()) / 1e6);

    for (int round = 0; round < rounds; ++round) {
        // mkdtemp replaces the X's in place. Using a fresh directory each round keeps a round from
        // seeing the previous round's store.
        char tmpl[] = "/tmp/ks-ingest-bench-XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        StoreOptions so;
        // The store's clock is pinned to the end of the encoded span, so every observation
        // timestamp lies at or before its "now".
        so.Now = [t0, seconds] { return static_cast<int64_t>(t0 + seconds); };
        auto store = Store::Open(dir + "/state", so);
        if (!store) {
            fmt::print(stderr, "store: {}\n", store.error().text());
            return 1;
        }
        AggregatorSinkOptions ao;
        ao.SocketPath = dir + "/aggr.sock";
        ao.UdpAddress = "";
        AggregatorSink sink(**store, ao);
        if (Error e = sink.Start()) {
            fmt::print(stderr, "sink: {}\n", e.text());
            return 1;
        }
        const int fd = dialUnix(ao.SocketPath);
        const auto start = std::chrono::steady_clock::now();
        for (size_t off = 0; off < stream.size();) {
            // Writes in chunks of at most 64 KiB and resumes after a short write from the offset
            // actually written.
            const ssize_t n = ::write(fd, stream.data() + off, std::min<size_t>(stream.size() - off, 1 << 16));
            if (n <= 0) {
                fmt::print(stderr, "write: {}\n", std::strerror(errno));
                return 1;
            }
            off += static_cast<size_t>(n);
        }
        while (sink.GetStats().Observations < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto taken = std::chrono::steady_clock::now();
        // The flush falls inside allS, the time the observations/s rate is computed from.
        if (Error e = (*store)->Flush()) fmt::print(stderr, "flush: {}\n", e.text());
        const auto stored = std::chrono::steady_clock::now();
        ::close(fd);
        sink.Stop();

        const double takeS = std::chrono::duration<double>(taken - start).count();
        const double allS = std::chrono::duration<double>(stored - start).count();
        const auto st = (*store)->GetStats();
        // The top view over the whole span, as the views read it.
        const auto topStart = std::chrono::steady_clock::now();
        const auto top = (*store)->Top({t0, 0, TopSort::TotalTime, 20});
        // Top is timed on its own clock and is not part of the ingest rate.
        const double topMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - topStart).count();
        fmt::print(
            "round {}: {:.0f} observations/s into the store with rollups written ({:.3f} s; {:.3f} s until taken "
            "by the sink); {} transactions, {} rollups dropped, {} series names, {} points ({} dropped), "
            "max RSS {} MB, top row {} calls; Top() over {} digests and {} s in {:.1f} ms\n",
            round + 1, static_cast<double>(total) / allS, allS, takeS, st.Transactions, st.DroppedRollups,
            st.Series.Names, st.Series.Points, st.Series.DroppedPoints, maxRssKb() / 1024,
            top.empty() ? 0.0 : top[0].Calls, digests, seconds, topMs);
        // The store is destroyed before its directory is removed.
        store->reset();
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing, and the failure is
        // ignored.
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
