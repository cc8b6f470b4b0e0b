// The connection decoder driven by arbitrary request and response flights, plain or
// in compressed framing, the way the sniffer drives it: first segment on arrival, the
// whole buffered flight again at a flush, resets between turns, stream gaps, closes
// and clears at random.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/tcp_packet.h"
#include "log/log.h"
#include "mysql/connection.h"
#include "mysql/decoder.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

using namespace ks;
using namespace ks::mysql;

namespace {

void appendSegment(TcpStream& s, const std::vector<uint8_t>& b, bool request, uint32_t ack) {
    TcpPacket p;
    p.Seq = s.empty() ? 1000 : s.packets.back().Seq + static_cast<uint32_t>(s.packets.back().Payload.size());
    p.AckSeq = ack;
    p.IsRequest = request;
    p.IsIPv4 = true;
    p.SrcAddr0 = request ? 0x0700000A : 0x0100000A;
    p.DstAddr0 = request ? 0x0100000A : 0x0700000A;
    p.Source = request ? 40000 : 3306;
    p.Dest = request ? 3306 : 40000;
    std::shared_ptr<uint8_t[]> owned(new uint8_t[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), owned.get());
    p.SetOwnedPayload(std::move(owned), b.size());
    s.packets.push_back(std::move(p));
}

// Wraps bytes in one compressed packet, deflated or stored. One deflate state serves
// every input (zlib's compress() would set up and free about 270 KB of state per call).
std::vector<uint8_t> compressed(const std::vector<uint8_t>& in, bool deflate) {
    static z_stream zs = [] {
        z_stream z{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
        return z;
    }();
    static std::vector<uint8_t> z;
    std::vector<uint8_t> out(7);
    uint32_t u = 0;
    bool deflated = false;
    if (deflate && !in.empty()) {
        deflateReset(&zs);
        z.resize(deflateBound(&zs, in.size()));
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = z.data();
        zs.avail_out = static_cast<uInt>(z.size());
        if (::deflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out < in.size()) {
            out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(zs.total_out));
            u = static_cast<uint32_t>(in.size());
            deflated = true;
        }
    }
    if (!deflated) out.insert(out.end(), in.begin(), in.end());
    const size_t body = out.size() - 7;
    const uint8_t head[7] = {uint8_t(body), uint8_t(body >> 8), uint8_t(body >> 16), 0,
                             uint8_t(u),    uint8_t(u >> 8),    uint8_t(u >> 16)};
    std::copy(head, head + 7, out.begin());
    return out;
}

}  // namespace

// Reads what the decoder reports, as a consumer would, and keeps nothing.
struct ReadingSink final : DecoderSink {
    void QueryEvent(QueryEventPtr event) override {
        event->Text();
        event->Tags();
    }
    void LoginEvent(LoginEventCode) override {}
    uint64_t DropConnection(std::string_view) override { return 0; }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One configuration for every input, as one run's decoders share one.
    static const DecoderConfigPtr config = [] {
        log::SetLevel(log::FATAL);
        DecoderSettings s;
        s.maxPrepStmts = 8;
        return *MakeDecoderConfig(s);
    }();
    // One registry for every input, as one factory's decoders share one.
    static const auto watermarks = std::make_shared<WatermarkRegistry>();

    ReadingSink sink;
    MySQLConnectionState d(sink, config, watermarks);
    d.OnClear();
    TcpStream req, rsp;
    int64_t t = 1'000'000'000;
    size_t pos = 0;
    uint32_t ack = 1;
    bool lastWasResponse = false;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        size_t len = data[pos + 1];
        if (op & 0x40) len = len * 8;  // occasionally longer segments
        pos += 2;
        len = std::min(len, size - pos);
        std::vector<uint8_t> seg(data + pos, data + pos + len);
        pos += len;
        t += 1000 + op;
        if ((op & 0x30) == 0x30) seg = compressed(seg, op & 0x08);
        const bool request = (op & 1) == 0;
        switch ((op >> 1) & 3) {
            case 0:
            case 1: {
                TcpStream& s = request ? req : rsp;
                TcpStream& other = request ? rsp : req;
                if (request == lastWasResponse || !other.empty()) {
                    // A turn change: flush what is buffered, then reset.
                    for (int k = 0; k < 3 && other.size() > 1; ++k) {
                        const size_t before = other.size();
                        TcpReader r(other);
                        if (&other == &req) {
                            d.OnRequest(CaptureTime(std::chrono::nanoseconds(t)), r);
                        } else {
                            d.OnResponse(CaptureTime(std::chrono::nanoseconds(t)), r);
                        }
                        if (other.size() >= before) break;
                    }
                    other.clear();
                    s.clear();
                    ++ack;
                    d.OnReset();
                }
                lastWasResponse = !request;
                appendSegment(s, seg, request, ack);
                if (s.size() == 1 || (op & 0x80)) {
                    TcpReader r(s);
                    const DecoderResponse res = request ? d.OnRequest(CaptureTime(std::chrono::nanoseconds(t)), r)
                                                        : d.OnResponse(CaptureTime(std::chrono::nanoseconds(t)), r);
                    if (res != DecoderResponse::NeedMoreData) s.clear();
                    if (request && res == DecoderResponse::StopDecoding) return 0;
                }
                // The sniffer caps a turn at its packet limit.
                if (s.size() > 400) s.clear();
                break;
            }
            case 2: d.OnReset(); break;
            default:
                if (op & 0x80) {
                    // A lost place in the stream, or the connection's end.
                    if (op & 0x08) {
                        d.OnStreamGap();
                    } else {
                        d.OnClosed(CaptureTime(std::chrono::nanoseconds(t)));
                        d.OnClear();
                    }
                    req.clear();
                    rsp.clear();
                } else {
                    MetricAgentData m{2, "10.0.0.7:40000", std::string(seg.begin(), seg.end())};
                    d.OnConninfo(m);
                }
                break;
        }
    }
    d.OnClear();
    return 0;
}
