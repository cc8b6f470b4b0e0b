// Observations per second through the binary datagram encoder and the text encoder.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "delivery/telemetry.h"

namespace {

// Makes 1000 observations with distinct names. Adding 10000000 to the index keeps the number at
// eight digits, so every name has the same length.
std::vector<ks::Observation> makeObservations(size_t n) {
    std::vector<ks::Observation> obs;
    for (size_t i = 0; i < n; ++i) {
        obs.push_back(
            {42, "host.queries.q.00000000" + std::to_string(10000000 + i) + ".time_us", i * 1.5, 'c', 1700000000, 0});
    }
    return obs;
}

// The argument is the output buffer size. Each call encodes as many of the remaining observations
// as fit and reports how many it took. The counter gives the datagrams needed per 1000
// observations.
void BM_EncodeBinbuf(benchmark::State& state) {
    const auto obs = makeObservations(1000);
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    size_t datagrams = 0;
    for (auto _ : state) {
        std::span<const ks::Observation> rest(obs);
        while (!rest.empty()) {
            auto r = ks::EncodeObservationsBinbuf(rest, buf);
            benchmark::DoNotOptimize(buf.data());
            rest = rest.subspan(r.observations);
            ++datagrams;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
    state.counters["datagrams"] = static_cast<double>(datagrams) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeBinbuf)->Arg(ks::kDatagramBufferSize)->Arg(ks::kStreamBufferSize);

// Each observation is encoded as one newline-ended line. The string is cleared and reused, so its
// buffer is not rebuilt on every pass.
void BM_EncodeText(benchmark::State& state) {
    const auto obs = makeObservations(1000);
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& o : obs) {
            ks::EncodeObservationText(o, out);
            out.push_back('\n');
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_EncodeText);

// Fills one Sample with the same 1000 observations, then measures turning it back into an
// observation list. The output vector is reused across iterations.
void BM_GetObservations(benchmark::State& state) {
    ks::Sample s;
    s.Host = 42;
    s.Timestamp = 1700000000;
    for (const auto& o : makeObservations(1000)) s.Add(o.Name, o.Value, o.Type);
    std::vector<ks::Observation> out;
    for (auto _ : state) {
        ks::GetObservations(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_GetObservations);

}  // namespace

BENCHMARK_MAIN();
