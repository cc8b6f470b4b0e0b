#include "capture/pcap_lib.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

namespace ks::pcaplib {
namespace {

constexpr size_t kFileBufferSize = size_t{1} << 20;

// The linked libpcap: always there, nothing to load.
constexpr Functions kLinked{
    .create = ::pcap_create,
    .set_buffer_size = ::pcap_set_buffer_size,
    .set_snaplen = ::pcap_set_snaplen,
    .set_promisc = ::pcap_set_promisc,
    .set_timeout = ::pcap_set_timeout,
    .activate = ::pcap_activate,
    .open_offline = ::pcap_open_offline,
    .snapshot = ::pcap_snapshot,
    .datalink = ::pcap_datalink,
    .datalink_val_to_name = ::pcap_datalink_val_to_name,
    .compile = ::pcap_compile,
    .setfilter = ::pcap_setfilter,
    .freecode = ::pcap_freecode,
    .dispatch = ::pcap_dispatch,
    .next_ex = ::pcap_next_ex,
    .breakloop = ::pcap_breakloop,
    .setnonblock = ::pcap_setnonblock,
    .file = ::pcap_file,
    .stats = ::pcap_stats,
    .geterr = ::pcap_geterr,
    .close = ::pcap_close,
    .findalldevs = ::pcap_findalldevs,
    .freealldevs = ::pcap_freealldevs,
};

}  // namespace

Result<const Functions*> Load() { return &kLinked; }

pcap_t* OpenFile(const Functions& lib, const std::string& path, char* errbuf, std::unique_ptr<char[]>& buffer) {
    // Read the file through a 1 MiB buffer: with the C library's default of 4 KiB a
    // replay spent a tenth of its time in read system calls. Anything unusual (standard
    // input, a file that cannot be opened or is not a capture) goes through libpcap's
    // own open, which gives the usual error texts.
    if (path != "-") {
        if (FILE* fp = std::fopen(path.c_str(), "rb")) {
            // The C library takes a size only together with a buffer of ours.
            buffer = std::make_unique<char[]>(kFileBufferSize);
            std::setvbuf(fp, buffer.get(), _IOFBF, kFileBufferSize);
            if (pcap_t* h = ::pcap_fopen_offline(fp, errbuf)) return h;
            std::fclose(fp);  // libpcap leaves it open on failure
            buffer.reset();
        }
    }
    return lib.open_offline(path.c_str(), errbuf);
}

intptr_t LiveWaitable(const Functions&, pcap_t* handle) { return ::pcap_get_selectable_fd(handle); }

void WaitLive(intptr_t waitable, int ms) {
    pollfd p{static_cast<int>(waitable), POLLIN, 0};
    (void)::poll(&p, 1, ms);
}

bool IgnoreOutgoing(pcap_t* handle) {
#ifdef PACKET_IGNORE_OUTGOING
    const int fd = ::pcap_get_selectable_fd(handle);
    const int on = 1;
    return fd >= 0 && ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == 0;
#else
    (void)handle;
    return false;
#endif
}

std::string LibraryDeviceName(const std::string& device) { return device; }

// libpcap on Linux knows whether the device is up; an administratively down device
// cannot carry the server's traffic.
bool DeviceUp(uint32_t pcapFlags) { return (pcapFlags & PCAP_IF_UP) != 0; }

}  // namespace ks::pcaplib
