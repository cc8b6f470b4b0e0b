#pragma once
// The network set-up of the agent's outbound HTTPS: which proxy to use, which roots
// to trust, whether to verify at all, and the fixed time-outs. Built once at start-up.
#include <memory>
#include <string>

#include "api/http.h"
#include "core/error.h"

namespace ks::api {

struct NetSettings {
    // "" no proxy; "auto" from the environment; else an http, https, socks or socks5 URL.
    std::string proxyUri;
    bool overrideOsCerts = false;  // trust the roots carried in the program instead of the system's
    bool skipCerts = false;        // accept any certificate and host name (logs a warning)
};

// The transport every API request goes through. Errors: "unknown scheme X", the
// proxy URL's own errors ("proxy: invalid URL", "proxy: invalid port in HOST", ...).
Result<std::shared_ptr<HttpTransport>> NetSetup(const NetSettings& settings);

}  // namespace ks::api
