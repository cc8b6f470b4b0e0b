// Per-packet cost of dispatch and reassembly for an inline connection whose
// decoder consumes every flight: one request and one response segment per turn.
#include <benchmark/benchmark.h>

#include "log/log.h"
#include "tcp/reader.h"
#include "pipeline/pipeline.h"
#include "tcp/sniffer.h"

namespace {

// Consumes every flight without reading it, so the measured cost is the sniffer's dispatch and
// reassembly alone.
struct Consume : ks::TcpConnectionHandler {
    void OnClear() override {}
    void OnConninfo(const ks::MetricAgentData&) override {}
    void OnReset() override {}
    ks::DecoderResponse OnRequest(ks::CaptureTime, ks::TcpReader&) override { return ks::DecoderResponse::Consumed; }
    ks::DecoderResponse OnResponse(ks::CaptureTime, ks::TcpReader&) override { return ks::DecoderResponse::Consumed; }
};

// The argument is the number of connections visited in turn, one turn each per iteration. The
// large setting spreads packets over many flows in the sniffer's connection table.
void BM_DispatchTurns(benchmark::State& state) {
    ks::log::SetLevel(ks::log::WARN);
    const int conns = static_cast<int>(state.range(0));
    ks::Netdevice dev;
    dev.Name = "bench";
    ks::ParseTcpEndpoint("127.0.0.1:3306", dev.Binds.emplace_back());
    ks::CaptureOptionValues v;
    v.binding = "127.0.0.1:3306";
    const ks::CapturePipeline pipeline(
        *ks::MakeCaptureConfig(v), [](ks::DecoderSink&) { return std::make_unique<Consume>(); }, ks::SnifferOutputs{});
    // Opens a sniffer that is fed packets directly through Dispatch rather than reading a device.
    auto s = pipeline.OpenFed(dev);
    auto sniffer = *s;
    sniffer->Begin(8000);
    static const uint8_t query[64] = {60, 0, 0, 0, 3, 'S', 'E', 'L', 'E', 'C', 'T'};
    static const uint8_t result[256] = {7, 0, 0, 1, 0};
    ks::TcpPacket req, resp;
    req.SrcAddr0 = 0x0200000A;
    req.DstAddr0 = 0x0100007F;
    req.Dest = 3306;
    req.Flags = ks::kAck | ks::kPsh;
    req.HeaderLen = 52;
    req.Payload = query;
    // The response copies the request, then swaps the addresses and later the ports, so it is the
    // reverse direction of the same flow.
    resp = req;
    std::swap(resp.SrcAddr0, resp.DstAddr0);
    resp.Source = 3306;
    resp.Payload = result;
    // Sequence numbers are kept per connection: clients start at 1000 and servers at 9000. Each
    // segment advances them by its payload size, so the next one is in order; one query moves a
    // client from 1000 to 1064.
    std::vector<uint32_t> cseq(size_t(conns), 1000), sseq(size_t(conns), 9000);
    int c = 0;
    for (auto _ : state) {
        const size_t i = size_t(c);
        req.Source = uint16_t(10000 + c);
        resp.Dest = req.Source;
        req.Seq = cseq[i];
        req.AckSeq = sseq[i];
        sniffer->Dispatch(req);
        cseq[i] += sizeof query;
        resp.Seq = sseq[i];
        resp.AckSeq = cseq[i];
        sniffer->Dispatch(resp);
        sseq[i] += sizeof result;
        c = (c + 1) % conns;
    }
    // Each iteration dispatches one request and one response.
    state.SetItemsProcessed(state.iterations() * 2);
    sniffer->End();
}
BENCHMARK(BM_DispatchTurns)->Arg(1)->Arg(100)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
