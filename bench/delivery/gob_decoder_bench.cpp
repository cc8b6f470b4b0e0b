// Records per second through the typed-record stream decoder: the agent-data reader as
// the peer connection uses it, and the generic decoder with the sample adapter on a
// stream our own encoder wrote. Streams are held in memory, so the figures are the
// decoder's own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/gob.h"
#include "delivery/gob_decoder.h"
#include "delivery/gob_wire.h"

namespace {

ks::gob::Reader memReader(const std::string& data, size_t& pos) {
    return [&data, &pos](char* buf, size_t n) -> ks::Result<size_t> {
        if (pos >= data.size()) return ks::Error::Eof();
        const size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
    };
}

// The recorded agent-data stream with its records repeated `times` times after the type
// definitions, as a long-lived connection carries them.
std::string agentDataStream(int times) {
    std::ifstream f(KS_GOB_FIXTURE, std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    ks::gob::MessageReader msgs(memReader(recorded, pos));
    std::string defs, values;
    for (;;) {
        auto m = msgs.Next();
        if (!m) break;
        std::string framed;
        ks::gob::PutBytes(framed, *m);
        // A message starting with a negative id defines a type.
        const auto first = static_cast<uint8_t>((*m)[0]);
        uint64_t id = first;
        if (first >= 0x80) {
            id = 0;
            const auto n = static_cast<size_t>(-static_cast<int8_t>(first));
            for (size_t k = 1; k <= n && k < m->size(); ++k) id = (id << 8) | static_cast<uint8_t>((*m)[k]);
        }
        (ks::gob::UnZigZag(id) < 0 ? defs : values).append(framed);
    }
    std::string out = defs;
    for (int i = 0; i < times; ++i) out.append(values);
    return out;
}

void BM_ReadAgentData(benchmark::State& state) {
    const std::string stream = agentDataStream(1000);
    if (stream.empty()) {
        state.SkipWithError("fixture " KS_GOB_FIXTURE " not found");
        return;
    }
    int64_t records = 0;
    for (auto _ : state) {
        size_t pos = 0;
        ks::gob::MetricAgentDataReader r(memReader(stream, pos));
        for (;;) {
            auto d = r.Next();
            if (!d) {
                if (!d.error().is_eof()) state.SkipWithError(d.error().text().c_str());
                break;
            }
            benchmark::DoNotOptimize(d->Value.data());
            ++records;
        }
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadAgentData);

// Samples with every kind of field: strings, bytes, a slice of structs, a struct, a map.
std::string sampleStream(size_t textLen) {
    std::string out;
    ks::gob::QuerySampleEncoder enc([&](std::string_view b) {
        out.append(b);
        return ks::Error();
    });
    for (size_t i = 0; i < 1024; ++i) {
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
            s.FailedRules = {{"r1", "too slow"}, {"r2", "no index"}};
            s.ExplainErr = ks::ExplainError{1064, "E1064", "syntax"};
            s.Internal["stmt"] = {'s', 0};
        }
        if (auto e = enc.Encode(s)) return {};
    }
    return out;
}

void BM_DecodeSamples(benchmark::State& state) {
    const std::string stream = sampleStream(static_cast<size_t>(state.range(0)));
    int64_t samples = 0;
    for (auto _ : state) {
        size_t pos = 0;
        ks::gob::MessageReader msgs(memReader(stream, pos));
        ks::gob::Decoder types;
        for (;;) {
            auto m = msgs.Next();
            if (!m) {
                if (!m.error().is_eof()) state.SkipWithError(m.error().text().c_str());
                break;
            }
            auto v = types.Message(*m, [&] { return msgs.Next(); });
            if (!v) {
                state.SkipWithError(v.error().text().c_str());
                break;
            }
            if (!v->has_value()) continue;
            auto s = ks::gob::ToQuerySample(**v, types);
            if (!s) {
                state.SkipWithError(s.error().text().c_str());
                break;
            }
            benchmark::DoNotOptimize(s->Text.data());
            ++samples;
        }
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_DecodeSamples)->Arg(40)->Arg(4096);

}  // namespace
BENCHMARK_MAIN();
