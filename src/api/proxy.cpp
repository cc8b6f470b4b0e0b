/*
 * Provides the pieces the network set-up connects through. DirectDialer opens TCP connections,
 * sharing one deadline across resolved addresses. PerHost routes a dial to a bypass or a default
 * dialer by NO_PROXY-style rules. FromURL and FromEnvironment build a SOCKS5 dialer from
 * ALL_PROXY-style variables, and EnvProxy chooses an HTTP(S) proxy URL per target from
 * HTTPS_PROXY, HTTP_PROXY and NO_PROXY. ParseUrl, SplitHostPort and JoinHostPort supply the host
 * and port texts the others need. Socket owns one handle and closes it on destruction or
 * move-assignment.
 */
#include "api/proxy.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "api/socks5.h"
#include "core/gofmt.h"
#include "log/log.h"

namespace ks::api {

// The self-move check keeps the handle from being closed and then kept.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        sock::Close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Socket::~Socket() { sock::Close(fd_); }

namespace {

// Lower-cases ASCII letters only; other bytes are left untouched.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// Always returns at least one piece and keeps empty ones: "a,,b" gives {"a","","b"} and "" gives
// {""}. Callers skip the empties after trimming.
std::vector<std::string> splitComma(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(',', start);
        out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

bool parseCidr(std::string_view s, PerHost::Network& out) {
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view addr = s.substr(0, slash), bitsText = s.substr(slash + 1);
    if (addr.find('[') != std::string_view::npos) return false;
    // A network is written in its own family: "::ffff:10.0.0.0/104" stays IPv6.
    bool v6 = addr.find(':') != std::string_view::npos;
    IPBytes ip = GetIP(addr);
    if (ip.empty()) return false;
    // When GetIP gives 4 bytes for text written with colons, the address is widened back to the
    // 16-byte mapped form, so a prefix such as /104 counts against 128 bits.
    if (v6 && ip.size() == 4) {
        IPBytes m(16, 0);
        m[10] = m[11] = 0xff;
        std::copy(ip.begin(), ip.end(), m.begin() + 12);
        ip = m;
    }
    int bits = 0;
    if (bitsText.empty() || bitsText.size() > 3) return false;
    auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (ec != std::errc() || p != bitsText.data() + bitsText.size()) return false;
    if (bits < 0 || bits > int(ip.size() * 8)) return false;
    for (size_t i = 0; i < ip.size(); ++i) {
        // keep is the number of prefix bits in this byte, from 0 to 8, and 0xff00 >> keep
        // truncated to a byte sets that many top bits: keep 3 gives 0x1fe0, which truncates to
        // 0xe0. keep 0 gives 0x00 and keep 8 gives 0xff.
        int keep = std::clamp(bits - int(i * 8), 0, 8);
        ip[i] = uint8_t(ip[i] & uint8_t(0xff00 >> keep));
    }
    out.ip = std::move(ip);
    out.bits = bits;
    return true;
}

// ip is taken by value because it may be widened. An IPv4 address can match an IPv4-mapped IPv6
// network, but a 16-byte address never matches a 4-byte network.
bool cidrContains(const PerHost::Network& n, IPBytes ip) {
    if (ip.size() != n.ip.size()) {
        // IPv4 inside an IPv4-mapped IPv6 network.
        if (ip.size() == 4 && n.ip.size() == 16) {
            IPBytes m(16, 0);
            m[10] = m[11] = 0xff;
            std::copy(ip.begin(), ip.end(), m.begin() + 12);
            ip = m;
        } else {
            return false;
        }
    }
    for (size_t i = 0; i < ip.size(); ++i) {
        int keep = std::clamp(n.bits - int(i * 8), 0, 8);
        if (uint8_t(ip[i] & uint8_t(0xff00 >> keep)) != n.ip[i]) return false;
    }
    return true;
}

// The keep-alive period is three quarters of the dial timeout, rounded up to whole seconds and at
// least 1. For example, 30 s gives 22500 ms and then 23 s; 500 ms gives 375 ms and then 1 s.
void setKeepAlive(sock::Handle h, std::chrono::milliseconds dialTimeout) {
    auto ms = dialTimeout.count() * 3 / 4;
    sock::SetKeepAlive(h, int(std::max<int64_t>(1, (ms + 999) / 1000)));
}

}  // namespace

// ---- plain dialing

Result<Socket> DirectDialer::Dial(std::string_view network, std::string_view address, Deadline deadline) {
    // The effective deadline is the earlier of the caller's deadline and start plus timeout_.
    const auto start = std::chrono::steady_clock::now();
    Deadline dl = start + timeout_;
    if (deadline < dl) dl = deadline;
    auto fail = [&](std::string text) -> Result<Socket> {
        log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", deadline != kNoDeadline, network, address,
                    gofmt::Duration(timeout_), gofmt::Duration(std::chrono::nanoseconds(0)), text);
        return Error(std::move(text));
    };
    int ipVersion = 0;
    if (network == "tcp4") {
        ipVersion = 4;
    } else if (network == "tcp6") {
        ipVersion = 6;
    } else if (network != "tcp") {
        // The message names the network twice, e.g. "dial udp: unknown network udp".
        return fail(fmt::format("dial {}: unknown network {}", network, network));
    }
    auto hp = SplitHostPort(address);
    if (!hp) return fail(fmt::format("dial {}: {}", network, hp.error().text()));
    auto [host, port] = *hp;
    std::vector<sock::Endpoint> addrs;
    if (std::string why = sock::ResolveTcp(host, port, ipVersion, addrs); !why.empty())
        return fail(fmt::format("dial {}: lookup {}: {}", network, host, why));
    std::string lastErr;
    for (size_t i = 0; i < addrs.size(); ++i) {
        std::string target = JoinHostPort(addrs[i].host, addrs[i].port);
        // Share the time left among the addresses still to try, as a serial dialer does.
        auto now = std::chrono::steady_clock::now();
        if (now >= dl) {
            lastErr = fmt::format("dial {} {}: i/o timeout", network, target);
            break;
        }
        Deadline partial = dl;
        // The time left is split evenly over the addresses not yet tried, with a 2 s floor capped
        // by the time left. For example, 10 s and 4 addresses give 2.5 s; 3 s and 3 addresses give
        // 1 s, raised to 2 s; 1.5 s and 2 addresses give 1.5 s. The last address gets everything
        // left.
        auto share = (dl - now) / int64_t(addrs.size() - i);
        if (share < std::chrono::seconds(2))
            share = std::min<std::chrono::steady_clock::duration>(dl - now, std::chrono::seconds(2));
        if (now + share < partial) partial = now + share;
        int err = 0;
        // Socket owns the handle from here, so every continue below closes a failed attempt.
        Socket s(sock::StartConnect(addrs[i], err));
        if (!s) {
            lastErr = fmt::format("dial {} {}: socket: {}", network, target, sock::ErrorText(err));
            continue;
        }
        // A connect that completed at once (err 0) skips the wait.
        if (err == sock::kInProgress) {
            if (!sock::WaitReady(s.get(), /*forWrite=*/true, partial)) {
                lastErr = fmt::format("dial {} {}: i/o timeout", network, target);
                continue;
            }
            err = sock::ConnectError(s.get());
        }
        if (err != 0) {
            lastErr = fmt::format("dial {} {}: connect: {}", network, target, sock::ErrorText(err));
            continue;
        }
        setKeepAlive(s.get(), timeout_);
        return s;
    }
    // lastErr stays empty only when resolution returned no addresses.
    if (lastErr.empty()) lastErr = fmt::format("dial {}: lookup {}: no such host", network, host);
    return fail(lastErr);
}

// One DirectDialer with a 30 s timeout is shared by all callers; it is created on the first call.
std::shared_ptr<Dialer> DefaultDialer() {
    static const std::shared_ptr<Dialer> d = std::make_shared<DirectDialer>(std::chrono::seconds(30));
    return d;
}

// ---- per-host bypass

void PerHost::AddFromString(std::string_view list) {
    // Entries are classified in this order: CIDR (contains '/'), bare IP, "*.zone", and otherwise
    // exact host. Unparsable CIDRs are dropped. A trailing dot is stripped, so "*.example.com."
    // becomes zone ".example.com" and "host." becomes "host".
    for (const std::string& raw : splitComma(list)) {
        std::string host = trimSpace(raw);
        if (host.empty()) continue;
        if (host.find('/') != std::string::npos) {
            Network n;
            if (parseCidr(host, n)) bypassNetworks_.push_back(std::move(n));
            continue;
        }
        if (host.find('[') == std::string::npos) {
            IPBytes ip = GetIP(host);
            if (!ip.empty()) {
                bypassIPs_.push_back(std::move(ip));
                continue;
            }
        }
        if (host.starts_with("*.")) {
            std::string zone = host.substr(1);
            if (zone.ends_with('.')) zone.pop_back();
            if (!zone.starts_with('.')) zone = "." + zone;
            bypassZones_.push_back(std::move(zone));
            continue;
        }
        if (host.ends_with('.')) host.pop_back();
        bypassHosts_.push_back(std::move(host));
    }
}

// An IP literal is checked only against networks and IPs, never against names; bracketed text
// skips IP parsing. Zone ".example.com" matches "a.example.com" and "example.com" itself. The
// returned pointer is owned by this PerHost.
Dialer* PerHost::DialerFor(std::string_view host) const {
    IPBytes ip = host.find('[') == std::string_view::npos ? GetIP(host) : IPBytes{};
    if (!ip.empty()) {
        for (const Network& n : bypassNetworks_)
            if (cidrContains(n, ip)) return bypass_.get();
        for (const IPBytes& b : bypassIPs_)
            if (b == ip) return bypass_.get();
        return def_.get();
    }
    for (const std::string& zone : bypassZones_) {
        if (host.ends_with(zone)) return bypass_.get();
        if (host == std::string_view(zone).substr(1)) return bypass_.get();
    }
    for (const std::string& h : bypassHosts_)
        if (h == host) return bypass_.get();
    return def_.get();
}

// Only the host part chooses the dialer; the full address, port included, is passed to it.
Result<Socket> PerHost::Dial(std::string_view network, std::string_view address, Deadline deadline) {
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    return DialerFor(hp->first)->Dial(network, address, deadline);
}

// ---- URLs and host:port texts

std::string Url::Hostname() const {
    // "[::1]:80" gives "::1", "host:80" gives "host", and "host" stays "host".
    std::string_view h = host;
    if (h.starts_with('[')) {
        size_t e = h.find(']');
        return std::string(h.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
    }
    size_t c = h.rfind(':');
    return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

// "[::1]" gives "" because its last ':' lies inside the brackets, while "[::1]:80" gives "80".
std::string Url::Port() const {
    std::string_view h = host;
    size_t c = h.rfind(':');
    if (c == std::string_view::npos) return "";
    if (h.starts_with('[') && h.find(']') > c) return "";
    return std::string(h.substr(c + 1));
}

// The password is printed as "xxxxx" and the user as stored, unescaped. The fragment is never kept
// by ParseUrl, so none is printed.
std::string Url::Redacted() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!scheme.empty() || !host.empty()) out += "//";
    if (user) out += *user + (password ? ":xxxxx@" : "@");
    out += host + path;
    if (!rawQuery.empty()) out += "?" + rawQuery;
    return out;
}

namespace {

// Decodes %XX escapes and leaves '+' as is. On a malformed escape, bad receives up to three
// characters from the '%', e.g. "%zz", or "%4" at the end of the text.
bool unescape(std::string_view s, std::string& out, std::string& bad) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        auto hex = [](char c) {
            return (c >= '0' && c <= '9')   ? c - '0'
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
        };
        if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
            bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
            return false;
        }
        out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
    }
    return true;
}

}  // namespace

// Splits the text into scheme, query, optional authority (userinfo, host and port) and path; the
// fragment is dropped. Control characters are refused up front, and the scheme is lower-cased.
Result<Url> ParseUrl(std::string_view text) {
    auto err = [&](const std::string& why) { return Error(fmt::format("parse {}: {}", gofmt::Quote(text), why)); };
    for (char c : text)
        if (uint8_t(c) < 0x20 || c == 0x7f)
            return Error(fmt::format("parse {}: net/url: invalid control character in URL", gofmt::Quote(text)));
    Url u;
    std::string_view rest = text;
    size_t frag = rest.find('#');
    if (frag != std::string_view::npos) rest = rest.substr(0, frag);
    // Scheme: a letter, then letters, digits, "+", "-" or "." up to the first colon.
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return err("missing protocol scheme");
            u.scheme = toLower(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Without a scheme, a colon before the first slash is refused, e.g. "1a:b".
    if (!rest.starts_with('/')) {
        if (!u.scheme.empty()) {
            // An opaque URL such as "host:port" read as scheme "host".
            u.path = std::string(rest);
            return u;
        }
        size_t colon = rest.find(':'), slash = rest.find('/');
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
            return err("first path segment in URL cannot contain colon");
    }
    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last '@' ends the userinfo, so "u:p@ss@h" gives user "u", password "p@ss" and host
        // "h".
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority = authority.substr(at + 1);
            std::string bad, user;
            size_t colon = info.find(':');
            if (!unescape(info.substr(0, colon), user, bad))
                return err(fmt::format("invalid URL escape {}", gofmt::Quote(bad)));
            u.user = user;
            if (colon != std::string_view::npos) {
                std::string pw;
                if (!unescape(info.substr(colon + 1), pw, bad))
                    return err(fmt::format("invalid URL escape {}", gofmt::Quote(bad)));
                u.password = pw;
            }
        }
        // host, [v6] and an optional ":digits" port.
        std::string_view portPart;
        if (authority.starts_with('[')) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return err("missing ']' in host");
            portPart = authority.substr(close + 1);
            if (!portPart.empty() && !portPart.starts_with(':'))
                return err(fmt::format("invalid port {} after host", gofmt::Quote(portPart)));
        } else {
            size_t colon = authority.rfind(':');
            if (colon != std::string_view::npos) portPart = authority.substr(colon);
        }
        // Starts at 1 to skip the ':'. An empty port passes, so "h:" keeps host "h:".
        for (size_t i = 1; i < portPart.size(); ++i)
            if (portPart[i] < '0' || portPart[i] > '9')
                return err(fmt::format("invalid port {} after host", gofmt::Quote(portPart)));
        std::string host, bad;
        // The host is stored unescaped and still carries its port, e.g. "[::1]:80".
        if (!unescape(authority, host, bad)) return err(fmt::format("invalid URL escape {}", gofmt::Quote(bad)));
        u.host = host;
    }
    u.path = std::string(rest);
    return u;
}

// Splits at the last colon, and IPv6 hosts must be bracketed. "h:80" gives ("h","80") and
// "[::1]:80" gives ("::1","80"). "::1:80" is too many colons, "[::1]" is a missing port, and "h:"
// gives an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
    auto addrErr = [&](const char* why) { return Error(fmt::format("address {}: {}", address, why)); };
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host, port = address.substr(colon + 1);
    if (address.starts_with('[')) {
        size_t end = address.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == address.size()) return addrErr("missing port in address");
        // The closing ']' must be followed by the last colon itself, so "[::1]x:80" fails.
        if (end + 1 != colon) {
            return addrErr(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        host = address.substr(1, end - 1);
        if (host.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' in address");
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected '[' in address");
    }
    if (port.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected ']' in address");
    return std::make_pair(std::string(host), std::string(port));
}

// Brackets any host containing ':', so SplitHostPort can take the result apart again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// ---- proxy URLs and the environment

Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward) {
    // Only socks and socks5 schemes produce a dialer, and port 1080 is used when the URL gives
    // none.
    if (url.host.empty() || url.scheme.empty()) return Error("proxy: invalid URL");
    std::string user, password;
    bool haveAuth = false;
    if (url.user) {
        haveAuth = true;
        user = *url.user;
        if (url.password) password = *url.password;
    }
    std::string host = url.host;
    if (url.Port().empty()) host += ":1080";
    auto hp = SplitHostPort(host);
    if (!hp) return Error("proxy: invalid Host " + host);
    const std::string& port = hp->second;
    int portNum = 0;
    // The port must be all digits in 1..65535; from_chars takes no sign or spaces.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || portNum < 1 || portNum > 65535)
        return Error("proxy: invalid port in " + host);
    if (url.scheme == "socks" || url.scheme == "socks5") {
        // forward is the dialer used to reach the proxy. Credentials are passed only when the URL
        // has userinfo, and the password is empty when only a user was given.
        return std::shared_ptr<Dialer>(std::make_shared<Socks5Dialer>("tcp", host, haveAuth ? user : "",
                                                                      haveAuth ? password : "", std::move(forward)));
    }
    return Error("proxy: unknown scheme: " + url.scheme);
}

namespace {

Getenv realGetenv() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

// The upper-case name wins when non-empty; otherwise the lower-case value is used, which may
// itself be empty.
std::string envOr(const Getenv& getenv, const char* upper, const char* lower) {
    auto v = getenv(upper);
    if (v && !v->empty()) return *v;
    auto l = getenv(lower);
    return l ? *l : "";
}

}  // namespace

std::shared_ptr<Dialer> FromEnvironment(const Getenv& getenvIn) {
    const Getenv getenv = getenvIn ? getenvIn : realGetenv();
    std::shared_ptr<Dialer> proxy;
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
        auto v = getenv(name);
        if (!v || v->empty()) continue;
        std::string text = *v;
        if (text.find("://") == std::string::npos) text = "socks://" + text;
        auto url = ParseUrl(text);
        if (!url) continue;
        auto d = FromURL(*url, DefaultDialer());
        if (!d) continue;
        proxy = *d;
        break;
    }
    if (!proxy) return DefaultDialer();
    std::string noProxy = envOr(getenv, "NO_PROXY", "no_proxy");
    if (noProxy.empty()) return proxy;
    auto perHost = std::make_shared<PerHost>(proxy, DefaultDialer());
    perHost->AddFromString(noProxy);
    return perHost;
}

// Reads HTTPS_PROXY and HTTP_PROXY, upper-case first. NO_PROXY is lower-cased and parsed into
// matchers; "*" sets all_ and stops parsing.
EnvProxy::EnvProxy(const Getenv& getenvIn) {
    const Getenv getenv = getenvIn ? getenvIn : realGetenv();
    https_ = envOr(getenv, "HTTPS_PROXY", "https_proxy");
    http_ = envOr(getenv, "HTTP_PROXY", "http_proxy");
    // Under CGI a client-supplied "Proxy:" header would show up as HTTP_PROXY.
    auto cgi = getenv("REQUEST_METHOD");
    if (cgi && !cgi->empty()) http_.clear();
    for (const std::string& raw : splitComma(envOr(getenv, "NO_PROXY", "no_proxy"))) {
        std::string p = toLower(trimSpace(raw));
        if (p.empty()) continue;
        if (p == "*") {
            all_ = true;
            break;
        }
        Match m{};
        if (p.find('/') != std::string::npos) {
            if (parseCidr(p, m.net)) {
                m.kind = Match::Cidr;
                noProxy_.push_back(std::move(m));
            }
            continue;
        }
        // A "host:port" entry matches only that port, and an entry without a port matches any
        // port. SplitHostPort fails on a bare host, so the whole entry becomes the host.
        std::string host = p, port;
        if (auto hp = SplitHostPort(p); hp) {
            host = hp->first;
            port = hp->second;
        }
        IPBytes ip = GetIP(host);
        if (!ip.empty() && host.find('[') == std::string::npos) {
            m.kind = Match::Ip;
            m.ip = ip;
            m.port = port;
            noProxy_.push_back(std::move(m));
            continue;
        }
        if (host.empty()) continue;
        m.kind = Match::Domain;
        m.port = port;
        // "*.example.com" and ".example.com" match only subdomains (matchHost false), while
        // "example.com" matches itself and its subdomains.
        if (host.starts_with("*.")) host.erase(0, 1);
        m.matchHost = false;
        if (!host.starts_with('.')) {
            m.matchHost = true;
            host = "." + host;
        }
        m.domain = host;
        noProxy_.push_back(std::move(m));
    }
}

// "localhost", 127.x.x.x and ::1 are never proxied, and an address that cannot be split is not
// proxied either. IP hosts are matched only by Cidr and Ip entries, names only by Domain entries.
bool EnvProxy::useProxy(std::string_view hostAndPort) const {
    auto hp = SplitHostPort(hostAndPort);
    if (!hp) return false;
    std::string host = toLower(hp->first);
    const std::string& port = hp->second;
    if (host == "localhost") return false;
    IPBytes ip = GetIP(host);
    if (!ip.empty()) {
        if ((ip.size() == 4 && ip[0] == 127) ||
            (ip.size() == 16 && std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1))
            return false;
    }
    if (all_) return false;
    for (const Match& m : noProxy_) {
        switch (m.kind) {
            case Match::Cidr:
                if (!ip.empty() && cidrContains(m.net, ip)) return false;
                break;
            case Match::Ip:
                if (!ip.empty() && ip == m.ip && (m.port.empty() || m.port == port)) return false;
                break;
            case Match::Domain:
                if (ip.empty() && (host.ends_with(m.domain) || (m.matchHost && host == m.domain.substr(1))) &&
                    (m.port.empty() || m.port == port))
                    return false;
                break;
        }
    }
    return true;
}

Result<std::optional<Url>> EnvProxy::ProxyFor(std::string_view scheme, std::string_view hostAndPort) const {
    // Any scheme other than "http" uses the HTTPS proxy value.
    const std::string& value = scheme == "https" ? https_ : scheme == "http" ? http_ : https_;
    if (value.empty() || !useProxy(hostAndPort)) return std::optional<Url>();
    auto url = ParseUrl(value);
    if (!url || url->scheme.empty() || url->host.empty()) {
        // "proxy.corp:3128" and the like mean an http proxy.
        auto retry = ParseUrl("http://" + value);
        if (retry) return std::optional<Url>(*retry);
    }
    if (!url) return Error(fmt::format("invalid proxy address {}: {}", gofmt::Quote(value), url.error().text()));
    return std::optional<Url>(*url);
}

}  // namespace ks::api
