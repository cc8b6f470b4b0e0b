/*
 * Serves the agent's HTTP API for the local service. Every request first passes a bearer-token
 * check in the pre-routing handler. A route then reads the body within byte caps, bounds its JSON
 * nesting, parses it and hands records to the ServiceSink. Every refusal goes through one function
 * that answers with a JSON error, counts it and writes a rate-limited log line. Start builds a
 * plain or TLS server, registers the routes, binds, runs the server on its own thread and waits
 * until it is running.
 */
#include "local_service/api_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "local_service/state_files.h"
#include "local_service/warn_limiter.h"
#include "log/log.h"

namespace ks::local_service {

namespace {

using Json = nlohmann::json;

// Deeper nesting than any request of the agent has; a body nested further is refused
// before it is parsed.
constexpr int kMaxJsonDepth = 32;
// Items of one features list or new-digest batch.
constexpr size_t kMaxItems = 100000;
// Longer agent or profile names are refused with 400.
constexpr size_t kMaxNameLength = 256;  // the agent and profile names in paths

// An empty or all-whitespace input gives an empty string.
std::string Trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Only plain decimal digits covering the whole input pass: "", "+1", " 1", "1x" and values past
// 18446744073709551615 fail.
bool ParseU64(std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The deepest nesting of arrays and objects in `text`, outside strings.
int JsonDepth(std::string_view text) {
    // Brackets inside strings do not count, and escapes are tracked so that \" does not end a
    // string: {"a":[1,{"b":"]"}]} gives 3. It only counts; the text is checked when it is parsed.
    int depth = 0, most = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            most = std::max(most, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return most;
}

// Trailing '=' are stripped first. Each character adds six bits, and a byte is emitted whenever
// eight have gathered: "TWE=" gives 18 bits, two bytes, and the two leftover bits are dropped. Any
// other character, including an inner '=' or whitespace, fails.
Result<std::string> Base64Decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0) return Error("not base64");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// A missing or non-string field reads as empty, so the record is still stored.
std::string StringField(const Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A request refused: its status and why, for the answer and the log.
struct Refusal {
    int status;
    std::string why;
};

}  // namespace

// A non-blank token already in the file is reused, so the agent's copy stays valid across
// restarts. Otherwise 24 random bytes become a 48-character hex token, written with mode 0600 and
// a newline that Trim removes on the next load. A file that cannot be read is treated like a
// missing one.
Result<std::string> LoadOrCreateApiToken(const std::string& stateDir) {
    if (stateDir.empty()) return Error("no state folder for the API token");
    if (Error e = MakeStateDir(stateDir, 0755)) return e;
    const std::string path = stateDir + "/api-token";
    if (auto text = ReadSmallFile(path, 4096)) {
        std::string token = Trim(*text);
        if (!token.empty()) return token;
    }
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return Error("no randomness for an API token");
    std::string token;
    for (unsigned char c : raw) token += fmt::format("{:02x}", c);
    if (Error e = WriteFileAtomically(path, token + "\n", 0600)) return e;
    return token;
}

Result<std::map<std::string, std::string>> LoadAgentConfigFile(const std::string& path) {
    auto text = ReadSmallFile(path, size_t(1) << 20);
    if (!text) return text.error();
    std::map<std::string, std::string> out;
    const std::string body = Trim(*text);
    // A body that starts with '{' after trimming is read as a JSON object whose values must all be
    // strings; any other body is read as name=value lines.
    if (body.starts_with('{')) {
        if (JsonDepth(body) > kMaxJsonDepth) return Error(fmt::format("{}: nested too deeply", path));
        Json j = Json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return Error(fmt::format("{}: not a JSON object", path));
        for (auto& [k, v] : j.items()) {
            if (!v.is_string()) return Error(fmt::format("{}: the value of {} is not a string", path, k));
            out[k] = v.get<std::string>();
        }
        return out;
    }
    // Lines count from 1, blank and '#' lines included, so errors name the file's own lines. A
    // later duplicate name overwrites an earlier one, and "a = b = c" sets a to "b = c".
    size_t lineNo = 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++lineNo;
        const std::string t = Trim(line);
        if (t.empty() || t.starts_with('#')) continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) return Error(fmt::format("{}:{}: no '=' in the line", path, lineNo));
        std::string name = Trim(std::string_view(t).substr(0, eq));
        if (name.empty()) return Error(fmt::format("{}:{}: empty name", path, lineNo));
        out[std::move(name)] = Trim(std::string_view(t).substr(eq + 1));
    }
    return out;
}

// Shared by every handler thread of the server, so the counters are atomics.
struct ApiServer::Impl {
    Impl(ServiceSink& s, ApiServerOptions o) : sink(s), options(std::move(o)) {}

    ServiceSink& sink;
    ApiServerOptions options;
    std::unique_ptr<httplib::Server> server;
    WarnLimiter warn{10};
    std::atomic<uint64_t> requests{0}, unauthorized{0}, bad{0}, stored{0};

    void Refuse(const httplib::Request& req, httplib::Response& res, const Refusal& r) {
        res.status = r.status;
        res.set_content(Json{{"error", r.why}}.dump(), "application/json");
        // A 401 counts as unauthorized; every other status counts as bad.
        if (r.status == 401) {
            ++unauthorized;
        } else {
            ++bad;
        }
        // The path is the client's: quoted, so that it cannot forge log lines.
        warn.Warn(fmt::format("api: {} {} from {}: {} ({})", req.method, gofmt::Quote(req.path.substr(0, 200)),
                              req.remote_addr, r.status, r.why));
    }

    bool Authorized(const httplib::Request& req) const {
        const std::string h = req.get_header_value("Authorization");
        const std::string want = "Bearer " + options.Token;
        // Sizes are compared first; the bytes are then compared with CRYPTO_memcmp, whose time
        // does not depend on where they first differ.
        return h.size() == want.size() && CRYPTO_memcmp(h.data(), want.data(), h.size()) == 0;
    }

    // The request's body within the caps (gzip already undone by the server), or why not.
    std::optional<Refusal> ReadBody(const httplib::Response& res, const httplib::ContentReader& reader,
                                    std::string& body) const {
        // Once MaxDecodedBytes is passed, the body is emptied and reading continues until 64 times
        // the cap has been seen. With a 1 MiB cap, the reader stops after 64 MiB, which makes the
        // read fail, but tooBig still answers 413.
        bool tooBig = false;
        size_t seen = 0;
        const bool ok = reader([&](const char* data, size_t n) {
            seen += n;
            if (tooBig || body.size() + n > options.MaxDecodedBytes) {
                // Read on without keeping it, so that the client, still sending, gets
                // the answer rather than a reset connection; a body that inflates far
                // beyond the cap is cut off to bound the work.
                tooBig = true;
                body.clear();
                return seen / 64 <= options.MaxDecodedBytes;
            }
            body.append(data, n);
            return true;
        });
        if (tooBig)
            return Refusal{413, fmt::format("body larger than {} bytes once decompressed", options.MaxDecodedBytes)};
        // A read that fails without tooBig is told apart by the status the server has set: 413 for
        // the raw size, 415 for an encoding it cannot undo, anything else 400.
        if (ok) return std::nullopt;
        if (res.status == 413) return Refusal{413, fmt::format("body larger than {} bytes", options.MaxBodyBytes)};
        if (res.status == 415) return Refusal{415, "unsupported content encoding"};
        return Refusal{400, "unreadable body (broken compression or cut short)"};
    }

    static std::optional<Refusal> ParseJson(const std::string& body, Json& out) {
        // Depth is checked on the raw text before parsing. A parse error comes back as a discarded
        // value, not an exception.
        if (JsonDepth(body) > kMaxJsonDepth) return Refusal{400, "JSON nested too deeply"};
        out = Json::parse(body, nullptr, false);
        if (out.is_discarded()) return Refusal{400, "malformed JSON"};
        return std::nullopt;
    }

    // The host id and agent name of a /v2/hosts/{host}/agents/{agent}/... path.
    static std::optional<Refusal> HostAgent(const httplib::Request& req, uint64_t& host, std::string& agent) {
        // matches[1] and matches[2] are the host and agent groups of the route pattern; the host
        // must be a decimal that fits in 64 bits.
        if (!ParseU64(req.matches[1].str(), host)) return Refusal{400, "host id is not a number"};
        agent = req.matches[2].str();
        if (agent.empty() || agent.size() > kMaxNameLength) return Refusal{400, "bad agent name"};
        return std::nullopt;
    }

    using BodyHandler = std::function<std::optional<Refusal>(const httplib::Request&, const Json&, const std::string&)>;

    // Wraps a handler of a request with a JSON body: reads, checks and parses it first.
    httplib::Server::HandlerWithContentReader WithBody(BodyHandler h) {
        // Body, JSON, then handler. The handler gets the trimmed raw body for records that store
        // it as sent; only when it refuses nothing is the request counted as stored and answered
        // with an empty 200.
        return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
            std::string body;
            if (auto r = ReadBody(res, reader, body)) return Refuse(req, res, *r);
            Json j;
            if (auto r = ParseJson(body, j)) return Refuse(req, res, *r);
            if (auto r = h(req, j, Trim(body))) return Refuse(req, res, *r);
            ++stored;
            res.status = 200;
            res.body.clear();  // the agent expects nothing back here
        };
    }

    void Routes() {
        httplib::Server& s = *server;
        const std::string agentPath = R"(/v2/hosts/([^/]+)/agents/([^/]+))";
        // Runs before routing for every request, unknown paths included, so no route and no 404 is
        // reached without the token; Unhandled lets routing go on.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            if (Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
            Refuse(req, res, {401, req.has_header("Authorization") ? "wrong token" : "no token"});
            return httplib::Server::HandlerResponse::Handled;
        });

        s.Post(agentPath + "/checkin", WithBody([this](const httplib::Request& req, const Json& j,
                                                       const std::string& raw) -> std::optional<Refusal> {
                   CheckinRecord c;
                   if (auto r = HostAgent(req, c.Host, c.Agent)) return r;
                   if (!j.is_object()) return Refusal{400, "check-in is not a JSON object"};
                   c.Received = Now();
                   c.Json = raw;
                   sink.AddCheckin(std::move(c));
                   return std::nullopt;
               }));

        s.Post(agentPath + "/features", WithBody([this](const httplib::Request& req, const Json& j,
                                                        const std::string&) -> std::optional<Refusal> {
                   uint64_t host = 0;
                   std::string agent;
                   if (auto r = HostAgent(req, host, agent)) return r;
                   if (!j.is_array()) return Refusal{400, "features are not a JSON array"};
                   if (j.size() > kMaxItems) return Refusal{413, "too many features"};
                   // Every item is checked before any is stored, so one bad feature stores none of
                   // the batch.
                   for (const auto& f : j) {
                       if (!f.is_object() || !f.contains("name") || !f["name"].is_string())
                           return Refusal{400, "a feature without a name"};
                   }
                   const int64_t now = Now();
                   for (const auto& f : j) {
                       FeatureRecord rec;
                       rec.Received = now;
                       rec.Host = host;
                       rec.Agent = agent;
                       rec.Name = StringField(f, "name");
                       rec.State = StringField(f, "state");
                       // The replace handler turns invalid UTF-8 into replacement characters
                       // instead of throwing.
                       rec.Json = f.dump(-1, ' ', false, Json::error_handler_t::replace);
                       sink.AddFeature(std::move(rec));
                   }
                   return std::nullopt;
               }));

        s.Get(agentPath + "/config", [this](const httplib::Request& req, httplib::Response& res) {
            uint64_t host = 0;
            std::string agent;
            if (auto r = HostAgent(req, host, agent)) return Refuse(req, res, *r);
            Json out = Json::object();
            // The file is read again on every request, so edits apply at the next fetch; with no
            // file configured, the answer is {}.
            if (!options.ConfigFile.empty()) {
                auto cfg = LoadAgentConfigFile(options.ConfigFile);
                if (!cfg) {
                    // The agent keeps the configuration it has when the fetch fails.
                    return Refuse(req, res, {500, "configuration file: " + cfg.error().text()});
                }
                for (auto& [k, v] : *cfg) out[k] = v;
            }
            ++stored;
            res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
        });

        s.Put(agentPath + "/config/current", WithBody([this](const httplib::Request& req, const Json& j,
                                                             const std::string& raw) -> std::optional<Refusal> {
                  uint64_t host = 0;
                  std::string agent;
                  if (auto r = HostAgent(req, host, agent)) return r;
                  if (!j.is_object()) return Refusal{400, "configuration report is not a JSON object"};
                  sink.AddConfigReport(host, std::move(agent), raw);
                  return std::nullopt;
              }));

        s.Post(agentPath + "/profiles/([^/]+)", WithBody([this](const httplib::Request& req, const Json& j,
                                                                const std::string&) -> std::optional<Refusal> {
                   uint64_t host = 0;
                   std::string agent;
                   if (auto r = HostAgent(req, host, agent)) return r;
                   // matches[3] is the profile name after /profiles/.
                   std::string name = req.matches[3].str();
                   if (name.empty() || name.size() > kMaxNameLength) return Refusal{400, "bad profile name"};
                   // The body is a JSON string of base64; the decoded bytes go to the sink
                   // unchanged.
                   if (!j.is_string()) return Refusal{400, "profile is not a JSON string"};
                   auto bytes = Base64Decode(j.get<std::string>());
                   if (!bytes) return Refusal{400, "profile is not base64"};
                   sink.AddProfile(host, std::move(agent), std::move(name), std::move(*bytes));
                   return std::nullopt;
               }));

        s.Post("/v2/events", WithBody([this](const httplib::Request&, const Json& j,
                                             const std::string& raw) -> std::optional<Refusal> {
                   if (!j.is_object()) return Refusal{400, "event is not a JSON object"};
                   EventRecord e;
                   e.Received = Now();
                   e.Type = StringField(j, "type");
                   e.Level = StringField(j, "level");
                   e.Message = StringField(j, "message");
                   e.Json = raw;
                   sink.AddEvent(std::move(e));
                   return std::nullopt;
               }));

        s.Put("/v2/queries",
              WithBody([this](const httplib::Request&, const Json& j, const std::string&) -> std::optional<Refusal> {
                  if (!j.is_array()) return Refusal{400, "new digests are not a JSON array"};
                  if (j.size() > kMaxItems) return Refusal{413, "too many digests"};
                  std::vector<DigestInfo> digests;
                  digests.reserve(j.size());
                  const int64_t now = Now();
                  // All digests are decoded before AddDigests, so one bad item refuses the whole
                  // batch. created is optional and ignored when it is not a number; FirstSeen is
                  // one time for the whole batch.
                  for (const auto& q : j) {
                      if (!q.is_object()) return Refusal{400, "a digest is not a JSON object"};
                      DigestInfo d;
                      auto id = q.find("id");
                      if (id == q.end() || !id->is_string() || !ParseU64(id->get<std::string>(), d.Id))
                          return Refusal{400, "a digest id is not a decimal string"};
                      auto created = q.find("created");
                      if (created != q.end() && created->is_number()) d.Created = created->get<int64_t>();
                      d.Type = StringField(q, "type");
                      d.Text = StringField(q, "digest");
                      d.FirstSeen = now;
                      digests.push_back(std::move(d));
                  }
                  sink.AddDigests(digests);
                  return std::nullopt;
              }));

        s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Routing misses (404, 405) and refusals made before a handler ran.
            if (res.status == 404) Refuse(req, res, {404, "no such endpoint"});
        });
    }
};

ApiServer::ApiServer(ServiceSink& sink, ApiServerOptions options)
    : impl_(std::make_unique<Impl>(sink, std::move(options))) {}

ApiServer::~ApiServer() { Stop(); }

Error ApiServer::Start() {
    Impl& m = *impl_;
    if (m.server) return Error("API server already started");
    // With an empty token, the header "Bearer " alone would match in Authorized.
    if (m.options.Token.empty()) return Error("API server: no token");
    if (m.options.PlainHttp) {
        m.server = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(m.options.CertFile.c_str(), m.options.KeyFile.c_str());
        if (!tls->is_valid()) {
            return Error(fmt::format("API server: cannot load the certificate {} and key {}", m.options.CertFile,
                                     m.options.KeyFile));
        }
        m.server = std::move(tls);
    }
    httplib::Server& s = *m.server;
    // One request per connection: what is left unread of a refused body (or of a body
    // sent with a GET) is dropped with the connection instead of being read as the next
    // request. The agent sends a few requests a minute.
    s.set_keep_alive_max_count(1);
    // The library refuses bodies past MaxBodyBytes with a 413, which ReadBody reports. The
    // 10-second timeouts bound each read and each write.
    s.set_payload_max_length(m.options.MaxBodyBytes);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);
    m.Routes();
    int port = m.options.Port;
    // Port 0 lets the system pick the port, which port_ then holds for BaseUrl.
    if (port == 0) {
        port = s.bind_to_any_port(m.options.Address);
        if (port < 0) return Error(fmt::format("API server: cannot listen on {}", m.options.Address));
    } else if (!s.bind_to_port(m.options.Address, port)) {
        return Error(fmt::format("API server: cannot listen on {} port {}", m.options.Address, port));
    }
    port_ = port;
    // The lambda holds a reference to the server owned by Impl; Stop joins the thread before Impl
    // goes.
    thread_ = std::thread([&s] { s.listen_after_bind(); });
    // Stop() only reaches a server that has entered its loop.
    for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait lasts at most 500 times 10 ms, 5 seconds; a server still not running is stopped and
    // its thread joined.
    if (!s.is_running()) {
        Stop();
        return Error("API server did not start");
    }
    return {};
}

void ApiServer::Stop() {
    // stop makes listen_after_bind return, so the join ends.
    if (impl_->server) impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ApiServer::BaseUrl() const {
    std::string host = impl_->options.Address;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}", impl_->options.PlainHttp ? "http" : "https", host, port_.load());
}

ApiServerStats ApiServer::Stats() const {
    // Each counter is loaded separately; requests includes refused requests, since it is
    // incremented before the token check.
    return {impl_->requests.load(), impl_->unauthorized.load(), impl_->bad.load(), impl_->stored.load()};
}

}  // namespace ks::local_service
