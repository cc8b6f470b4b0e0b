// Any bytes a peer may send: the agent-data reader (as the connection reads it, in
// chunks) and the generic decoder with the sample adapter must end in a record or an
// error, never a crash, a hang or an unbounded allocation. Every sample decoded is also
// encoded again and must decode back to itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "delivery/gob.h"
#include "delivery/gob_decoder.h"

namespace {

bool SameFloat(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool Same(const ks::QuerySample& a, const ks::QuerySample& b) {
    auto rules = [](const ks::QuerySample& s) {
        std::vector<std::pair<std::string, std::string>> r;
        for (const auto& x : s.FailedRules) r.emplace_back(x.Id, x.Message);
        return r;
    };
    auto explain = [](const ks::QuerySample& s) {
        return s.ExplainErr ? std::tuple(true, s.ExplainErr->Code, s.ExplainErr->CodeStr, s.ExplainErr->Message)
                            : std::tuple(false, int64_t{0}, std::string(), std::string());
    };
    return a.Query == b.Query && a.Database == b.Database && a.User == b.User && a.Origin == b.Origin &&
           a.ApplicationName == b.ApplicationName && a.Host == b.Host && a.Ts == b.Ts &&
           SameFloat(a.Latency, b.Latency) && a.Text == b.Text && a.Truncated == b.Truncated &&
           a.SampleError == b.SampleError && a.SampleWarnings == b.SampleWarnings && rules(a) == rules(b) &&
           explain(a) == explain(b) && a.ConnectionId == b.ConnectionId && a.Internal == b.Internal &&
           a.TextEmptyReason == b.TextEmptyReason;
}

// One encoder and one decoder for the whole run, as on a connection: the record's type
// descriptions are written and read once, and every later sample is one message that
// must decode back to itself against them.
struct SampleStream {
    std::string out;
    ks::gob::QuerySampleEncoder enc{[this](std::string_view b) {
        out.append(b);
        return ks::Error();
    }};
    ks::gob::Decoder types;
};

void RoundTrip(const ks::QuerySample& s) {
    static SampleStream& st = *new SampleStream;
    st.out.clear();
    if (st.enc.Encode(s)) __builtin_trap();
    auto back = ks::gob::DecodeAll(st.out, &st.types);
    if (!back.ok() || back->size() != 1) __builtin_trap();
    auto s2 = ks::gob::ToQuerySample(back->front(), st.types);
    if (!s2.ok() || !Same(s, *s2)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so that messages straddle reads differently.
    const size_t chunk = size_t{data[0]} * 17 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    size_t pos = 0;
    ks::gob::MetricAgentDataReader reader([&](char* buf, size_t n) -> ks::Result<size_t> {
        if (pos >= stream.size()) return ks::Error::Eof();
        const size_t k = std::min({n, chunk, stream.size() - pos});
        std::memcpy(buf, stream.data() + pos, k);
        pos += k;
        return k;
    });
    for (;;) {
        auto r = reader.Next();
        if (!r) {
            // An error is final: asking again gives it again.
            if (!(reader.Next().error() == r.error())) __builtin_trap();
            break;
        }
    }

    ks::gob::Decoder types;
    auto values = ks::gob::DecodeAll(stream, &types);
    if (values.ok()) {
        for (const auto& v : *values) {
            auto s = ks::gob::ToQuerySample(v, types);
            if (s.ok()) RoundTrip(*s);
        }
    }
    return 0;
}
