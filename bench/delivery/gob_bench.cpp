// Samples per second through the typed-record stream encoder, as the forwarding task
// uses it: one encoder per connection, one write per sample. The writer only counts the
// bytes, so the figure is the encoder's own cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "delivery/gob.h"

namespace {

std::vector<ks::QuerySample> makeSamples(size_t n, size_t textLen) {
    std::vector<ks::QuerySample> v;
    for (size_t i = 0; i < n; ++i) {
        ks::QuerySample s;
        s.Query = 0x8f3a1c2d4e5f6071ULL + i * 7919;
        s.Database = "shop";
        s.User = "app";
        s.Origin = "127.0.0.1:" + std::to_string(40000 + i % 20000);
        s.Host = 7;
        s.Ts = 1765000000 + static_cast<uint32_t>(i);
        s.Latency = 0.000123 * static_cast<double>(i % 1000 + 1);
        s.Text = "SELECT * FROM orders WHERE customer_id = " + std::to_string(i);
        s.Text.resize(textLen, ' ');
        s.ConnectionId = std::to_string(i % 500);
        if (i % 10 == 0) {
            s.SampleError = "1064";
            s.SampleWarnings = 2;
        }
        v.push_back(std::move(s));
    }
    return v;
}

void BM_EncodeSamples(benchmark::State& state) {
    const auto samples = makeSamples(1024, static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    ks::gob::QuerySampleEncoder enc([&](std::string_view b) {
        bytes += b.size();
        benchmark::DoNotOptimize(b.data());
        return ks::Error();
    });
    size_t i = 0;
    for (auto _ : state) {
        if (auto e = enc.Encode(samples[i++ & 1023])) state.SkipWithError(e.text().c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Text lengths: a short statement, a typical one, and a long one near the usual cut.
BENCHMARK(BM_EncodeSamples)->Arg(40)->Arg(200)->Arg(4096);

}  // namespace
BENCHMARK_MAIN();
