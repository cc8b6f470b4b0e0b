#pragma once
// The capture library's functions as the capture handle calls them, and the few
// operations around them that differ by platform. On Linux the table holds the linked
// libpcap's functions; on Windows they come from Npcap's wpcap.dll, loaded when a
// capture, a capture file or the device list is first needed, so that the program
// starts without Npcap and says what is missing when it is used.
#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace ks::pcaplib {

struct Functions {
    decltype(&::pcap_create) create;
    decltype(&::pcap_set_buffer_size) set_buffer_size;
    decltype(&::pcap_set_snaplen) set_snaplen;
    decltype(&::pcap_set_promisc) set_promisc;
    decltype(&::pcap_set_timeout) set_timeout;
    decltype(&::pcap_activate) activate;
    decltype(&::pcap_open_offline) open_offline;
    decltype(&::pcap_snapshot) snapshot;
    decltype(&::pcap_datalink) datalink;
    decltype(&::pcap_datalink_val_to_name) datalink_val_to_name;
    decltype(&::pcap_compile) compile;
    decltype(&::pcap_setfilter) setfilter;
    decltype(&::pcap_freecode) freecode;
    decltype(&::pcap_dispatch) dispatch;
    decltype(&::pcap_next_ex) next_ex;
    decltype(&::pcap_breakloop) breakloop;
    decltype(&::pcap_setnonblock) setnonblock;
    decltype(&::pcap_file) file;
    decltype(&::pcap_stats) stats;
    decltype(&::pcap_geterr) geterr;
    decltype(&::pcap_close) close;
    decltype(&::pcap_findalldevs) findalldevs;
    decltype(&::pcap_freealldevs) freealldevs;
};

// The library's functions. Loaded once; every later call gives the same answer.
// The error says why the library cannot be used (on Windows: Npcap is not installed).
Result<const Functions*> Load();

// Opens a capture file, reading it through `buffer` (made here) where the platform
// lets the file be handed to the library; null with the library's text in errbuf.
pcap_t* OpenFile(const Functions& lib, const std::string& path, char* errbuf, std::unique_ptr<char[]>& buffer);

// What a non-blocking live handle is waited on: a descriptor or an event, as a number;
// -1 when the handle offers none (the loop then reads in blocking mode).
intptr_t LiveWaitable(const Functions& lib, pcap_t* handle);
// Waits until the live handle may have something to read, at most `ms` milliseconds.
void WaitLive(intptr_t waitable, int ms);
// Asks the kernel to leave outgoing packets out of an activated live handle's buffer;
// false where the platform or its kernel cannot.
bool IgnoreOutgoing(pcap_t* handle);

// The name libpcap is given for a configured capture device.
std::string LibraryDeviceName(const std::string& device);
// Whether a listed device counts as up, from libpcap's flags of it.
bool DeviceUp(uint32_t pcapFlags);

}  // namespace ks::pcaplib
