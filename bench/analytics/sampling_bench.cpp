// The sampling loop (filter chain, outcome codes and sample hand-off) against the
// per-digest metrics loop, both fed the same event mix: 1,000 recurring digests, about
// 1% of events with a digest never seen before and 1% failing, at default settings.
// Figures are events per CPU-second of each loop's own thread; the ratio is what the
// sampling loop costs measured in metrics-loop throughput.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include <time.h>

#include "analytics/digest_queue.h"
#include "analytics/metrics.h"
#include "analytics/sampling.h"
#include "core/queue_capacities.h"

namespace {

struct BenchEvent final : ks::QueryEvent {
    std::string action = "query", database, digest, error, origin, text, user, verb;
    std::chrono::nanoseconds duration{0};
    uint64_t id = 0, rows = 0;
    std::vector<ks::Tag> tags;
    ks::CaptureTime ts{};

    std::string Action() const override { return action; }
    uint64_t AffectedRows() const override { return rows; }
    std::string ApplicationName() const override { return {}; }
    bool BadIndexFlag() const override { return false; }
    std::string ConnectionId() const override { return "12"; }
    std::string Database() const override { return database; }
    std::string Digest() const override { return digest; }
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
    std::string Text() override { return text; }
    std::string TextEmptyReason() const override { return {}; }
    bool TextIsEmpty() const override { return text.empty(); }
    ks::CaptureTime Timestamp() const override { return ts; }
    std::string User() const override { return user; }
    std::string Verb() const override { return verb; }
    uint32_t Warnings() const override { return 0; }
};

std::vector<std::shared_ptr<BenchEvent>> makeEvents(size_t n) {
    std::mt19937_64 rng(7);
    static const char* verbs[] = {"select", "insert", "update", "delete"};
    std::vector<std::shared_ptr<BenchEvent>> out;
    uint64_t fresh = 1'000'000;
    for (size_t i = 0; i < n; ++i) {
        auto e = std::make_shared<BenchEvent>();
        const bool isNew = rng() % 100 == 0;
        const uint64_t k = isNew ? fresh++ : rng() % 1000 + 1;
        e->id = 0x9e3779b97f4a7c15ull * k;
        e->verb = verbs[k % 4];
        e->digest = e->verb + " a, b, c from table_" + std::to_string(k) + " where id = ?";
        e->text =
            e->verb + " a, b, c from table_" + std::to_string(k) + " where id = " + std::to_string(rng() % 100000);
        e->database = "shop_" + std::to_string(rng() % 8);
        e->user = "app" + std::to_string(rng() % 4);
        e->origin = "10.0.0." + std::to_string(rng() % 16) + ":" + std::to_string(30000 + rng() % 20000);
        e->duration = std::chrono::nanoseconds(50'000 + rng() % 5'000'000);
        e->rows = rng() % 10;
        if (rng() % 100 == 0) e->error = "1064";
        e->ts = ks::CaptureTime(std::chrono::system_clock::now().time_since_epoch());
        out.push_back(std::move(e));
    }
    return out;
}

// The agent's new-digest queue, its sender never ticked and its posts going nowhere:
// what the sampling loop pays per digest is the offer itself. The queue holds every
// digest of the mix, as in the agent's steady state where the sender empties it each
// second (at the default 500 a never-ticked queue would stay full, and the digests it
// refused would cost a full offer at every sighting).
ks::DigestQueueSettings steadyState() {
    ks::DigestQueueSettings s;
    s.queueSize = 1 << 16;
    return s;
}

struct DigestQueueSteady {
    ks::Channel<ks::TickTime> ticks{1};
    ks::DigestQueue queue{steadyState(), [](const std::vector<ks::api::Query>&) { return ks::Error(); }, ticks};
    // withKnown: ask whether an id is known before copying its digest, as the agent does.
    ks::sampling::DigestQueueHandle Handle(bool withKnown) {
        ks::sampling::DigestQueueHandle h;
        h.offer = [this](ks::api::Query q) { return queue.QueueQueryDigest(std::move(q)); };
        if (withKnown) h.known = [this](uint64_t id) { return queue.Known(id); };
        return h;
    }
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr size_t kPerRun = 1'000'000;

// The filter chain alone, per event (no queues).
void BM_FilterChain(benchmark::State& state) {
    const auto events = makeEvents(1 << 16);
    auto chain = ks::sampling::NewSampleFilterChain({});
    size_t i = 0, sampled = 0;
    for (auto _ : state) {
        ks::sampling::Event v(*events[i++ & (events.size() - 1)]);
        sampled += chain->Check(std::chrono::system_clock::now(), v).Sample();
    }
    benchmark::DoNotOptimize(sampled);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterChain);

// The sampling loop's per-event work without its input queue: the chain, the outcome
// codes (handed over in batches as the loop does, read back here) and the sample
// hand-off, dry-run (arg 0) or with the new-digest offer (arg 1; arg 2 asking first
// whether the id is known, as the agent does).
void BM_SampleStatsHandle(benchmark::State& state) {
    const auto events = makeEvents(1 << 16);
    auto chain = ks::sampling::NewSampleFilterChain({});
    ks::SamplesChannel samples(ks::queues::kSamples);
    ks::DroppedSamplesChannel codes(500);
    DigestQueueSteady digests;
    ks::sampling::SampleStatsSettings st;
    st.hostId = 1;
    st.dryRun = state.range(0) == 0;
    const auto h = digests.Handle(state.range(0) == 2);
    ks::sampling::SampleStatsLoop loop(*chain, h.offer, &samples, &codes, st, h.known);
    std::vector<ks::SampleDigestCount> got;
    std::vector<std::shared_ptr<ks::QuerySample>> taken;
    size_t i = 0;
    ks::WallTime now = std::chrono::system_clock::now();
    for (auto _ : state) {
        if ((i & 63) == 0) now = std::chrono::system_clock::now();  // once per batch, as the loop
        loop.Handle(*events[i++ & (events.size() - 1)], now);
        if (loop.HeldCodes() >= 256) {
            loop.FlushCodes();
            got.clear();
            codes.try_receive_some(got, 1000);
            taken.clear();
            samples.try_receive_some(taken, 1000);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SampleStatsHandle)->Arg(0)->Arg(1)->Arg(2);

// The metrics loop's per-event work on the same mix, for comparison with the above.
void BM_MetricsHandleSameMix(benchmark::State& state) {
    const auto events = makeEvents(1 << 16);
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
BENCHMARK(BM_MetricsHandleSameMix);

// The sampling loop on its queue as the agent runs it: a producer feeds the fan-out
// output, digest tracking reads the outcome codes and the metrics-agent connection the
// samples, each on its own thread. Arg 0: with the new-digest offer (arg 1) or without
// it (dry-run, the chain and hand-off alone).
void BM_SampleStatsLoop(benchmark::State& state) {
    const bool offerDigests = state.range(0) != 0;
    const auto events = makeEvents(1 << 16);
    double loopCpu = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        ks::Channel<ks::QueryEventPtr> in(ks::queues::kFanOut, ks::queues::kFanOut / 2);
        ks::SamplesChannel samples(ks::queues::kSamples);
        ks::DroppedSamplesChannel codes(500);
        auto chain = ks::sampling::NewSampleFilterChain({});
        DigestQueueSteady digests;
        ks::sampling::SampleStatsSettings st;
        st.hostId = 1;
        st.dryRun = !offerDigests;
        std::thread codeReader([&] {
            while (codes.receive()) {
            }
        });
        std::thread sampleReader([&] {
            while (auto s = samples.receive()) ++sent;
        });
        std::thread loop([&] {
            const double a = threadCpuSeconds();
            const auto h = digests.Handle(true);
            ks::sampling::SampleStats(in, *chain, h.offer, &samples, &codes, st, h.known);
            loopCpu += threadCpuSeconds() - a;
        });
        for (size_t i = 0; i < kPerRun; ++i) in.send(events[i & (events.size() - 1)]);
        in.close();
        loop.join();
        codes.close();
        samples.close();
        codeReader.join();
        sampleReader.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerRun));
    state.counters["loop_events_per_cpu_s"] = static_cast<double>(state.iterations() * kPerRun) / loopCpu;
    state.counters["samples_per_run"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SampleStatsLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-digest metrics loop on the same mix and queue, for comparison.
void BM_MetricsLoopSameMix(benchmark::State& state) {
    const auto events = makeEvents(1 << 16);
    double loopCpu = 0;
    for (auto _ : state) {
        ks::Channel<ks::QueryEventPtr> in(ks::queues::kFanOut, ks::queues::kFanOut / 2);
        ks::Channel<ks::Sample> out(ks::queues::kStats);
        ks::Channel<ks::TickTime> ticks(1), minute(1);
        ks::MetricsSettings st;
        st.hostId = 1;
        std::thread loop([&] {
            const double a = threadCpuSeconds();
            ks::SampleMetrics(in, out, ticks, &minute, st);
            loopCpu += threadCpuSeconds() - a;
        });
        for (size_t i = 0; i < kPerRun; ++i) in.send(events[i & (events.size() - 1)]);
        in.close();
        loop.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerRun));
    state.counters["loop_events_per_cpu_s"] = static_cast<double>(state.iterations() * kPerRun) / loopCpu;
}
BENCHMARK(BM_MetricsLoopSameMix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
