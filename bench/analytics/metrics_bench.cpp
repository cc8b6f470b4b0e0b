// Events per second through the per-digest metrics loop, with 1,000 distinct digests
// spread over a few databases, users, clients and verbs, as on a busy server.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include <time.h>

#include "analytics/metrics.h"

namespace {

struct BenchEvent final : ks::QueryEvent {
    std::string action = "q", database, error, origin, user, verb;
    std::chrono::nanoseconds duration{0};
    uint64_t id = 0, rows = 0;
    std::vector<ks::Tag> tags;

    std::string Action() const override { return action; }
    uint64_t AffectedRows() const override { return rows; }
    std::string ApplicationName() const override { return {}; }
    bool BadIndexFlag() const override { return false; }
    std::string ConnectionId() const override { return {}; }
    std::string Database() const override { return database; }
    std::string Digest() const override { return {}; }
    bool DigestIsTruncated() const override { return false; }
    std::chrono::nanoseconds Duration() const override { return duration; }
    std::string Error() const override { return error; }
    uint64_t ExaminedRows() const override { return rows * 3; }
    bool IsBlacklisted() const override { return false; }
    bool IsCursorOp() const override { return false; }
    std::chrono::nanoseconds LockTime() const override { return std::chrono::nanoseconds(100); }
    bool NoIndexFlag() const override { return false; }
    std::string Origin() const override { return origin; }
    uint64_t QueryID() const override { return id; }
    bool SlowQueryFlag() const override { return false; }
    const std::vector<ks::Tag>& Tags() const override { return tags; }
    std::string Text() override { return {}; }
    std::string TextEmptyReason() const override { return {}; }
    bool TextIsEmpty() const override { return true; }
    ks::CaptureTime Timestamp() const override { return {}; }
    std::string User() const override { return user; }
    std::string Verb() const override { return verb; }
    uint32_t Warnings() const override { return 0; }
};

std::vector<std::shared_ptr<BenchEvent>> makeEvents(size_t n, size_t digests, bool tagged) {
    std::mt19937_64 rng(7);
    static const char* verbs[] = {"select", "insert", "update", "delete"};
    std::vector<std::shared_ptr<BenchEvent>> out;
    for (size_t i = 0; i < n; ++i) {
        auto e = std::make_shared<BenchEvent>();
        e->id = 0x9e3779b97f4a7c15ull * (rng() % digests + 1);
        e->database = "shop_" + std::to_string(rng() % 8);
        e->user = "app" + std::to_string(rng() % 4);
        e->origin = "10.0.0." + std::to_string(rng() % 16) + ":" + std::to_string(30000 + rng() % 20000);
        e->verb = verbs[rng() % 4];
        e->duration = std::chrono::nanoseconds(50'000 + rng() % 5'000'000);
        e->rows = rng() % 10;
        if (rng() % 100 == 0) e->error = "1064";
        if (tagged) e->tags = {{"app", "web" + std::to_string(rng() % 4)}};
        out.push_back(std::move(e));
    }
    return out;
}

// The per-event work alone, with one report per 1,000,000 events (a busy second).
void BM_HandleEvent(benchmark::State& state) {
    const auto events = makeEvents(1 << 16, static_cast<size_t>(state.range(0)), state.range(1) != 0);
    ks::MetricsSettings st;
    st.hostId = 1;
    ks::MetricsSampler m(st);
    size_t i = 0, sinceReport = 0;
    ks::TickTime t = std::chrono::system_clock::now();
    for (auto _ : state) {
        m.HandleEvent(*events[i++ & (events.size() - 1)]);
        if (++sinceReport == 1'000'000) {
            sinceReport = 0;
            t += std::chrono::seconds(1);
            benchmark::DoNotOptimize(m.OnSecond(t));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HandleEvent)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0});

// One second's report with 1,000 busy digests.
void BM_OnSecond(benchmark::State& state) {
    const auto events = makeEvents(1 << 14, 1000, false);
    ks::MetricsSettings st;
    st.hostId = 1;
    ks::MetricsSampler m(st);
    ks::TickTime t = std::chrono::system_clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& e : events) m.HandleEvent(*e);
        state.ResumeTiming();
        t += std::chrono::seconds(1);
        auto s = m.OnSecond(t);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_OnSecond)->Unit(benchmark::kMillisecond);

// The whole loop on its queue: a producer thread feeds events through the channel,
// the loop reads them; items counted are events.
void BM_SampleMetricsLoop(benchmark::State& state) {
    const auto events = makeEvents(1 << 16, 1000, false);
    const size_t perRun = 1'000'000;
    double loopCpu = 0;  // CPU seconds of the loop's own thread
    for (auto _ : state) {
        ks::Channel<ks::QueryEventPtr> in(1024, 512);  // as the agent's event queues
        ks::Channel<ks::Sample> out(400);
        ks::Channel<ks::TickTime> ticks(1), minute(1);
        ks::MetricsSettings st;
        st.hostId = 1;
        std::thread loop([&] {
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            ks::SampleMetrics(in, out, ticks, &minute, st);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            loopCpu += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
        });
        for (size_t i = 0; i < perRun; ++i) in.send(events[i & (events.size() - 1)]);
        in.close();
        loop.join();
        benchmark::DoNotOptimize(out.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perRun));
    // Events per CPU-second of the loop thread: what one core gives the loop, whatever
    // else the machine is doing.
    state.counters["loop_events_per_cpu_s"] = static_cast<double>(state.iterations() * perRun) / loopCpu;
}
BENCHMARK(BM_SampleMetricsLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The metrics work behind a plain blocking receive (no select), to tell the cost of
// waiting on several queues from the cost of the hand-over itself.
void BM_PlainReceiveAndHandle(benchmark::State& state) {
    const auto events = makeEvents(1 << 16, 1000, false);
    const size_t perRun = 1'000'000;
    double consumerCpu = 0;
    for (auto _ : state) {
        ks::Channel<ks::QueryEventPtr> in(1024, 512);  // as the agent's event queues
        ks::MetricsSettings st;
        st.hostId = 1;
        std::thread consumer([&] {
            ks::MetricsSampler m(st);
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            while (auto e = in.receive()) m.HandleEvent(**e);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            consumerCpu += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
        });
        for (size_t i = 0; i < perRun; ++i) in.send(events[i & (events.size() - 1)]);
        in.close();
        consumer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perRun));
    state.counters["consumer_events_per_cpu_s"] = static_cast<double>(state.iterations() * perRun) / consumerCpu;
}
BENCHMARK(BM_PlainReceiveAndHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same producer and queue with a consumer that only takes the events: the share of
// the loop's cost that belongs to the queue hand-over rather than to the metrics.
void BM_QueueHandOverOnly(benchmark::State& state) {
    const auto events = makeEvents(1 << 16, 1000, false);
    const size_t perRun = 1'000'000;
    double consumerCpu = 0;
    for (auto _ : state) {
        ks::Channel<ks::QueryEventPtr> in(1024, 512);  // as the agent's event queues
        std::thread consumer([&] {
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            size_t n = 0;
            while (auto e = in.receive()) n += (*e != nullptr);
            benchmark::DoNotOptimize(n);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            consumerCpu += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
        });
        for (size_t i = 0; i < perRun; ++i) in.send(events[i & (events.size() - 1)]);
        in.close();
        consumer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perRun));
    state.counters["consumer_events_per_cpu_s"] = static_cast<double>(state.iterations() * perRun) / consumerCpu;
}
BENCHMARK(BM_QueueHandOverOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One family's p99 summary: inserting latencies (lognormal, in seconds, as the metrics
// loop does), which sorts and merges the buffer every 500 values.
void BM_QuantileInsert(benchmark::State& state) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> latency(std::log(0.0005), 1.0);
    std::vector<double> values(1 << 16);
    for (double& v : values) v = latency(rng);
    ks::QuantileStream q = ks::NewTargeted99();
    size_t i = 0;
    for (auto _ : state) {
        q.Insert(values[i++ & (values.size() - 1)]);
        if ((i & 0xFFFF) == 0) q.Reset();  // a second's worth, as the loop resets each second
    }
    benchmark::DoNotOptimize(q.Query(0.99));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantileInsert);

BENCHMARK_MAIN();
