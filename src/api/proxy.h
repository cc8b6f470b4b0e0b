#pragma once
// Outbound TCP dialing for the API transport: the plain dialer with its fixed time-out,
// proxy URLs, the SOCKS proxy taken from the environment, the per-host bypass list, and
// the standard HTTPS_PROXY / NO_PROXY lookup. Every connection the transport makes is
// dialed here and handed to libcurl already connected, so the error texts and bypass
// rules are this program's own rather than libcurl's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sock.h"
#include "capture/addr.h"
#include "core/error.h"

namespace ks::api {

// An owned socket (the platform's socket number, see api/sock.h).
class Socket {
public:
    Socket() = default;
    explicit Socket(sock::Handle h) : fd_(h) {}
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    sock::Handle get() const { return fd_; }
    sock::Handle release() {
        sock::Handle f = fd_;
        fd_ = sock::kNone;
        return f;
    }
    explicit operator bool() const { return fd_ != sock::kNone; }

private:
    sock::Handle fd_ = sock::kNone;
};

class Dialer {
public:
    virtual ~Dialer() = default;
    // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6"). The
    // deadline bounds the whole dial, proxy hand-shakes included.
    virtual Result<Socket> Dial(std::string_view network, std::string_view address, Deadline deadline) = 0;
};

// The plain dialer: resolves the host, tries its addresses in order within the time-out
// (and the caller's deadline), keep-alive at three quarters of the time-out. A failure
// is logged at debug level before it is returned.
class DirectDialer : public Dialer {
public:
    explicit DirectDialer(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    Result<Socket> Dial(std::string_view network, std::string_view address, Deadline deadline) override;
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
};

// The process's default dialer (30 s).
std::shared_ptr<Dialer> DefaultDialer();

// Chooses between two dialers by destination.
class PerHost : public Dialer {
public:
    PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
        : def_(std::move(def)), bypass_(std::move(bypass)) {}
    // A comma-separated list of CIDR networks, IP addresses, "*.zone" suffixes and host
    // names; a network that does not parse is ignored.
    void AddFromString(std::string_view list);
    Result<Socket> Dial(std::string_view network, std::string_view address, Deadline deadline) override;
    // The dialer a destination host (no port) goes through.
    Dialer* DialerFor(std::string_view host) const;

    struct Network {
        IPBytes ip;  // masked
        int bits = 0;
    };
    const std::vector<Network>& networks() const { return bypassNetworks_; }
    const std::vector<IPBytes>& ips() const { return bypassIPs_; }
    const std::vector<std::string>& zones() const { return bypassZones_; }
    const std::vector<std::string>& hosts() const { return bypassHosts_; }

private:
    std::shared_ptr<Dialer> def_;
    std::shared_ptr<Dialer> bypass_;
    std::vector<Network> bypassNetworks_;
    std::vector<IPBytes> bypassIPs_;
    std::vector<std::string> bypassZones_;  // each begins with "."
    std::vector<std::string> bypassHosts_;
};

// A URL as far as proxy settings need one.
struct Url {
    std::string scheme;  // lower-cased
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;  // host[:port], brackets kept for IPv6
    std::string path;
    std::string rawQuery;

    std::string Hostname() const;  // host without port and brackets
    std::string Port() const;      // "" when none
    // The URL again, credentials left out.
    std::string Redacted() const;
};

// Parses an absolute or relative URL; errors read `parse "TEXT": reason`.
Result<Url> ParseUrl(std::string_view text);

// "host:port" split the way dialers need it: brackets removed; errors read
// "address X: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// host and port joined, IPv6 literals in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A dialer for a proxy URL (socks or socks5), reaching the proxy through forward.
Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward);

// The SOCKS proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (first usable wins),
// wrapped in a PerHost when NO_PROXY (or no_proxy) lists bypasses; the default dialer
// when none names one. getenv is injectable for tests.
using Getenv = std::function<std::optional<std::string>(const char*)>;
std::shared_ptr<Dialer> FromEnvironment(const Getenv& getenv = {});

// The standard proxy variables: HTTPS_PROXY / https_proxy for https URLs, HTTP_PROXY /
// http_proxy for http URLs (ignored under CGI, REQUEST_METHOD set), NO_PROXY /
// no_proxy for exclusions; loopback destinations and "localhost" never use a proxy.
class EnvProxy {
public:
    explicit EnvProxy(const Getenv& getenv = {});
    // The proxy for a request (nullopt: connect directly), or the error for a proxy
    // value that cannot be used.
    Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view hostAndPort) const;

private:
    struct Match {
        enum Kind { Cidr, Ip, Domain } kind;
        PerHost::Network net;
        IPBytes ip;
        std::string domain;  // begins with "."
        bool matchHost = false;
        std::string port;
    };
    bool useProxy(std::string_view hostAndPort) const;
    std::string https_, http_;
    bool all_ = false;
    std::vector<Match> noProxy_;
};

}  // namespace ks::api
