/*
 * Implements the HTTP API client. Each public call builds a JSON body with ordered_json, which
 * keeps keys in insertion order. makeRequest turns the body into one HttpRequest, gzip-compressed
 * when enabled, and sends it through the transport. It decodes an answer that must be a JSON
 * object of strings when the caller asks for it, and counts requests and bytes sent. Each Client
 * adds itself to a process-wide registry on construction. On destruction it removes itself and
 * folds its figures into a retired total, so GetProcessStats sums live and destroyed clients
 * alike. Read-only clients answer anything but GET and HEAD with a made-up 200 without sending.
 */
#include "api/client.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/gofmt.h"

namespace ks::api {

namespace {

using Json = nlohmann::ordered_json;

// Every client of the process, for the summed statistics; a client that goes away
// leaves its figures behind.
struct Registry {
    std::mutex mu;  // guards clients and retired
    std::vector<Client*> clients;
    // Figures of destroyed clients, kept so that process totals never go down.
    ApiStats retired;
};
Registry& registry() {
    static Registry r;
    return r;
}

void addStats(ApiStats& into, const ApiStats& from) {
    into.requestCount += from.requestCount;
    into.bytesSent += from.bytesSent;
    // Areas are merged by name. An area seen only in `from` is created with its count.
    for (const auto& [area, n] : from.bytesPerArea) into.bytesPerArea[area] += n;
}

// A float the way the service's JSON has it: integral values without a fraction.
Json number(double v) {
    // Example: 3.0 becomes the integer 3, while 2.5 stays 2.5. NaN, infinities and magnitudes from
    // 9e18 up stay floats, since a cast to int64_t near or beyond its range is not defined.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) return Json(int64_t(v));
    return Json(v);
}

std::string dump(const Json& j) {
    // Text that is not UTF-8 (query texts can be anything) is replaced, not refused.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> gzipBytes(std::string_view in, int level) {
    // -1 is zlib's default level. Anything outside -1..9 is refused before the compressor is set
    // up.
    if (level < -1 || level > 9) return Error(fmt::format("gzip: invalid compression level: {}", level));
    z_stream zs{};
    // 15 + 16 window bits ask zlib for a gzip header and trailer instead of a zlib stream. 8 is
    // the memory level.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error("gzip: cannot initialise the compressor");
    std::string out;
    // deflateBound is the worst case for this input, so the single Z_FINISH call can complete. The
    // 32 bytes are extra margin.
    out.resize(deflateBound(&zs, uLong(in.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    // Anything but Z_STREAM_END means the stream did not finish, so the partial output is dropped.
    if (rc != Z_STREAM_END) return Error("gzip: compression failed");
    out.resize(produced);
    return out;
}

std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Letters, digits and - _ . ~ pass unchanged. A space becomes +, and every other byte
        // becomes %XX with uppercase hex. Example: "a b/c" gives "a+b%2Fc".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The API area of a path: its first segment, "_" when there is none.
std::string areaOf(std::string_view path) {
    // Example: "/hosts/1/checkin" gives "hosts" and "/events" gives "events". Both "/" and "" give
    // "_".
    if (!path.starts_with('/')) return "_";
    path.remove_prefix(1);
    std::string_view seg = path.substr(0, path.find('/'));
    return seg.empty() ? "_" : std::string(seg);
}

// Decodes an answer that must be a JSON object of strings without building a tree
// (nesting, size and types are the peer's choice): anything else stops the parse.
class StringMapSax : public nlohmann::json_sax<nlohmann::json> {
public:
    StringMapSax(std::map<std::string, std::string>& out, size_t inputSize) : out_(out), inputSize_(inputSize) {}
    std::string error;

    // A null at the top level is accepted and leaves the map unchanged. A null as a value records
    // an empty string under its key.
    bool null() override { return value("null", ""); }
    // Non-string values pass no text, so value() rejects them with a message naming their kind
    // and, below the top level, the key.
    bool boolean(bool) override { return value("bool", {}); }
    bool number_integer(number_integer_t) override { return value("number", {}); }
    bool number_unsigned(number_unsigned_t) override { return value("number", {}); }
    bool number_float(number_float_t, const string_t&) override { return value("number", {}); }
    bool string(string_t& v) override { return value("string", v); }
    bool binary(binary_t&) override { return value("binary", {}); }
    // Only the outermost object is accepted. Any nested object stops the parse.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return wrong("object");
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return wrong("array"); }
    bool end_array() override { return true; }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The eof flag lets DecodeStringMap report truncated input as unexpected EOF rather than
        // as a syntax error.
        error = ex.what();
        // Cut off: the parser ran out of input rather than into a wrong byte.
        eof = position >= inputSize_ || error.find("unexpected end of input") != std::string::npos;
        return false;
    }
    bool eof = false;

private:
    bool wrong(const char* kind) {
        // Example: an array at the top gives "json: cannot decode array into a map of strings". A
        // number under key a gives the "string value of" message with the key quoted.
        error = depth_ == 0
                    ? fmt::format("json: cannot decode {} into a map of strings", kind)
                    : fmt::format("json: cannot decode {} into the string value of {}", kind, gofmt::Quote(key_));
        return false;
    }
    bool value(const char* kind, std::optional<std::string> v) {
        if (depth_ == 0) {
            if (std::string_view(kind) == "null") return true;  // null leaves the map as it is
            return wrong(kind);
        }
        if (!v) return wrong(kind);
        // A repeated key overwrites the earlier value. Entries already in `out` before the call
        // are kept.
        out_[key_] = std::move(*v);
        return true;
    }
    std::map<std::string, std::string>& out_;
    size_t inputSize_;
    int depth_ = 0;
    std::string key_;
};

}  // namespace

Error DecodeStringMap(const std::string& body, std::map<std::string, std::string>& out) {
    // An empty or all-blank body is reported as EOF without parsing. makeRequest treats EOF
    // differently from other decode errors.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error::Eof();
    StringMapSax sax(out, body.size());
    // With strict set to false, parsing stops after the first complete value, so text after it is
    // not checked.
    bool ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
    if (ok) return {};
    if (sax.eof) return Error("unexpected EOF");
    // Messages from wrong() keep their own "json: " text. Parser messages get the "json: invalid
    // answer: " prefix.
    if (sax.error.starts_with("json: ")) return Error(sax.error);
    return Error("json: invalid answer: " + sax.error);
}

namespace {

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    size_t i = 0;
    // Every three bytes give four characters of six bits each. Example: "Man" is 0x4D616E and
    // gives "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==". Two leftover bytes give three characters
    // and "=".
    if (size_t left = bytes.size() - i; left > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (left == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

Client::Client(std::string token, std::string baseUrl, std::shared_ptr<HttpTransport> transport)
    : baseUrl_(std::move(baseUrl)), transport_(std::move(transport)) {
    // These headers go on every request. Content-Type and, for gzip bodies, Content-Encoding are
    // appended per request.
    headers_ = {
        {"Accept", "application/json"},
        {"Authorization", "Bearer " + token},
        {"Cache-Control", "no-cache, no-store"},
        {"Pragma", "no-cache"},
        {"User-Agent", std::string("kestrune-api-client/") + kClientVersion},
    };
    std::lock_guard lock(registry().mu);
    registry().clients.push_back(this);
}

Client::~Client() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Removal and folding happen under one registry lock, so GetProcessStats counts a departing
    // client exactly once. The lock order is the registry first, then the client's statistics.
    std::erase(r.clients, this);
    addStats(r.retired, GetStats());
}

void Client::SetCompressionLevel(int level) { compressionLevel_ = level; }
void Client::SetGzip(bool enabled) { gzipEnabled_ = enabled; }
void Client::SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
// Stored as a millisecond count, which makeRequest reads with load() for each request.
void Client::SetTimeout(std::chrono::milliseconds timeout) { timeoutMs_ = timeout.count(); }
void Client::SetLogger(std::function<void(const std::string&)> warn) {
    std::lock_guard lock(logMu_);
    warn_ = std::move(warn);
}

ApiStats Client::GetStats() const {
    std::lock_guard lock(statsMu_);
    return stats_;
}

ApiStats GetProcessStats() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    ApiStats sum = r.retired;
    for (const Client* c : r.clients) addStats(sum, c->GetStats());
    return sum;
}

ApiResponse Client::makeRequest(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& query, const std::optional<std::string>& json,
                                std::map<std::string, std::string>* out) {
    ApiResponse result;
    // Writes in read-only mode are neither sent nor counted in the statistics.
    if (readOnly_ && method != "GET" && method != "HEAD") {
        result.statusCode = 200;
        result.status = "200 OK";
        return result;
    }

    HttpRequest req;
    req.method = method;
    req.timeout = std::chrono::milliseconds(timeoutMs_.load());
    bool compressed = false;
    uint64_t byteCount = 0;
    if (json) {
        // Every body ends with a newline. byteCount is the size actually sent, measured after
        // compression.
        std::string text = *json + "\n";
        if (gzipEnabled_) {
            auto z = gzipBytes(text, compressionLevel_);
            if (!z) {
                result.err = z.error();
                return result;
            }
            req.body = std::move(*z);
            compressed = true;
        } else {
            req.body = std::move(text);
        }
        byteCount = req.body.size();
    }

    // Every path is placed under /v2 of the base URL.
    req.url = baseUrl_ + "/v2" + path;
    if (!query.empty()) {
        std::string qs;
        for (const auto& [k, v] : query) {  // std::map: keys sorted
            if (!qs.empty()) qs += '&';
            qs += queryEscape(k) + "=" + queryEscape(v);
        }
        req.url += "?" + qs;
    }
    req.headers = headers_;
    // Content-Type is set even when the request carries no body.
    req.headers.emplace_back("Content-Type", "application/json");
    if (compressed) req.headers.emplace_back("Content-Encoding", "gzip");

    auto sent = transport_->Send(req);
    bool consumed = false;
    std::string body;
    if (!sent) {
        result.err = sent.error();
    } else {
        HttpResponse& resp = *sent;
        result.statusCode = resp.statusCode;
        result.status = resp.status;
        // A status above 299 becomes an error naming the status and the size sent. The answer is
        // still decoded below, but a decode error then does not replace this error.
        if (resp.statusCode > 299) {
            result.err = Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.status, byteCount));
        }
        // Only callers that pass `out` get the body decoded, and a Content-Length of 0 or a HEAD
        // skips it. Example: an empty body with a negative Content-Length gives EOF and is
        // accepted. The same body with a positive length is an error.
        if (out && resp.contentLength != 0 && method != "HEAD") {
            Error decodeErr = DecodeStringMap(resp.body, *out);
            consumed = true;
            // An empty answer counts only when it announced a body.
            if (decodeErr && !result.err && (!decodeErr.is_eof() || resp.contentLength > 0)) result.err = decodeErr;
        }
        body = std::move(resp.body);
    }

    {
        // Every request that reached the transport is counted, whether it failed or not. Bytes are
        // counted only when a body was sent, under the path's first segment.
        std::lock_guard lock(statsMu_);
        ++stats_.requestCount;
        if (byteCount != 0) {
            stats_.bytesSent += byteCount;
            stats_.bytesPerArea[areaOf(path)] += byteCount;
        }
    }

    // A successful answer that nobody decoded but that has a body is reported to the logger. The
    // report shows its first 50 bytes, with bytes outside printable ASCII shown as dots.
    if (!result.err && !consumed && !body.empty()) {
        std::function<void(const std::string&)> warn;
        {
            // The logger is copied under its lock and called outside it, so a slow logger never
            // holds up SetLogger.
            std::lock_guard lock(logMu_);
            warn = warn_;
        }
        if (warn) {
            std::string head = body.substr(0, 50);
            for (char& c : head)
                if (uint8_t(c) < 32 || uint8_t(c) > 126) c = '.';
            warn(fmt::format("{} {} unexpected payload[{}] {}", method, path, body.size(), gofmt::Quote(head)));
        }
    }
    return result;
}

ApiResponse Client::CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status) {
    Json tasks = Json::array();
    for (const auto& t : status.Tasks)
        tasks.push_back(Json{{"name", t.Name}, {"status", t.Status}, {"event", t.Event}, {"ts", t.ts}});
    Json j{{"pid", status.Pid}, {"version", status.Version}, {"started", status.Started},
           {"sha", status.Sha}, {"ts", status.ts},           {"tasks", std::move(tasks)}};
    return makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), {}, dump(j), nullptr);
}

ApiResponse Client::PublishFeatures(uint64_t host, const std::string& agent,
                                    const std::vector<AgentFeature>& features) {
    Json list = Json::array();
    for (const auto& f : features) {
        Json j{{"name", f.Name},
               {"description", f.Description},
               {"state", f.State},
               {"severity", f.Severity},
               {"extra", f.StateExtra}};
        // attributes is left out when empty. The other fields are always present.
        if (!f.Attributes.empty()) j["attributes"] = f.Attributes;
        j["ts"] = f.ts;
        list.push_back(std::move(j));
    }
    return makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), {}, dump(list), nullptr);
}

ApiResponse Client::GetConfig(uint64_t host, const std::string& agent, std::map<std::string, std::string>& out) {
    // The GET still carries the body "{}". The answer is decoded into `out`.
    return makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), {}, std::string("{}"), &out);
}

ApiResponse Client::ReportConfig(uint64_t host, const std::string& agent,
                                 const std::map<std::string, ConfigElem>& config) {
    // Secrets never leave the host: masked here so that no caller can forget it.
    Json elems = Json::object();
    for (const auto& [name, e] : config) {
        // Example: "secret-key" with value x goes out as "secret". With an empty value it goes out
        // empty, so an unset secret stays visibly unset.
        const bool secret = (name.starts_with("secret-") || e.Sensitive) && !e.Value.empty();
        Json j{{"value", secret ? std::string("secret") : e.Value}};
        if (!e.Source.empty()) j["source"] = e.Source;
        if (e.Sensitive) j["sensitive"] = true;
        elems[name] = std::move(j);
    }
    // The answer is decoded only to check it. A malformed answer becomes the call's error, and a
    // decoded body raises no unexpected-payload warning.
    std::map<std::string, std::string> discarded;
    return makeRequest("PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent), {},
                       dump(Json{{"Elems", std::move(elems)}}), &discarded);
}

ApiResponse Client::SendProfile(uint64_t host, const std::string& agent, const std::string& name,
                                std::string_view bytes) {
    // The profile bytes travel as a single JSON string of base64 text.
    return makeRequest("POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, name), {},
                       dump(Json(base64(bytes))), nullptr);
}

ApiResponse Client::SendEvent(const Event& e) {
    Json j{{"start", e.Start}, {"uuid", e.UUID}, {"host", e.Host}, {"type", e.Type}};
    if (!e.Category.empty()) j["category"] = e.Category;
    // An empty group is sent as "system". Duration and score go through number(), so whole values
    // appear as integers.
    j["group"] = e.Group.empty() ? std::string("system") : e.Group;
    j["metric"] = e.Metric;
    j["duration"] = number(e.Duration);
    j["level"] = e.Level;
    j["score"] = number(e.Score);
    j["digest"] = std::to_string(e.Digest);
    j["message"] = e.Message;
    j["meta"] = e.Meta;
    if (!e.Action.empty()) j["action"] = e.Action;
    if (e.Alert != 0) j["alert"] = e.Alert;
    if (e.Internal) j["internal"] = true;
    if (e.Resolved) j["resolved"] = true;
    return makeRequest("POST", "/events", {}, dump(j), nullptr);
}

ApiResponse Client::BulkCreateQueries(const std::vector<Query>& queries) {
    Json list = Json::array();
    for (const auto& q : queries)
        list.push_back(
            Json{{"id", std::to_string(q.Id)}, {"created", q.Created}, {"type", q.Type}, {"digest", q.Digest}});
    return makeRequest("PUT", "/queries", {}, dump(list), nullptr);
}

std::string NewEventId() {
    std::array<uint8_t, 16> b{};
    // The call throws when no randomness is available instead of returning a weaker id. The 16
    // bytes give 32 lowercase hex characters.
    if (!crypto::SecureRandom(b)) throw ProgrammingFault("no system randomness for an event id");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace ks::api
