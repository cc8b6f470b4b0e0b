// Replays a capture file through the sniffer with a decoder that consumes every
// flight, and through a bare libpcap read loop, and prints both figures, their
// ratio and the heap allocations made per packet by the sniffer's replay.
//
// usage: ks-capture-bench FILE.pcap [BINDING] [ROUNDS]
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "log/log.h"
#include "pipeline/pipeline.h"
#include "tcp/reader.h"

namespace {

// Counts every allocation made through the replaced operator new below, across the whole process.
// It is relaxed because only the total is read: snifferReplay takes it before and after one
// replay.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Every plain heap allocation in the program passes through here and bumps the counter. A
// zero-byte request asks malloc for one byte, so a distinct pointer still comes back. A failed
// malloc throws std::bad_alloc, as the standard operator does.
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Pairs with the malloc-based new above, so memory from that new is released with free. The sized
// form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Decoder handler that takes every request and response flight whole, so the replay does the
// sniffer's reassembly and dispatch with almost no decoding on top. Every flight's size is added
// into the counter owned by the caller.
struct Consume : ks::TcpConnectionHandler {
    uint64_t* bytes;
    explicit Consume(uint64_t* b) : bytes(b) {}
    void OnClear() override {}
    void OnConninfo(const ks::MetricAgentData&) override {}
    void OnReset() override {}
    ks::DecoderResponse OnRequest(ks::CaptureTime, ks::TcpReader& r) override { return eat(r); }
    ks::DecoderResponse OnResponse(ks::CaptureTime, ks::TcpReader& r) override { return eat(r); }
    // Peeks the first byte and adds it together with the remaining byte count, so the payload is
    // actually read and the work cannot be optimised away. It then reports the flight as consumed.
    ks::DecoderResponse eat(ks::TcpReader& r) {
        uint8_t first = 0;
        r.Peek(std::span<uint8_t>(&first, 1));
        *bytes += r.RemainingBytes() + first;
        return ks::DecoderResponse::Consumed;
    }
};

// One run's result. packets is filled only by bareLoop and allocs only by snifferReplay; the other
// leaves it zero.
struct Figures {
    double seconds;
    uint64_t packets;
    uint64_t allocs;
    uint64_t bytes;
};

// The timed span runs from open to close, so the file's open and read-through are counted. A count
// of 0 makes pcap_loop run to the end of the file.
Figures bareLoop(const char* file) {
    char err[PCAP_ERRBUF_SIZE] = {};
    const auto t0 = Clock::now();
    pcap_t* p = pcap_open_offline(file, err);
    if (!p) {
        std::fprintf(stderr, "%s\n", err);
        std::exit(2);
    }
    struct Acc {
        uint64_t packets = 0, bytes = 0;
    } acc;
    pcap_loop(
        p, 0,
        [](u_char* user, const pcap_pkthdr* h, const u_char* d) {
            // The lambda captures nothing, so it converts to pcap's plain callback pointer, and
            // the running totals travel through the user pointer instead.
            auto* a = reinterpret_cast<Acc*>(user);
            ++a->packets;
            // Adds the packet's last byte to its captured length so the packet data is touched
            // like the sniffer's. For example, caplen 60 with a last byte of 17 adds 77. Empty
            // packets add 0.
            a->bytes += h->caplen + (h->caplen ? d[h->caplen - 1] : 0);
        },
        reinterpret_cast<u_char*>(&acc));
    pcap_close(p);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), acc.packets, 0, acc.bytes};
}

// Builds the capture config from option values for file replay on the given binding, with IPv6 on.
// A bad config or a failed replay prints the error and exits with status 2.
Figures snifferReplay(const char* file, const char* binding) {
    ks::CaptureOptionValues v;
    v.dumpFile = file;
    v.binding = binding;
    v.supportIPv6 = "true";
    auto config = ks::MakeCaptureConfig(v);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().text().c_str());
        std::exit(2);
    }
    uint64_t bytes = 0;
    const ks::CapturePipeline pipeline(
        *config, [&bytes](ks::DecoderSink&) { return std::make_unique<Consume>(&bytes); }, ks::SnifferOutputs{});
    // The counter is read after the pipeline is built, so only allocations made during RunFile are
    // counted, in the same window that is timed.
    const uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    ks::Error err = pipeline.RunFile();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (err) {
        std::fprintf(stderr, "replay failed: %s\n", err.text().c_str());
        std::exit(2);
    }
    return {secs, 0, g_allocs.load() - before, bytes};
}

// Takes a copy so sorting leaves the caller's order alone. With an even count it returns the upper
// middle value; for example, four values give index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Each round runs the bare loop and then the sniffer on the same file, so both see a similarly
// warm page cache. The packet, byte and allocation figures come from the last round.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.pcap [BINDING] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const char* file = argv[1];
    const char* binding = argc > 2 ? argv[2] : "127.0.0.1:3306";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    ks::log::SetLevel(ks::log::WARN);

    std::vector<double> bare, sniff;
    uint64_t packets = 0, allocs = 0, wire = 0;
    for (int i = 0; i < rounds; ++i) {
        const Figures b = bareLoop(file);
        const Figures s = snifferReplay(file, binding);
        bare.push_back(b.seconds);
        sniff.push_back(s.seconds);
        packets = b.packets;
        wire = b.bytes;
        allocs = s.allocs;
    }
    // ru_maxrss is the peak resident size of the whole process over all rounds.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double mb = double(wire) / 1e6;
    std::printf("capture: %s, %llu packets, %.1f MB captured\n", file, (unsigned long long)packets, mb);
    std::printf("bare libpcap loop:  median %.3f s (best %.3f s), %.0f packets/s\n", median(bare),
                *std::min_element(bare.begin(), bare.end()), packets / median(bare));
    std::printf("sniffer replay:     median %.3f s (best %.3f s), %.0f packets/s\n", median(sniff),
                *std::min_element(sniff.begin(), sniff.end()), packets / median(sniff));
    std::printf("ratio sniffer/bare: %.2f (median), %.2f (best)\n", median(sniff) / median(bare),
                *std::min_element(sniff.begin(), sniff.end()) / *std::min_element(bare.begin(), bare.end()));
    std::printf("heap allocations in one sniffer replay: %llu (%.4f per packet)\n", (unsigned long long)allocs,
                double(allocs) / double(packets ? packets : 1));
    std::printf("peak RSS: %ld kB\n", ru.ru_maxrss);
    return 0;
}
