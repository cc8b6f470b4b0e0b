#pragma once
// The stand-in for the agent's HTTPS API on this host: the v2 endpoints the agent calls
// (check-in, features, configuration fetch and report, profiles, events, new digests),
// answered the way the agent expects and stored through a ServiceSink.
//
// Every request is untrusted: a missing or wrong bearer token is answered 401, a body
// larger than the caps (on the wire or once decompressed) 413, a broken gzip body or
// malformed JSON 400; each such refusal is logged, at most a few lines per minute.
//
// The configuration answer comes from a file of the user's, read again on every fetch:
// either a JSON object of strings, or lines of `name=value` (blank lines and lines
// starting with '#' are skipped; spaces around the name and the value are trimmed).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "local_service/records.h"

namespace ks::local_service {

struct ApiServerOptions {
    // Where to listen. Loopback unless the user names another address.
    std::string Address = "127.0.0.1";
    int Port = 0;  // 0: a free port, read back with ApiServer::Port()
    // HTTPS with these files (see TlsIdentity), unless PlainHttp is set.
    bool PlainHttp = false;
    std::string CertFile;
    std::string KeyFile;
    // The bearer token the agent must present (see LoadOrCreateApiToken).
    std::string Token;
    // The configuration served to the agent's fetch; "" answers an empty object.
    std::string ConfigFile;
    // Caps of one request body: as sent, and once gzip-decompressed.
    size_t MaxBodyBytes = size_t(4) << 20;
    size_t MaxDecodedBytes = size_t(16) << 20;
};

// Counters since start, for tests and the service's own page.
struct ApiServerStats {
    uint64_t Requests = 0;
    uint64_t Unauthorized = 0;  // 401
    uint64_t BadRequests = 0;   // 400, 404, 413, 415
    uint64_t Stored = 0;        // requests whose content reached the sink
};

// The token in `<stateDir>/api-token`, or a new random one written there (mode 0600)
// when the file is missing or empty. Surrounding white space is not part of it.
Result<std::string> LoadOrCreateApiToken(const std::string& stateDir);

// The configuration file's name/value pairs in either format described above; a file
// that exists but cannot be parsed is an error naming the line.
Result<std::map<std::string, std::string>> LoadAgentConfigFile(const std::string& path);

class ApiServer {
public:
    ApiServer(ServiceSink& sink, ApiServerOptions options);
    ~ApiServer();  // Stop()
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds and starts serving on a thread of its own: an error when the address cannot
    // be bound or the certificate and key cannot be loaded.
    Error Start();
    // Ends serving and joins the thread. Idempotent.
    void Stop();

    int Port() const { return port_.load(); }
    // What the agent's --api-uri takes: "https://127.0.0.1:<port>" (http:// when plain;
    // IPv6 addresses in brackets).
    std::string BaseUrl() const;
    ApiServerStats Stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<int> port_{0};
    std::thread thread_;
};

}  // namespace ks::local_service
