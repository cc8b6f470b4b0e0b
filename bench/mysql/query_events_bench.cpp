// Times the decoder's replay of a capture file (capture, reassembly, MySQL decoding and
// event emission, as ks-query-events --count runs it) against a bare libpcap read loop
// over the same file, and prints both, their ratio and the events per second.
//
// usage: ks-query-events-bench FILE.pcap [BINDING] [ROUNDS] [CAPTURE-MODE]
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/replay.h"
#include "platform/allocator.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads every packet and touches its bytes, as the cheapest possible consumer.
double bareRead(const char* path, uint64_t& packets, uint64_t& bytes) {
    char err[PCAP_ERRBUF_SIZE];
    const auto t0 = Clock::now();
    pcap_t* p = pcap_open_offline(path, err);
    if (!p) {
        std::fprintf(stderr, "pcap_open_offline: %s\n", err);
        std::exit(1);
    }
    pcap_pkthdr* h;
    const u_char* data;
    uint64_t sum = 0;
    packets = bytes = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
        ++packets;
        bytes += h->caplen;
        sum += data[0] + data[h->caplen - 1];
    }
    pcap_close(p);
    const double s = seconds(Clock::now() - t0);
    if (sum == 42) std::puts("");  // keeps the loop from being optimised away
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.pcap [BINDING] [ROUNDS] [CAPTURE-MODE]\n", argv[0]);
        return 2;
    }
    ks::platform::TuneAllocatorForCapture();  // as the agent and ks-query-events
    const char* file = argv[1];
    const std::string binding = argc > 2 ? argv[2] : "127.0.0.1:3306";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string mode = argc > 4 ? argv[4] : "sync";
    ks::log::SetLevel(ks::log::ERROR);
    const auto decoder = ks::mysql::MakeDecoderConfig(ks::mysql::DecoderSettings{});
    if (!decoder) {
        std::fprintf(stderr, "decoder configuration: %s\n", decoder.error().text().c_str());
        return 1;
    }

    std::vector<double> bare, decode;
    uint64_t packets = 0, bytes = 0, events = 0;
    for (int i = 0; i < rounds; ++i) {
        bare.push_back(bareRead(file, packets, bytes));
        ks::ReplayOptions o;
        o.file = file;
        o.binding = binding;
        o.captureMode = mode;
        ks::EventCounter counter;  // what ks-query-events --count does with each event
        const auto t0 = Clock::now();
        ks::Error err = ks::ReplayCaptureFile(o, *decoder, [&](const ks::QueryEventPtr& ev) { counter.Add(*ev); });
        decode.push_back(seconds(Clock::now() - t0));
        if (err) {
            std::fprintf(stderr, "replay: %s\n", err.text().c_str());
            return 1;
        }
        events = counter.Total();
    }
    std::sort(bare.begin(), bare.end());
    std::sort(decode.begin(), decode.end());
    const double b = bare[bare.size() / 2], d = decode[decode.size() / 2];
    std::printf("file            %s (%llu packets, %.1f MB)\n", file, (unsigned long long)packets, bytes / 1e6);
    std::printf("bare read       %.3f s (median of %d)\n", b, rounds);
    std::printf("decode (%s)    %.3f s (median of %d)\n", mode.c_str(), d, rounds);
    std::printf("ratio           %.2f\n", d / b);
    std::printf("events          %llu  (%.0f events/s, %.0f packets/s)\n", (unsigned long long)events, events / d,
                packets / d);
    return 0;
}
