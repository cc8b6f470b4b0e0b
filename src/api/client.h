#pragma once
// The agent's client of the service's HTTPS JSON API: every request is built the same
// way (base URL, "/v2" path root, fixed headers, gzip-compressed JSON body), sent
// through the process's HTTP transport with a 60 s limit, redirects refused, statuses
// above 299 turned into errors, and counted per API area for the self-statistics. A
// read-only switch (dry-run) answers every write locally.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "core/error.h"
#include "core/ts.h"

namespace ks::api {

inline constexpr const char* kClientVersion = "v0.2.4";

// Check-in body.
struct AgentTaskStatus {
    std::string Name;
    std::string Status;
    std::string Event;
    Ts ts = 0;
};

struct AgentStatus {
    int64_t Pid = 0;
    std::string Version;
    Ts Started = 0;
    std::string Sha;
    Ts ts = 0;
    std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
    std::string Name;
    std::string Description;
    std::string State;
    std::string Severity;
    std::string StateExtra;                         // JSON "extra"
    std::map<std::string, std::string> Attributes;  // left out when empty
    Ts ts = 0;
};

struct ConfigElem {
    std::string Value;
    std::string Source;      // left out when empty
    bool Sensitive = false;  // left out when false
};

struct Event {
    Ts Start = 0;
    std::string UUID;
    uint64_t Host = 0;
    std::string Type;
    std::string Category;  // left out when empty
    std::string Group;     // empty is sent as "system"
    std::string Metric;
    double Duration = 0;
    std::string Level;
    double Score = 0;
    uint64_t Digest = 0;  // a JSON string of decimal digits
    std::string Message;
    std::string Meta;
    std::string Action;  // left out when empty
    uint32_t Alert = 0;  // left out when 0
    bool Internal = false;
    bool Resolved = false;
};

// A new digest.
struct Query {
    uint64_t Id = 0;  // a JSON string of decimal digits
    Ts Created = 0;
    std::string Type;
    std::string Digest;
};

// What came back: the status (0 when nothing came back) and the error, if any.
struct ApiResponse {
    int statusCode = 0;
    std::string status;  // "200 OK"
    Error err;
};

struct ApiStats {
    uint64_t requestCount = 0;
    uint64_t bytesSent = 0;
    std::map<std::string, uint64_t> bytesPerArea;  // first path segment, "_" for none
};

class Client {
public:
    // baseUrl: the api-uri option; transport: from NetSetup.
    Client(std::string token, std::string baseUrl, std::shared_ptr<HttpTransport> transport);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void SetCompressionLevel(int level);  // -1: zlib's default
    void SetGzip(bool enabled);
    void SetReadOnly(bool readOnly);
    // Where unexpected answer bodies are reported (none: not reported).
    void SetLogger(std::function<void(const std::string&)> warn);

    ApiStats GetStats() const;

    // Agents.
    ApiResponse CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status);
    ApiResponse PublishFeatures(uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features);
    ApiResponse GetConfig(uint64_t host, const std::string& agent, std::map<std::string, std::string>& out);
    ApiResponse ReportConfig(uint64_t host, const std::string& agent, const std::map<std::string, ConfigElem>& config);
    ApiResponse SendProfile(uint64_t host, const std::string& agent, const std::string& name, std::string_view bytes);
    // Events (not named CreateEvent: windows.h makes that name a macro).
    ApiResponse SendEvent(const Event& event);
    // Queries.
    ApiResponse BulkCreateQueries(const std::vector<Query>& queries);

    // The limit on one request, connection included (60 s; tests shorten it).
    void SetTimeout(std::chrono::milliseconds timeout);

private:
    // One exchange with the API. body: the JSON value to send (none: no body); out: where
    // a JSON object of strings in the answer goes (none: the answer is not decoded).
    ApiResponse makeRequest(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& query, const std::optional<std::string>& json,
                            std::map<std::string, std::string>* out);

    std::string baseUrl_;
    std::shared_ptr<HttpTransport> transport_;
    HttpHeaders headers_;  // sent with every request
    std::atomic<bool> gzipEnabled_{true};
    std::atomic<int> compressionLevel_{-1};
    std::atomic<bool> readOnly_{false};
    std::atomic<int64_t> timeoutMs_{60000};

    mutable std::mutex logMu_;  // guards warn_
    std::function<void(const std::string&)> warn_;

    mutable std::mutex statsMu_;  // guards stats_
    ApiStats stats_;
};

// Decodes an answer that must be a JSON object of strings (GetConfig's) into out,
// without building a tree: wrong types, nesting and broken JSON are errors ("unexpected
// EOF" when cut off), an empty answer is Error::Eof(), null leaves out as it is.
Error DecodeStringMap(const std::string& body, std::map<std::string, std::string>& out);

// The statistics of every client of the process, summed (per area by key).
ApiStats GetProcessStats();

// A new random event identifier: 16 bytes from the system's secure source as 32
// lower-case hexadecimal characters.
std::string NewEventId();

}  // namespace ks::api
