// Any bytes a peer may send: the agent-data reader (as the connection reads it, in
// chunks) and the generic decoder with the sample adapter must end in a record or an
// error, never a crash, a hang or an unbounded allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "delivery/gob.h"
#include "delivery/gob_decoder.h"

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
        for (const auto& v : *values) (void)ks::gob::ToQuerySample(v, types);
    }
    return 0;
}
