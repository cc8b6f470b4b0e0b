/*
 * Parses aggregator addresses, picks a transport by network name, and keeps what the in-memory
 * test client receives in one process-wide buffer. NewClient checks for the test address before
 * the network name. Each DummyClient constructor empties the buffer, Write appends to it, and
 * DummyClientContents copies it out, all under g_dummyMu.
 */
#include "delivery/client.h"

#include <fmt/format.h>

namespace ks::aggregator {

namespace {

std::mutex g_dummyMu;  // guards g_dummyBuf
std::string g_dummyBuf;

}  // namespace

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
    bool ok = false;
    // Bracketed form: "[::1]:8125" finds ']' at 4, giving host "::1" and port "8125".
    if (!addr.empty() && addr.front() == '[') {
        const size_t close = addr.find(']');
        if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
            host = std::string(addr.substr(1, close - 1));
            port = std::string(addr.substr(close + 2));
            ok = true;
        }
    } else if (const size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = std::string(addr.substr(0, colon));
        port = std::string(addr.substr(colon + 1));
        // "::1:8125" splits at the last colon into host "::1", which still holds a colon and is
        // refused.
        ok = host.find(':') == std::string::npos;  // bare IPv6 needs brackets
    }
    if (!ok) return Error(fmt::format("address {}: missing port in address", addr));
    // A numeric port must fit 16 bits; the resolver would quietly take it modulo 65536.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        return Error(fmt::format("address {}: invalid port", addr));
    }
    return {};
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
    if (address == kTestDummyAddress) return std::unique_ptr<Client>(new DummyClient());
    std::string_view net = network;
    if (net == "auto") net = (!address.empty() && address.front() == '/') ? "unix" : "udp";
    if (net == "udp") return UdpClient::Open(address, IpFamily::Any);
    if (net == "udp4") return UdpClient::Open(address, IpFamily::V4);
    if (net == "udp6") return UdpClient::Open(address, IpFamily::V6);
    if (net == "unix") return UnixClient::Open(address);
    throw ProgrammingFault("unsupported network type: " + std::string(network));
}

std::string DummyClientContents() {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    return g_dummyBuf;
}

// ---- test client ----

DummyClient::DummyClient() {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    g_dummyBuf.clear();
}

WriteResult DummyClient::Write(std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    g_dummyBuf.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Ends each write with one newline, so "a\n" is not doubled. The reported count leaves out any
    // added newline.
    if (data.empty() || data.back() != '\n') g_dummyBuf.push_back('\n');
    return {data.size(), {}};
}

}  // namespace ks::aggregator
