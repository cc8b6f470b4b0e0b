/*
 * Turns the binding option into the concrete server endpoints to watch on each capture device.
 * ParseBindings checks and normalises the option text, with an optional "ns@(binds)" namespace
 * form. GetCaptureDevices picks the candidate devices, either the one given or those
 * NetworkDevices keeps, and runs DenormalizeBindings on each. That call gets the device's
 * addresses from deviceAddrs, then expands unspecified-address binds into one endpoint per device
 * address of a fitting family. Devices with an error are dropped, and loopback devices then get
 * the other devices' binds. parseIfaceBinding is a separate path that turns interface-name regexps
 * with ports into bind strings.
 */
#include "capture/bindings.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <re2/re2.h>

#include "capture/host_interfaces.h"
#include "log/log.h"

namespace ks {
namespace {

// Empty pieces are kept: "a,,b" gives {"a","","b"} and "" gives {""}. A trailing comma or an empty
// option therefore yields an empty item, which the parsers below reject.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// A text of only whitespace gives "".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string joinAddrs(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
}

bool isLinkLocalUnicast(const IPBytes& ip) {
    if (ip.size() == 4) return ip[0] == 169 && ip[1] == 254;
    return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}
bool isMulticast(const IPBytes& ip) {
    if (ip.size() == 4) return (ip[0] & 0xf0) == 0xe0;
    return ip.size() == 16 && ip[0] == 0xff;
}
bool isUnspecified(const IPBytes& ip) {
    return !ip.empty() && std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}
// Any 127.x.x.x for IPv4, but only ::1 for IPv6.
bool isLoopbackAddr(const IPBytes& ip) {
    if (ip.size() == 4) return ip[0] == 127;
    if (ip.size() != 16) return false;
    for (size_t i = 0; i < 15; ++i)
        if (ip[i]) return false;
    return ip[15] == 1;
}
// Also excludes the IPv4 limited broadcast address; everything else non-empty counts.
bool isGlobalUnicast(const IPBytes& ip) {
    if (ip.empty() || isUnspecified(ip) || isLoopbackAddr(ip) || isMulticast(ip) || isLinkLocalUnicast(ip))
        return false;
    if (ip.size() == 4 && ip == IPBytes{255, 255, 255, 255}) return false;
    return true;
}

// Expands to code that reads a variable named quiet, so it can only be used where one is in scope.
#define QLOG(level, ...)                             \
    do {                                             \
        if (!quiet) log::Writef(level, __VA_ARGS__); \
    } while (0)

// The addresses of a device that bindings may be expanded to.
std::vector<std::string> deviceAddrs(const std::string& device, bool supportIPv6, bool quiet, bool& isLoopback) {
    // Cleared first so each early return leaves it defined; only the FindOneDev branch can set it.
    isLoopback = false;
    std::vector<std::string> addrs;
    // The test pseudo-device never touches real interfaces.
    if (device == kTestDevice) {
        addrs = {"127.0.0.1", "::1"};
        QLOG(log::INFO, "testing device addr: {}", joinAddrs(addrs));
        return addrs;
    }
    // "any" takes every address of every host interface, unfiltered. Any listing error, or no
    // addresses at all, discards even a partial list.
    if (device == "any") {
        Error err;
        auto ifs = HostInterfaces(err);
        for (auto& [name, ips] : ifs)
            for (auto& ip : ips) addrs.push_back(IPToString(ip));
        if (err || addrs.empty()) {
            QLOG(log::WARN, "iface {} error retrieving addresses: {}", device, err ? err.text() : "no addresses");
            return {};
        }
        QLOG(log::INFO, "iface {} addresses: {}", device, joinAddrs(addrs));
        return addrs;
    }
    auto dev = FindOneDev(device);
    if (!dev) {
        QLOG(log::WARN, "no iface matches {}", device);
        return {};
    }
    // isLoopback is set before the empty-address return, so a caller still learns the device kind
    // when it gets no addresses back.
    isLoopback = dev->IsLoopback();
    if (dev->Addresses.empty()) {
        QLOG(log::INFO, "iface {} has no addr", device);
        return {};
    }
    bool localhost = false;
    for (const auto& ip : dev->Addresses) {
        if (isLoopback && (ip == IPBytes{0, 0, 0, 0} || (ip.size() == 4 && ip[0] == 169 && ip[1] == 254))) {
            localhost = true;
            continue;
        }
        // Link-local, multicast and unspecified addresses cannot carry a useful bind and are
        // skipped.
        if (isLinkLocalUnicast(ip) || isMulticast(ip) || isUnspecified(ip)) continue;
        addrs.push_back(IPToString(ip));
    }
    if (localhost) {
        QLOG(log::INFO, "iface {} will be used to sniff localhost", device);
        addrs.push_back("127.0.0.1");
        if (supportIPv6) addrs.push_back("::1");
    }
    if (addrs.empty()) {
        QLOG(log::INFO, "iface {} does not have sniffable addresses: {}", device, dev->AddrsString());
        return {};
    }
    QLOG(log::INFO, "iface {} has addr: {}", device, joinAddrs(addrs));
    return addrs;
}

void logInventoryOnce() {
    // exchange makes only the first caller, even among concurrent ones, do the logging.
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    auto devs = FindAllDevs();
    if (!devs) {
        log::Warnf("IFlist/pcap: cannot list network interfaces: {}", devs.error().text());
    } else if (devs->empty()) {
        log::Warnf("IFlist/pcap: no network interfaces detected");
    } else {
        std::string line = "IFlist/pcap:";
        for (const auto& d : *devs)
            line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", d.Name, d.FlagsString(), d.AddrsString());
        log::Printf("{}", line);
    }
    // A second inventory from the operating system, logged beside libpcap's so the two can be
    // compared.
    Error err;
    auto ifs = HostInterfaces(err);
    if (err) {
        log::Warnf("IFlist/net: cannot list network interfaces: {}", err.text());
    } else if (ifs.empty()) {
        log::Warnf("IFlist/net: no network interfaces detected");
    } else {
        std::string line = "IFlist/net:";
        for (const auto& [name, ips] : ifs) {
            std::vector<std::string> t;
            for (const auto& ip : ips) t.push_back(IPToString(ip));
            line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", name, "-", joinAddrs(t));
        }
        log::Printf("{}", line);
    }
}

}  // namespace

std::string Bindings::GetBinds() const {
    std::string s;
    for (size_t i = 0; i < bind.size(); ++i) s += (i ? "," : "") + bind[i];
    return s;
}

bool Bindings::RequiresIPv6() const {
    // Normalised IPv6 binds are the "[v6]:port" form, so a leading bracket marks one.
    return std::any_of(bind.begin(), bind.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::string Bindings::String() const { return ns.empty() ? GetBinds() : ns + "@(" + GetBinds() + ")"; }

std::optional<Bindings> ParseBindings(const std::string& text, bool resolve) {
    Bindings out;
    std::string binds = text;
    if (text.find('@') != std::string::npos) {
        const size_t pos = text.find("@(");
        if (pos == std::string::npos || text.find("@(", pos + 2) != std::string::npos) return std::nullopt;
        const std::string ns = text.substr(0, pos);
        const std::string rest = text.substr(pos + 2);
        if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
        out.ns = ns;
        binds = rest.substr(0, rest.size() - 1);
    }
    // One bad item rejects the whole text. A resolved item may add several bind strings.
    for (const auto& item : split(binds, ',')) {
        if (resolve) {
            auto v = GetOrResolveBindStr(item);
            if (v.empty()) return std::nullopt;
            out.bind.insert(out.bind.end(), v.begin(), v.end());
        } else {
            std::string b = GetBindStr(item);
            if (b.empty()) return std::nullopt;
            out.bind.push_back(std::move(b));
        }
    }
    // Only resolved lists are sorted, and duplicates are kept in both modes.
    if (resolve) std::sort(out.bind.begin(), out.bind.end());
    if (out.bind.empty()) return std::nullopt;
    return out;
}

std::string Netdevice::String() const {
    std::string s = Name + "(";
    if (Err) s += "Error ";
    if (IsLoopback) s += "IsLoopback ";
    for (size_t i = 0; i < Binds.size(); ++i) s += (i ? " | " : "") + Binds[i].String();
    return s + ")";
}

int Netdevice::Port() const {
    // Ports 80 and 80 give 80; ports 80 and 8080, or no binds at all, give -1.
    if (Binds.empty()) return -1;
    for (const auto& b : Binds)
        if (b.port != Binds.front().port) return -1;
    return Binds.front().port;
}

Result<std::vector<std::string>> NetworkDevices() {
    auto devs = FindAllDevs();
    // Fails both when listing fails and when the filter keeps nothing, so a success always holds
    // at least one name.
    if (!devs) return Error(fmt::format("Cannot list network interfaces: {}", devs.error().text()));
    std::vector<std::string> names;
    for (const auto& d : *devs) {
        const bool keep = IsMonitoredDevice(d);
        log::Debugf("{} <Iface: {}> <Flags: {}> <Desc: {}> <Addrs: {}>", keep ? "Monitoring" : "Ignoring", d.Name,
                    d.FlagsString(), d.Description, d.AddrsString());
        if (keep) names.push_back(d.Name);
    }
    if (names.empty()) return Error("No valid network interfaces detected");
    return names;
}

Netdevice DenormalizeBindingsWithAddrs(const std::string& bindingText, bool supportIPv6, bool quiet,
                                       const std::string& device, const std::vector<std::string>& addrs,
                                       bool isLoopback) {
    Netdevice nd;
    nd.Name = device;
    nd.IsLoopback = isLoopback;
    // An IPv6 unspecified address (::) counts as offering both families.
    bool hasV4 = false, hasV6 = false;
    for (const auto& a : addrs) {
        IPBytes ip = GetIP(a);
        if (ip.empty()) {
            QLOG(log::WARN, "non-IP addr discarded: {} parsed from {}", a, device);
            continue;
        }
        if (ip.size() == 4) {
            hasV4 = true;
        } else {
            hasV6 = true;
            if (isUnspecified(ip)) hasV4 = true;
        }
    }
    // A device with no parseable address gets Err, which makes GetCaptureDevices drop it.
    if (!hasV4 && !hasV6) {
        nd.Err = Error(fmt::format("iface {} does not support IPv4 nor IPv6", device));
        return nd;
    }
    std::vector<TcpEndpoint> eps;
    for (const auto& bs : split(bindingText, ',')) {
        TcpEndpoint ep;
        // A literal bind string is parsed directly. Otherwise the name is resolved, and only the
        // resolver's first result is used.
        if (!ParseTcpEndpoint(bs, ep)) {
            auto r = GetOrResolveBindStr(bs);
            if (r.empty() || !ParseTcpEndpoint(r.front(), ep)) {
                QLOG(log::WARN, "Unable to resolve TCP address {}: {}", bs, "no such host");
                continue;
            }
        }
        const std::string pfx = fmt::format("ResolveTCPAddr {} => {}", bs, ep.String());
        if (ep.IsIPv4()) {
            if (!hasV4) {
                QLOG(log::DEBUG, "{} (IPv4) -- skipping (iface !IPv4)", pfx);
                continue;
            }
        } else if (!(supportIPv6 && hasV6)) {
            if (!ep.IsUnspecified()) {
                QLOG(log::DEBUG, "{} (IPv6) -- skipping (specific IPv6)", pfx);
                continue;
            }
            ep.ip = IPBytes{0, 0, 0, 0};
        }
        // Specific addresses are kept as given, even if the device does not hold them.
        if (!ep.IsUnspecified()) {
            QLOG(log::DEBUG, "ip {} ({})", ep.String(), ep.IsIPv4() ? "IPv4" : "IPv6");
            eps.push_back(ep);
            continue;
        }
        QLOG(log::DEBUG, "tcpAddr IP IsUnspecified {}", ep.String());
        for (const auto& a : addrs) {
            IPBytes ip = GetIP(a);
            if (ip.empty()) {
                QLOG(log::DEBUG, "if {} unable to parse", a);
                continue;
            }
            if (ip.size() == 4) {
                QLOG(log::DEBUG, "if {} ip {}", a, IPToString(ip));
                eps.push_back(TcpEndpoint{ip, ep.port});
            } else if (ep.IsIPv4()) {
                QLOG(log::DEBUG, "if {} ip {} (IPv6) -- skipping (bind is IPv4)", a, IPToString(ip));
            } else if (supportIPv6) {
                QLOG(log::DEBUG, "if {} ip {}", a, IPToString(ip));
                eps.push_back(TcpEndpoint{ip, ep.port});
            } else {
                QLOG(log::DEBUG, "if {} ip {} (IPv6) -- skipping", a, IPToString(ip));
            }
        }
    }
    // Keyed by bind string, which drops duplicates (emplace keeps the first) and orders Binds by
    // their text.
    std::map<std::string, TcpEndpoint> byText;
    for (auto& e : eps) byText.emplace(e.String(), e);
    for (auto& [text, e] : byText) {
        QLOG(log::INFO, "Bind: {} ({})", text, e.IsIPv4() ? "IPv4" : "IPv6");
        nd.Binds.push_back(e);
    }
    return nd;
}

Netdevice DenormalizeBindings(const std::string& bindingText, bool supportIPv6, bool quiet, const std::string& device) {
    QLOG(log::INFO, "bindingscsv {} iface {}", bindingText, device);
    bool loop = false;
    auto addrs = deviceAddrs(device, supportIPv6, quiet, loop);
    // No usable addresses gives a device with no binds and no Err, which GetCaptureDevices still
    // keeps.
    if (addrs.empty()) {
        Netdevice nd;
        nd.Name = device;
        nd.IsLoopback = loop;
        return nd;
    }
    return DenormalizeBindingsWithAddrs(bindingText, supportIPv6, quiet, device, addrs, loop);
}

void AugmentLoopbackDevices(std::vector<Netdevice>& devices) {
    // Binds of error-free non-loopback devices are copied to each error-free loopback device. A
    // bind already present by text is skipped, including repeats within others, because Binds
    // grows as it goes.
    std::vector<TcpEndpoint> others;
    for (const auto& d : devices)
        if (!d.IsLoopback && !d.Err) others.insert(others.end(), d.Binds.begin(), d.Binds.end());
    for (auto& d : devices) {
        if (!d.IsLoopback || d.Err) continue;
        for (const auto& e : others) {
            const auto t = e.String();
            if (std::none_of(d.Binds.begin(), d.Binds.end(), [&](const TcpEndpoint& b) { return b.String() == t; }))
                d.Binds.push_back(e);
        }
    }
}

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingText,
                                         bool supportIPv6, bool quiet) {
    logInventoryOnce();
    std::vector<std::string> candidates;
    // An explicit device is used alone and is not checked against NetworkDevices' filter.
    if (!captureDevice.empty()) {
        candidates.push_back(captureDevice);
    } else {
        auto names = NetworkDevices();
        if (!names) {
            QLOG(log::WARN, "{}", names.error().text());
            return {};
        }
        candidates = *names;
    }
    std::vector<Netdevice> out;
    for (const auto& c : candidates) {
        Netdevice nd = DenormalizeBindings(bindingText, supportIPv6, quiet, c);
        // Only devices with Err are dropped; empty-bind devices stay and still receive loopback
        // augmentation.
        if (!nd.Err) out.push_back(std::move(nd));
    }
    AugmentLoopbackDevices(out);
    return out;
}

std::vector<IPBytes> SniffableDeviceIPs(const std::string& namePattern, bool includeIPv6) {
    std::vector<IPBytes> out;
    // An invalid regexp gives an empty result. PartialMatch means "eth" also matches "eth0" unless
    // the pattern is anchored.
    RE2 re(namePattern, RE2::Quiet);
    if (!re.ok()) return out;
    Error err;
    std::set<std::string> seen;
    // A HostInterfaces error is ignored, and whatever was listed before it is still used.
    for (const auto& [name, ips] : HostInterfaces(err)) {
        if (!RE2::PartialMatch(name, re)) continue;
        for (const auto& ip : ips) {
            if (!isGlobalUnicast(ip)) continue;
            if (ip.size() == 16 && !includeIPv6) continue;
            // Deduplicated by address text across all matching interfaces, first occurrence kept.
            if (seen.insert(IPToString(ip)).second) out.push_back(ip);
        }
    }
    return out;
}

std::vector<std::string> parseIfaceBinding(const std::string& text, bool includeIPv6) {
    std::vector<std::string> out;
    bool invalid = false;
    for (const auto& piece : split(text, ',')) {
        // Split at the last colon, so "eth.*:8080" gives pattern "eth.*" and port 8080. A piece
        // with no colon, or with nothing before or after it, is invalid.
        const size_t colon = piece.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == piece.size()) {
            invalid = true;
            continue;
        }
        const std::string pattern = trim(piece.substr(0, colon));
        const std::string portText = trim(piece.substr(colon + 1));
        unsigned port = 0;
        // At most five digits keep the sum far from overflow, and the range check then limits it
        // to 1..65534: "99999" passes the length test but fails the range.
        bool ok = !pattern.empty() && !portText.empty() && portText.size() <= 5;
        for (char c : portText) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) port = port * 10 + unsigned(c - '0');
        }
        // Invalid pieces are only remembered for the warning; the other pieces are still used.
        if (!ok || port < 1 || port > 65534) {
            invalid = true;
            continue;
        }
        // Bind strings are deduplicated across all pieces, keeping first-seen order.
        for (const auto& ip : SniffableDeviceIPs(pattern, includeIPv6)) {
            std::string b = TcpEndpoint{ip, static_cast<uint16_t>(port)}.String();
            if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
        }
    }
    std::string list = joinAddrs(out);
    if (invalid)
        log::Warnf("parseIfaceBinding: invalid interface/port in \"{}\"; result={}", text, list);
    else
        log::Printf("parseIfaceBinding: \"{}\" -> {}", text, list);
    return out;
}

}  // namespace ks
