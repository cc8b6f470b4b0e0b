/*
 * Turns the user's network settings into transport options and builds the process's HTTP transport
 * from them. An empty proxy setting means a direct connection. "auto" means SOCKS from the
 * environment when that applies, otherwise HTTPS_PROXY, HTTP_PROXY and NO_PROXY per request. An
 * explicit URL chooses an HTTP proxy or a SOCKS dialer by its scheme.
 */
#include "api/net.h"

#include "api/http_curl.h"
#include "api/tls_roots.h"
#include "log/log.h"

namespace ks::api {

Result<TransportOptions> TransportOptionsFor(const NetSettings& settings) {
    TransportOptions opts;
    opts.skipVerify = settings.skipCerts;
    opts.builtinRoots = settings.overrideOsCerts;
    // Fills the file and directory from the environment, or leaves them empty for libcurl's
    // defaults.
    SystemRootOverrides(opts.osRootsFile, opts.osRootsDir);
    if (settings.proxyUri.empty()) {
        opts.proxy = TransportOptions::Proxy::None;
    } else if (settings.proxyUri == "auto") {
        auto dialer = FromEnvironment();
        // A dialer other than the default means the environment names a SOCKS proxy, so every
        // connection goes through it; otherwise the proxy is chosen per request.
        if (dialer != DefaultDialer()) {
            opts.proxy = TransportOptions::Proxy::Dialer;
            opts.dialer = dialer;
        } else {
            opts.proxy = TransportOptions::Proxy::Env;
            opts.env.emplace();
        }
    } else {
        auto url = ParseUrl(settings.proxyUri);
        if (!url) return url.error();
        if (url->scheme == "http" || url->scheme == "https") {
            opts.proxy = TransportOptions::Proxy::Http;
            opts.httpProxy = *url;
        } else if (url->scheme == "socks" || url->scheme == "socks5") {
            auto dialer = FromURL(*url, DefaultDialer());
            if (!dialer) return dialer.error();
            opts.proxy = TransportOptions::Proxy::Dialer;
            opts.dialer = *dialer;
        } else {
            // Any other scheme is rejected here, before a transport exists, with its text as
            // given.
            return Error("unknown scheme " + url->scheme);
        }
    }
    return opts;
}

Result<std::shared_ptr<HttpTransport>> NetSetup(const NetSettings& settings) {
    auto opts = TransportOptionsFor(settings);
    if (!opts) return opts.error();
    if (settings.skipCerts) {
        log::Warnf("skip-certs is set: the API server's TLS certificate and host name are not verified");
    }
    // Parsed now, once, so that a broken bundle shows at start-up.
    if (settings.overrideOsCerts) BuiltinRootCount();
    return NewCurlTransport(std::move(*opts));
}

}  // namespace ks::api
