#pragma once
// Real frames read from the recorded captures, for the decoding tests.
#include <pcap/pcap.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::testing {

struct Frame {
    pcap_pkthdr hdr{};
    std::vector<uint8_t> bytes;
};

// Frame number n (1-based) of a capture in tests/data/pcap.
inline Frame ReadFrame(const std::string& file, int n) {
    char err[PCAP_ERRBUF_SIZE] = {};
    const std::string path = std::string(KS_TEST_DATA) + "/pcap/" + file;
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) throw std::runtime_error(err);
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    Frame f;
    for (int i = 1; pcap_next_ex(p, &h, &d) == 1; ++i) {
        if (i == n) {
            f.hdr = *h;
            f.bytes.assign(d, d + h->caplen);
            break;
        }
    }
    pcap_close(p);
    if (f.bytes.empty()) throw std::runtime_error("no such frame");
    return f;
}

}  // namespace ks::testing
