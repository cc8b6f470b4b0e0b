// How long the top view takes from a store of many digests: Store::Top over the
// window plus RenderTopTable, as `ks-local-service top` and the page do on every
// refresh. Prints milliseconds per refresh (min, median, max) for each sort key, and
// the render alone for every digest at once.
//
//   bench-local-service-top [digests=20000] [minutes=5] [rounds=20]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <time.h>
#include <filesystem>
#include <string>
#include <vector>

#include "local_service/store.h"
#include "local_service/top_view.h"

using namespace ks;
using namespace ks::local_service;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread in ms: on a shared machine the wall time also counts the
// time other processes held the core.
double CpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // For example, 2 s and 500000000 ns give 2500 ms.
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figures {
    double Min, Median, Max;
};
// Sorts a copy, since the vector is taken by value. The median is the upper middle element for an
// even count, so 20 rounds give element 10. At least one value is expected.
Figures Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::string DigestText(size_t i) {
    static const char* tables[] = {"orders", "customers", "line_items", "payments", "shipments", "audit_log"};
    // The tables cycle through six names and col_ carries the index, so every digest text is
    // distinct.
    return fmt::format(
        "SELECT o.id, o.status, c.name FROM {} o JOIN customers c ON c.id = o.customer_id WHERE o.col_{} = ? AND "
        "o.created_at > ? ORDER BY o.created_at DESC LIMIT ?",
        tables[i % std::size(tables)], i);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t digests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
    const int64_t minutes = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 5;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;

    char tmpl[] = "/tmp/ks-top-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    // The current time is rounded down to a whole minute, so 125 becomes 120.
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60 * 60;
    StoreOptions so;
    // The store's clock stays fixed at that minute for every refresh, so all rounds see the same
    // window.
    so.Now = [now] { return now; };
    so.QueueBytes = size_t{1} << 30;
    // The pending-rollup limit is digests × minutes + 1000, so 20000 digests over 5 minutes give
    // 101000. That covers the one row per digest per minute the fill produces.
    so.MaxPendingRollups = digests * static_cast<size_t>(minutes) + 1000;
    auto opened = Store::Open(dir, so);
    if (!opened.ok()) {
        fmt::print(stderr, "store: {}\n", opened.error().text());
        return 1;
    }
    Store& store = **opened;

    // Every digest with its text, and one second of traffic in each of the last
    // `minutes` minutes (the rollups hold one row per digest per minute either way).
    const auto fill0 = Clock::now();
    std::vector<DigestInfo> infos;
    infos.reserve(digests);
    for (size_t i = 0; i < digests; ++i) {
        // Uses the same id formula as the series names below, so the observations refer to these
        // digests.
        infos.push_back({(i + 1) * 0x9E3779B97F4A7C15ull, DigestText(i), "select", now - minutes * 60, 0});
    }
    store.AddDigests(infos);
    std::vector<Observation> obs;
    for (int64_t m = 1; m <= minutes; ++m) {
        obs.clear();
        // Uses second 7 of each of the last `minutes` minutes, so m = 1 gives now - 53.
        const auto ts = static_cast<Ts>(now - m * 60 + 7);
        for (size_t i = 0; i < digests; ++i) {
            const std::string p = fmt::format("host.queries.q.{:016x}", (i + 1) * 0x9E3779B97F4A7C15ull);
            // Calls range from 1 to 97 and vary with both digest and minute.
            const double calls = static_cast<double>(1 + (i * 7 + static_cast<size_t>(m)) % 97);
            obs.push_back({1, p + ".tput", calls, specimen_type::Count, ts, 0});
            obs.push_back(
                {1, p + ".time_us", calls * static_cast<double>(100 + i % 5000), specimen_type::Count, ts, 0});
            obs.push_back({1, p + ".p99_latency_us", static_cast<double>(200 + i % 9000), specimen_type::Count, ts, 0});
            obs.push_back({1, p + ".rows_examined.tput", calls * 3, specimen_type::Count, ts, 0});
            // Only every 13th digest records errors.
            if (i % 13 == 0) obs.push_back({1, p + ".errors.tput", 1, specimen_type::Count, ts, 0});
        }
        // Each minute goes in as one batch, and obs is cleared and reused for the next.
        store.AddObservations(obs);
    }
    // The flush is part of the fill time printed next.
    if (Error e = store.Flush()) {
        fmt::print(stderr, "store flush: {}\n", e.text());
        return 1;
    }
    fmt::print("store: {} digests, {} minutes of rollups, filled in {:.0f} ms\n", digests, minutes,
               Ms(Clock::now() - fill0));

    // Set when any sort and limit pair reaches a median CPU time of 100 ms. It decides between
    // "met" and "MISSED" at the end.
    bool over = false;
    for (TopSort sort : {TopSort::TotalTime, TopSort::Calls, TopSort::MeanLatency, TopSort::P99Latency, TopSort::Errors,
                         TopSort::Rows}) {
        for (size_t limit : {size_t{20}, size_t{50}}) {
            std::vector<double> ms, cpu;
            size_t bytes = 0;
            // Each round times Top and the render together. bytes keeps the size from the last
            // round.
            for (int r = 0; r < rounds; ++r) {
                const auto t0 = Clock::now();
                const double c0 = CpuMs();
                TopQuery q;
                q.SinceTs = now - minutes * 60;
                q.Sort = sort;
                q.Limit = limit;
                const auto rows = store.Top(q);
                TopTableOptions o;
                o.Width = 160;
                o.WindowSeconds = minutes * 60;
                o.Sort = sort;
                o.Now = now;
                bytes = RenderTopTable(rows, o).size();
                ms.push_back(Ms(Clock::now() - t0));
                cpu.push_back(CpuMs() - c0);
            }
            const Figures f = Summarise(ms);
            const Figures c = Summarise(cpu);
            // The target is judged on CPU time, so other processes holding the core do not count
            // against it.
            over = over || c.Median >= 100;
            fmt::print(
                "top --sort={:<6} limit {:>2}: wall {:7.2f} ms median ({:.2f} min, {:.2f} max); cpu {:7.2f} ms median "
                "({} bytes)\n",
                TopSortName(sort), limit, f.Median, f.Min, f.Max, c.Median, bytes);
        }
    }

    // The render alone, all digests in one table (the sort inside it included).
    TopQuery all;
    all.SinceTs = now - minutes * 60;
    // Asks for as many rows as there are digests, so every digest is returned. Sort keeps the
    // TopQuery default.
    all.Limit = digests;
    const auto rows = store.Top(all);
    std::vector<double> ms, cpu;
    for (int r = 0; r < rounds; ++r) {
        TopTableOptions o;
        // Unlike the timed loop above, WindowSeconds and Now keep their defaults here.
        o.Width = 160;
        o.Sort = TopSort::Calls;
        const auto t0 = Clock::now();
        const double c0 = CpuMs();
        const std::string text = RenderTopTable(rows, o);
        ms.push_back(Ms(Clock::now() - t0));
        cpu.push_back(CpuMs() - c0);
        // An empty table ends the run with status 1.
        if (text.empty()) return 1;
    }
    const Figures f = Summarise(ms);
    fmt::print("render only, {} rows: wall {:.2f} ms median ({:.2f} min, {:.2f} max); cpu {:.2f} ms median\n",
               rows.size(), f.Median, f.Min, f.Max, Summarise(cpu).Median);
    fmt::print("target: top view from {} digests under 100 ms of CPU per refresh: {}\n", digests,
               over ? "MISSED" : "met");

    // The store is closed before its directory is removed.
    store.Close();
    std::filesystem::remove_all(dir);
    return 0;
}
