// Input layout: one control byte (link type choice, stream limit, connection limit),
// then frames, each a 2-byte big-endian length, a byte of header tweaks and the
// frame bytes. Every frame goes through frame decoding; decoded packets go through
// a sniffer's dispatch into reassembly, whose decoder reads at random (driven by a
// generator seeded from the input) and answers at random.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/packet_decode.h"
#include "log/log.h"
#include "tcp/reader.h"
#include "pipeline/pipeline.h"
#include "tcp/sniffer.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s >> 33);
    }
};

class RandomReader : public ks::TcpConnectionHandler {
public:
    explicit RandomReader(uint64_t seed) : rng_{seed} {}
    void OnClear() override {}
    void OnConninfo(const ks::MetricAgentData&) override {}
    void OnReset() override {}
    ks::DecoderResponse OnRequest(ks::CaptureTime, ks::TcpReader& r) override { return play(r, true); }
    ks::DecoderResponse OnResponse(ks::CaptureTime, ks::TcpReader& r) override { return play(r, false); }

private:
    ks::DecoderResponse play(ks::TcpReader& r, bool request) {
        uint8_t buf[64];
        const int steps = int(rng_.next() % 6);
        for (int i = 0; i < steps; ++i) {
            switch (rng_.next() % 8) {
                case 0: r.Read(std::span<uint8_t>(buf, rng_.next() % sizeof buf)); break;
                case 1: r.ReadUintLE(int(1 + rng_.next() % 8)); break;
                case 2: r.ReadCString(rng_.next() & 1); break;
                case 3: r.Skip(int64_t(rng_.next() % 300) - 20); break;
                case 4: r.Seek(int64_t(rng_.next() % 300), int(rng_.next() % 2)); break;
                case 5: r.TrimAndSave(); break;
                case 6: r.SkipBytes(uint8_t(rng_.next())); break;
                case 7: (void)r.GetPayloadStats(); break;
            }
        }
        const uint32_t a = rng_.next() % 16;
        if (a < 7) return ks::DecoderResponse::NeedMoreData;
        if (a < 15 || !request) return ks::DecoderResponse::Consumed;
        return ks::DecoderResponse::StopDecoding;
    }
    Rng rng_;
};

std::shared_ptr<ks::TcpConnectionSniffer> makeSniffer(uint64_t seed, int streamLengthLimit) {
    ks::Netdevice dev;
    dev.Name = "fuzz";
    ks::ParseTcpEndpoint("127.0.0.1:3306", dev.Binds.emplace_back());
    ks::ParseTcpEndpoint("[::1]:3306", dev.Binds.emplace_back());
    ks::CaptureOptionValues v;
    v.binding = "127.0.0.1:3306,[::1]:3306";
    v.supportIPv6 = "true";
    v.streamLengthLimit = streamLengthLimit;
    auto counter = std::make_shared<uint64_t>(seed);
    const ks::CapturePipeline pipeline(
        *ks::MakeCaptureConfig(v), [counter](ks::DecoderSink&) { return std::make_unique<RandomReader>((*counter)++); },
        ks::SnifferOutputs{});
    return *pipeline.OpenFed(dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ks::log::SetLevel(ks::log::DISABLED);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    static const int kLinks[] = {ks::kDltEn10mb, ks::kDltLinuxSll2, ks::kDltLinuxSll, ks::kDltNull};
    const int dlt = (ctl & 0x80) ? int(ctl & 0x7f) : kLinks[ctl & 3];
    uint64_t seed = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001b3ULL;

    auto sniffer = makeSniffer(seed, (ctl >> 2) & 1 ? 4 : 400);
    sniffer->Begin((ctl >> 3) & 1 ? 3 : 64);
    size_t off = 1;
    int64_t t = 1'700'000'000;
    while (off + 3 <= size) {
        const size_t len = size_t(data[off]) << 8 | data[off + 1];
        const uint8_t tweak = data[off + 2];
        off += 3;
        const size_t n = std::min(len, size - off);
        // An exact-size copy so any read past the frame is caught.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
        std::copy(data + off, data + off + n, frame.get());
        off += n;
        ks::PacketHeader h{int32_t(t++), int32_t(tweak) * 4096, uint32_t(n), uint32_t(n)};
        if (tweak & 1) h.len = uint32_t(2 * n - 4);
        if (tweak & 2) h.len = uint32_t(n - 16);
        ks::TcpPacket p;
        if (ks::DecodeFrameInto(h, std::span<const uint8_t>(frame.get(), n), dlt, p) != ks::PktDecodeStatus::Ok)
            continue;
        sniffer->Dispatch(p);
        // The frame buffer is gone after the call, as libpcap's would be reused.
    }
    if (sniffer->ConnectionCount() > 64) __builtin_trap();
    sniffer->End();
    return 0;
}
