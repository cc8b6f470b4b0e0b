/*
 * Implements the SOCKS5 client hand-shake over a socket that the forward dialer has already
 * connected to the proxy. Dial first checks the network and destination, then dials the proxy
 * under a deadline capped at thirty seconds. It sends the method greeting, runs the user name and
 * password exchange when the proxy picks that method, sends the connect request and reads the
 * whole reply, bound address included, so the socket handed back starts at the destination's first
 * byte. writeAll and readFull loop over the non-blocking calls against the shared deadline and
 * return a reason text, which Dial prefixes with the proxy address.
 */
#include "api/socks5.h"

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ks::api {

namespace {

// The hand-shake must not hang on a proxy that stops answering; a dial without a
// deadline still gives it this long.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// Empty on success, else the reason ("i/o timeout", "broken pipe", ...).
std::string writeAll(sock::Handle fd, const std::vector<uint8_t>& data, Deadline deadline) {
    size_t done = 0;
    while (done < data.size()) {
        int err = 0;
        // Send may move fewer bytes than asked for; done is the offset the next call resumes from.
        long n = sock::Send(fd, data.data() + done, data.size() - done, err);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == sock::kWouldBlock) {
            if (!sock::WaitReady(fd, /*forWrite=*/true, deadline)) return "i/o timeout";
            continue;
        }
        return sock::ErrorText(err);
    }
    return "";
}

// Reads exactly n bytes: "EOF" when none came, "unexpected EOF" when some did.
std::string readFull(sock::Handle fd, uint8_t* buf, size_t n, Deadline deadline) {
    size_t got = 0;
    while (got < n) {
        int err = 0;
        long r = sock::Recv(fd, buf + got, n - got, err);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        // Zero from Recv means the peer closed: a close before any byte of a 2-byte reply gives
        // "EOF", a close after one byte gives "unexpected EOF".
        if (r == 0) return got == 0 ? "EOF" : "unexpected EOF";
        if (r == sock::kWouldBlock) {
            if (!sock::WaitReady(fd, /*forWrite=*/false, deadline)) return "i/o timeout";
            continue;
        }
        return sock::ErrorText(err);
    }
    return "";
}

// Indexed by the SOCKS5 reply code. Entry 0 is success and is never looked up, since Dial consults
// the table only for non-zero codes; codes 9 and above fall past the end and read "unknown error".
const char* const kReplyTexts[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

}  // namespace

Socks5Dialer::Socks5Dialer(std::string network, std::string proxyAddr, std::string user, std::string password,
                           std::shared_ptr<Dialer> forward)
    : user_(std::move(user)),
      password_(std::move(password)),
      network_(std::move(network)),
      addr_(std::move(proxyAddr)),
      forward_(std::move(forward)) {}

Result<Socket> Socks5Dialer::Dial(std::string_view network, std::string_view address, Deadline deadline) {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        return Error("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    const std::string& host = hp->first;
    const std::string& portText = hp->second;
    int port = 0;
    // The whole text must parse as a number: "80x" fails the end check and "" is rejected up
    // front, while "0" and "70000" parse and are then caught by the range check.
    auto [pend, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || pend != portText.data() + portText.size())
        return Error("proxy: failed to parse port number: " + portText);
    if (port < 1 || port > 0xffff) return Error("proxy: port number out of range: " + portText);
    // A host with a '[' is never parsed as an IP. An empty result is treated as a name, which
    // travels to the proxy with a one-byte length, so a 256-byte name is refused.
    IPBytes ip = host.find('[') == std::string::npos ? GetIP(host) : IPBytes{};
    if (ip.empty() && host.size() > 255) return Error("proxy: destination hostname too long: " + host);

    // The destination is checked before the proxy is dialed: no connection for a request
    // that cannot be made.
    const Deadline limit = std::min(deadline, std::chrono::steady_clock::now() + kHandshakeLimit);
    // The proxy is reached over the network fixed at construction, not the caller's; with a caller
    // deadline two minutes away, limit leaves thirty seconds for the dial and every exchange
    // below.
    auto conn = forward_->Dial(network_, addr_, limit);
    if (!conn) return conn.error();
    const sock::Handle fd = conn->get();

    // Braces make this one byte of value 5, the protocol version; the greeting becomes 05 02 00 02
    // with credentials, or 05 01 00 without.
    std::vector<uint8_t> buf{5};
    // Credentials are offered only when both lengths fit the one-byte fields of the exchange;
    // otherwise a proxy that requires them answers 0xff.
    const bool auth = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
    if (auth) {
        buf.insert(buf.end(), {2, 0, 2});  // no authentication, user name and password
    } else {
        buf.insert(buf.end(), {1, 0});
    }
    if (auto e = writeAll(fd, buf, limit); !e.empty())
        return Error("proxy: failed to write greeting to SOCKS5 proxy at " + addr_ + ": " + e);
    uint8_t reply[2];
    if (auto e = readFull(fd, reply, 2, limit); !e.empty())
        return Error("proxy: failed to read greeting from SOCKS5 proxy at " + addr_ + ": " + e);
    if (reply[0] != 5)
        return Error(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, int(reply[0])));
    if (reply[1] == 0xff) return Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");

    // Method 2 chosen: sub-version 1, then the length-prefixed user and password, so user "ab" and
    // password "c" give 01 02 61 62 01 63; any non-zero status is a rejection.
    if (reply[1] == 2) {
        buf.assign({1, uint8_t(user_.size())});
        buf.insert(buf.end(), user_.begin(), user_.end());
        buf.push_back(uint8_t(password_.size()));
        buf.insert(buf.end(), password_.begin(), password_.end());
        if (auto e = writeAll(fd, buf, limit); !e.empty())
            return Error("proxy: failed to write authentication request to SOCKS5 proxy at " + addr_ + ": " + e);
        if (auto e = readFull(fd, reply, 2, limit); !e.empty())
            return Error("proxy: failed to read authentication reply from SOCKS5 proxy at " + addr_ + ": " + e);
        if (reply[1] != 0) return Error("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
    }

    // Version 5, command 1 (connect), reserved 0, then address type 1 (4 bytes), 4 (16 bytes) or 3
    // (name after a length byte); for a name, ip is reused to hold its bytes so one insert appends
    // every form.
    buf.assign({5, 1, 0});  // connect
    if (ip.size() == 4) {
        buf.push_back(1);
    } else if (ip.size() == 16) {
        buf.push_back(4);
    } else {
        buf.push_back(3);
        buf.push_back(uint8_t(host.size()));
        ip.assign(host.begin(), host.end());
    }
    buf.insert(buf.end(), ip.begin(), ip.end());
    // Port in network order: 443 is 0x01BB, giving bytes 01 BB.
    buf.push_back(uint8_t(port >> 8));
    buf.push_back(uint8_t(port & 0xff));
    if (auto e = writeAll(fd, buf, limit); !e.empty())
        return Error("proxy: failed to write connect request to SOCKS5 proxy at " + addr_ + ": " + e);
    uint8_t head[4];
    if (auto e = readFull(fd, head, 4, limit); !e.empty())
        return Error("proxy: failed to read connect reply from SOCKS5 proxy at " + addr_ + ": " + e);
    // head holds version, reply code, reserved byte and address type.
    if (head[1] != 0) {
        const char* failure = head[1] < std::size(kReplyTexts) ? kReplyTexts[head[1]] : "unknown error";
        return Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + failure);
    }
    // The bound address is discarded but must be read, or its bytes would stay ahead of the
    // destination's data; type 3 with length byte 11 reads 11 bytes and then the 2 port bytes.
    size_t skip = 0;
    switch (head[3]) {
        case 1: skip = 4; break;
        case 4: skip = 16; break;
        case 3: {
            uint8_t len = 0;
            if (auto e = readFull(fd, &len, 1, limit); !e.empty())
                return Error("proxy: failed to read domain length from SOCKS5 proxy at " + addr_ + ": " + e);
            skip = len;
            break;
        }
        default:
            return Error(
                fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}", int(head[3]), addr_));
    }
    // One buffer takes address and port; with a zero-length name only the port is read.
    std::vector<uint8_t> bound(skip + 2);
    if (skip > 0) {
        if (auto e = readFull(fd, bound.data(), skip, limit); !e.empty())
            return Error("proxy: failed to read address from SOCKS5 proxy at " + addr_ + ": " + e);
    }
    if (auto e = readFull(fd, bound.data() + skip, 2, limit); !e.empty())
        return Error("proxy: failed to read port from SOCKS5 proxy at " + addr_ + ": " + e);
    // Ownership passes to the caller here; every earlier return leaves conn owning the proxy
    // socket as it goes out of scope.
    return std::move(*conn);
}

}  // namespace ks::api
