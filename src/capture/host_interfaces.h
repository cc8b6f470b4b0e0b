#pragma once
// The operating system's own list of network interfaces (beside libpcap's device list).
#include <string>
#include <utility>
#include <vector>

#include "capture/addr.h"
#include "core/error.h"

namespace ks {

// Each interface's name with its IPv4 and IPv6 addresses, in the system's order.
using HostInterfaceList = std::vector<std::pair<std::string, std::vector<IPBytes>>>;

// The host's interfaces; on failure the error, with whatever was listed before it.
HostInterfaceList HostInterfaces(Error& err);

// Readies the system's resolver before a name is looked up: Winsock must be started
// once per process; nothing to do on POSIX systems.
void StartResolver();

}  // namespace ks
