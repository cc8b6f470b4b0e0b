#pragma once
// The HTTP transport on libcurl. One object serves the whole process: Send may be called
// from several threads at once; connections and TLS sessions are shared between calls
// through a libcurl share handle and kept idle for at most 180 s. Every connection is
// dialed by this program's own dialers (plain, SOCKS5, per-host bypass) and handed to
// libcurl already connected; http and https proxies go through libcurl's CONNECT.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "api/net.h"
#include "api/proxy.h"

namespace ks::api {

struct TransportOptions {
    enum class Proxy {
        None,    // connect directly
        Http,    // every request through httpProxy (CONNECT for https)
        Dialer,  // every connection through dialer (SOCKS5, maybe with bypasses)
        Env,     // HTTPS_PROXY / HTTP_PROXY / NO_PROXY per request
    };
    Proxy proxy = Proxy::None;
    std::optional<Url> httpProxy;
    std::shared_ptr<Dialer> dialer;  // Dialer mode; the default dialer otherwise
    std::optional<EnvProxy> env;

    bool skipVerify = false;    // accept any certificate and host name
    bool builtinRoots = false;  // trust the bundle carried in the program, not the system's
    // The system's roots: libcurl's default unless these name a file or directory (set
    // from SSL_CERT_FILE and SSL_CERT_DIR on POSIX systems, as the system's TLS stack
    // reads them; Windows' certificate store through Schannel).
    std::string osRootsFile;
    std::string osRootsDir;

    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(15);
    std::chrono::milliseconds responseHeaderTimeout = std::chrono::seconds(30);
    std::chrono::seconds idleConnTimeout = std::chrono::seconds(180);
    // An answer body beyond this is an error rather than memory the peer chooses.
    size_t maxAnswerBytes = size_t(64) << 20;
};

std::shared_ptr<HttpTransport> NewCurlTransport(TransportOptions options);

// The transport settings NetSetup uses for these options (tests shorten the time-outs
// before building the transport). Errors as NetSetup's.
Result<TransportOptions> TransportOptionsFor(const NetSettings& settings);

// The root certificates carried in the program (PEM), parsed and checked once; an
// empty or unreadable bundle is a programming fault ("invalid PEM").
const std::string& BuiltinRootsPem();
size_t BuiltinRootCount();

}  // namespace ks::api
