/*
 * Fetches every parameter directly under a path from the cloud parameter store over libcurl, with
 * libcurl's own SigV4 support signing each POST. ParameterStoreSettingsFromEnv turns environment
 * entries into settings, NewParameterStore wraps them in an SsmParameterStore, and the two
 * factories build that store on demand from the process environment or from given entries.
 * GetParametersByPath loops over fetchPage, which calls post for one HTTP exchange and then hands
 * the body to ParseParameterPage or, on a non-2xx status, to awsErrorText. Answers are capped in
 * size by onBody and parseBounded. Error texts that leave the store have the secret key and
 * session token replaced by "<redacted>".
 */
#include "api/parameter_store.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "log/log.h"

namespace ks::api {
namespace {

using json = nlohmann::json;

// With the JSON 1.1 content type below, this X-Amz-Target value selects the store's operation for
// a plain POST to the endpoint root.
constexpr const char* kTarget = "AmazonSSM.GetParametersByPath";
constexpr const char* kContentType = "application/x-amz-json-1.1";
// Deeper answers are not what the store sends; refusing them early keeps a hostile
// answer from costing much.
constexpr std::size_t kMaxAnswerDepth = 16;

// Splits each entry at its first '=', so "A=b=c" gives name "A" and value "b=c". Entries without
// '=' are skipped. For a duplicate name, emplace keeps the first value.
std::map<std::string, std::string> envMap(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> m;
    for (const auto& e : entries) {
        auto eq = e.find('=');
        if (eq == std::string::npos) continue;
        m.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
    return m;
}

// Returns the first name whose value is present and non-empty, so an empty AWS_REGION falls
// through to AWS_DEFAULT_REGION. Returns empty when none is set.
std::string firstSet(const std::map<std::string, std::string>& env, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        auto it = env.find(n);
        if (it != env.end() && !it->second.empty()) return it->second;
    }
    return {};
}

// Replaces every occurrence of a secret in an outside text (an error message from
// the store could in principle echo what it was sent).
std::string redact(std::string text, const std::vector<std::string>& secrets) {
    // Empty secrets, such as an unset session token, are skipped; find("") would match at every
    // position.
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        // Each match becomes "<redacted>", e.g. "bad key abc" with secret "abc" gives "bad key
        // <redacted>".
        for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
            text.replace(pos, s.size(), "<redacted>");
        }
    }
    return text;
}

// Thrown from the parser callback to abort parsing. It is a distinct type so the handler below can
// tell it from nlohmann's own exceptions.
struct DepthLimitExceeded {};

// Parses an untrusted body in two guards: a size check against kMaxParameterPageBytes first, then
// parsing with a callback that aborts once nesting passes kMaxAnswerDepth. Every failure comes
// back as an Error instead of an exception.
Result<json> parseBounded(std::string_view body) {
    if (body.size() > kMaxParameterPageBytes) {
        return Error(fmt::format("answer of {} bytes is larger than {} bytes", body.size(), kMaxParameterPageBytes));
    }
    try {
        // nlohmann calls this for each parse event with the current depth. Returning true keeps
        // every value, so the callback does nothing but enforce the depth.
        json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
            if (depth > static_cast<int>(kMaxAnswerDepth)) throw DepthLimitExceeded{};
            return true;
        };
        // Syntax errors, including invalid UTF-8 inside strings, surface as json::exception and
        // land in the second handler.
        return json::parse(body.begin(), body.end(), limit);
    } catch (const DepthLimitExceeded&) {
        return Error(fmt::format("answer nested deeper than {} levels", kMaxAnswerDepth));
    } catch (const json::exception& e) {
        return Error(fmt::format("invalid JSON answer: {}", e.what()));
    }
}

// The error an AWS JSON service sends: {"__type":"prefix#Name","message":"..."}
// ("Message" in some services). Empty when the body is not such an object.
std::string awsErrorText(std::string_view body) {
    // Reuses the bounded parser, so an oversized, deep or non-JSON error body yields empty text
    // and fetchPage falls back to an excerpt.
    auto v = parseBounded(body);
    if (!v || !v->is_object()) return {};
    std::string type, message;
    if (auto it = v->find("__type"); it != v->end() && it->is_string()) type = it->get<std::string>();
    // Lower-case "message" is tried first, and only one of the two is used.
    for (const char* k : {"message", "Message"}) {
        if (auto it = v->find(k); it != v->end() && it->is_string()) {
            message = it->get<std::string>();
            break;
        }
    }
    // Keeps only the part after the last '#'. For example, type "x#ValidationException" with
    // message "bad path" gives "ValidationException: bad path".
    if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    if (type.empty()) return message;
    if (message.empty()) return type;
    return type + ": " + message;
}

// A short, printable excerpt of an answer that is not the expected JSON.
std::string excerpt(std::string_view body) {
    // Keeps at most 200 bytes, quoted with gofmt::Quote; a trailing "..." marks that the body was
    // cut.
    constexpr std::size_t kMax = 200;
    std::string s(body.substr(0, kMax));
    return gofmt::Quote(s) + (body.size() > kMax ? "..." : "");
}

// Its only instance is a function-local static in the SsmParameterStore constructor.
// curl_global_init therefore runs once, when the first store is created, and C++ static
// initialisation keeps that single even when threads race.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Per-request state filled during one transfer. onHeader sets statusLine and onBody appends body,
// setting tooLarge when the cap is hit. post reads status from CURLINFO_RESPONSE_CODE afterwards.
struct Exchange {
    long status = 0;
    std::string statusLine;
    std::string body;
    bool tooLarge = false;
};

// libcurl write callback. The body may arrive in several chunks, and each is appended. Returning a
// count other than len makes libcurl abort the transfer; post then reports the size error because
// it checks tooLarge first.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    // The cap applies to the accumulated body. For example, with 4194000 bytes held and a 500-byte
    // chunk, 4194500 exceeds kMaxParameterPageBytes (4 << 20 = 4194304), so the chunk is refused.
    if (x->body.size() + len > kMaxParameterPageBytes) {
        x->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    x->body.append(data, len);
    return len;
}

// Called once per header line, status lines included. Every line is accepted by returning len.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 400 Bad Request\r\n" -> "400 Bad Request"; a later status line
        // (after a 100 Continue) replaces an earlier one.
        auto sp = line.find(' ');
        // Takes everything after the first space, then trims trailing CR, LF and spaces; a status
        // line with no space yields empty text.
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
            rest.remove_suffix(1);
        x->statusLine.assign(rest);
    }
    return len;
}

// The config::ParameterStore implementation. It keeps the settings plus the URL and the two
// libcurl option strings, which are built once and reused by every request.
class SsmParameterStore final : public config::ParameterStore {
public:
    explicit SsmParameterStore(ParameterStoreSettings s) : s_(std::move(s)) {
        static CurlGlobal global;
        (void)global;
        url_ = s_.endpoint;
        while (!url_.empty() && url_.back() == '/') url_.pop_back();
        url_ += "/";
        provider_ = "aws:amz:" + s_.region + ":ssm";
        userpwd_ = s_.accessKeyId + ":" + s_.secretAccessKey;
    }

    ~SsmParameterStore() override {
        // The credentials should not outlive the store in freed memory.
        std::fill(userpwd_.begin(), userpwd_.end(), '\0');
    }

    // Each page is requested with the previous page's token; the first request has an empty token,
    // so no NextToken is sent. Any failing page discards what was collected and returns one error
    // prefixed with the path.
    Result<std::vector<std::pair<std::string, std::string>>> GetParametersByPath(const std::string& path) override {
        std::vector<std::pair<std::string, std::string>> out;
        std::string token;
        for (int page = 0;; ++page) {
            // Checked before each fetch, so at most kMaxParameterPages (10000) requests are made
            // per call.
            if (page >= kMaxParameterPages) {
                return Error(fmt::format("parameter store: GetParametersByPath {}: more than {} pages", path,
                                         kMaxParameterPages));
            }
            auto p = fetchPage(path, token);
            if (!p) return Error(fmt::format("parameter store: GetParametersByPath {}: {}", path, p.error().text()));
            for (auto& kv : p->parameters) out.push_back(std::move(kv));
            if (p->nextToken.empty()) break;
            // An unchanged token would request the same page forever. Only the previous token is
            // compared, so a longer cycle ends at the page limit instead.
            if (p->nextToken == token) {
                return Error(
                    fmt::format("parameter store: GetParametersByPath {}: the same continuation token twice", path));
            }
            token = std::move(p->nextToken);
        }
        log::Debugf("parameter store: {} parameters under {}", out.size(), path);
        return out;
    }

private:
    // Performs one request and answer round trip. A non-2xx status becomes "STATUS: text", where
    // text is the store's own error, else an excerpt of the body, else "empty answer". For
    // example: "400 Bad Request: ValidationException: bad path".
    Result<ParameterPage> fetchPage(const std::string& path, const std::string& token) {
        auto x = post(ParameterPageRequest(path, token));
        if (!x) return x.error();
        if (x->status < 200 || x->status > 299) {
            std::string what = awsErrorText(x->body);
            if (what.empty()) what = x->body.empty() ? "empty answer" : excerpt(x->body);
            // The header's status line is preferred because it carries the reason phrase; when no
            // line was captured, the numeric code is used.
            const std::string status = x->statusLine.empty() ? std::to_string(x->status) : x->statusLine;
            return Error(redact(status + ": " + what, {s_.secretAccessKey, s_.sessionToken}));
        }
        // A 2xx body that fails to parse is an error too. Its text is redacted because parse
        // messages can quote the body.
        auto page = ParseParameterPage(x->body);
        if (!page) return Error(redact(page.error().text(), {s_.secretAccessKey, s_.sessionToken}));
        return page;
    }

    // Sends one signed POST on a fresh easy handle. The handle and the header list are released by
    // unique_ptrs on every return path. CURLOPT_POSTFIELDS keeps a pointer to body rather than a
    // copy, so body must outlive curl_easy_perform; it does, as the caller's argument.
    Result<Exchange> post(const std::string& body) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
        if (!h) return Error("cannot create an HTTP handle");
        Exchange x;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        std::string tokenHeader;
        headers = curl_slist_append(headers, (std::string("Content-Type: ") + kContentType).c_str());
        headers = curl_slist_append(headers, (std::string("X-Amz-Target: ") + kTarget).c_str());
        if (!s_.sessionToken.empty()) {
            tokenHeader = "X-Amz-Security-Token: " + s_.sessionToken;
            headers = curl_slist_append(headers, tokenHeader.c_str());
        }
        // No "Expect:" to suppress 100-continue: libcurl's signer would sign that
        // removed header, and the bodies are far too small to trigger it anyway.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
        // Limits the transfer to http and https, even though the endpoint text comes from the
        // environment.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Stops libcurl from using signals for its time-outs, which matters in a multithreaded
        // process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl computes the SigV4 signature during perform, from provider_, the key pair in
        // USERPWD, the headers and the body. All of them must be set before curl_easy_perform.
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, provider_.c_str());
        curl_easy_setopt(c, CURLOPT_USERPWD, userpwd_.c_str());
        // The whole transfer may take s_.timeout, 30 s by default. The connect phase gets the
        // smaller of that and 10 s: 30000 ms gives 10000 ms, and 5000 ms stays 5000 ms.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s_.timeout.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min<std::int64_t>(s_.timeout.count(), 10000)));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty string makes libcurl offer every encoding it supports and decode transparently.
        // onBody therefore sees decoded bytes, and the cap applies to the decompressed size.
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without caBundle, libcurl's default roots are used.
        if (!s_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.caBundle.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);

        const CURLcode rc = curl_easy_perform(c);
        // Checked before rc because onBody's refusal also makes rc fail; this gives the size
        // message instead of libcurl's generic write error.
        if (x.tooLarge) {
            return Error(fmt::format("answer is larger than {} bytes", kMaxParameterPageBytes));
        }
        if (rc != CURLE_OK) {
            // errbuf holds libcurl's detailed message when it wrote one; otherwise the generic
            // text for the code is used.
            std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return Error(redact(why, {s_.secretAccessKey, s_.sessionToken}));
        }
        // A non-2xx answer still completes with CURLE_OK because CURLOPT_FAILONERROR is not set,
        // so fetchPage sees the status and the body.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.status);
        return x;
    }

    ParameterStoreSettings s_;
    std::string url_;
    std::string provider_;
    std::string userpwd_;
};

}  // namespace

Result<ParameterStoreSettings> ParameterStoreSettingsFromEnv(const std::vector<std::string>& entries) {
    const auto env = envMap(entries);
    ParameterStoreSettings s;
    s.accessKeyId = firstSet(env, {"AWS_ACCESS_KEY_ID"});
    s.secretAccessKey = firstSet(env, {"AWS_SECRET_ACCESS_KEY"});
    s.sessionToken = firstSet(env, {"AWS_SESSION_TOKEN"});
    s.region = firstSet(env, {"AWS_REGION", "AWS_DEFAULT_REGION"});
    s.endpoint = firstSet(env, {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"});
    s.caBundle = firstSet(env, {"AWS_CA_BUNDLE"});

    // Every missing variable is named at once, joined by ", ", e.g. "parameter store: not set in
    // the environment: AWS_ACCESS_KEY_ID, AWS_REGION or AWS_DEFAULT_REGION". The session token,
    // endpoint and CA bundle are optional.
    std::vector<std::string> missing;
    if (s.accessKeyId.empty()) missing.emplace_back("AWS_ACCESS_KEY_ID");
    if (s.secretAccessKey.empty()) missing.emplace_back("AWS_SECRET_ACCESS_KEY");
    if (s.region.empty()) missing.emplace_back("AWS_REGION or AWS_DEFAULT_REGION");
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        return Error("parameter store: not set in the environment: " + list);
    }
    // A region goes into the host name and the signature scope: only the characters
    // region names are made of.
    const bool regionOk =
        std::all_of(s.region.begin(), s.region.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-'; });
    // "us-east-1" passes; "us east" or "a/b" fails here, before the region is put into the default
    // host name.
    if (!regionOk) return Error("parameter store: invalid region " + gofmt::Quote(s.region));
    if (s.endpoint.empty()) s.endpoint = "https://ssm." + s.region + ".amazonaws.com";
    return s;
}

// A missing or null Parameters field gives an empty list, and a null NextToken counts as absent.
// Each parameter needs a string Name and a string Value; its other fields are ignored. One bad
// entry fails the whole page.
Result<ParameterPage> ParseParameterPage(std::string_view body) {
    auto v = parseBounded(body);
    if (!v) return v.error();
    if (!v->is_object()) return Error("answer is not a JSON object");
    ParameterPage page;
    if (auto it = v->find("Parameters"); it != v->end() && !it->is_null()) {
        if (!it->is_array()) return Error("answer's Parameters is not a list");
        page.parameters.reserve(it->size());
        for (const auto& p : *it) {
            if (!p.is_object()) return Error("a parameter is not a JSON object");
            auto name = p.find("Name");
            auto value = p.find("Value");
            if (name == p.end() || !name->is_string()) return Error("a parameter has no Name text");
            if (value == p.end() || !value->is_string()) {
                return Error("parameter " + gofmt::Quote(name->get<std::string>()) + " has no Value text");
            }
            page.parameters.emplace_back(name->get<std::string>(), value->get<std::string>());
        }
    }
    if (auto it = v->find("NextToken"); it != v->end() && !it->is_null()) {
        if (!it->is_string()) return Error("answer's NextToken is not a text");
        page.nextToken = it->get<std::string>();
    }
    return page;
}

std::string ParameterPageRequest(const std::string& path, const std::string& nextToken) {
    // Only parameters directly under the path: option names never contain "/", so a
    // deeper parameter could never name an option.
    json body = {{"Path", path}, {"WithDecryption", true}};
    // An empty token stands for the first page, so the field is left out.
    if (!nextToken.empty()) body["NextToken"] = nextToken;
    return body.dump();
}

// The required fields are checked here too because callers may build settings without
// ParameterStoreSettingsFromEnv. The default endpoint is then filled the same way.
Result<std::unique_ptr<config::ParameterStore>> NewParameterStore(ParameterStoreSettings settings) {
    if (settings.accessKeyId.empty() || settings.secretAccessKey.empty() || settings.region.empty()) {
        return Error("parameter store: credentials and region are required");
    }
    if (settings.endpoint.empty()) settings.endpoint = "https://ssm." + settings.region + ".amazonaws.com";
    return std::unique_ptr<config::ParameterStore>(std::make_unique<SsmParameterStore>(std::move(settings)));
}

namespace {
// Logs each failure at ERROR before returning it, so the reason is recorded even when the caller
// prints only a generic message.
Result<std::unique_ptr<config::ParameterStore>> storeFromEnv(const std::vector<std::string>& entries) {
    auto settings = ParameterStoreSettingsFromEnv(entries);
    if (!settings) {
        log::Errorf("{}", settings.error().text());
        return settings.error();
    }
    auto store = NewParameterStore(std::move(*settings));
    if (!store) log::Errorf("{}", store.error().text());
    return store;
}
}  // namespace

// The environment is read each time the returned factory runs, not when the factory is created.
config::ParameterStoreFactory ParameterStoreFactoryFromEnvironment() {
    return []() {
        // The C library's environment (declared by <unistd.h> on POSIX systems, by
        // <stdlib.h> on Windows).
        std::vector<std::string> entries;
        // Guards against a null environ and stops at the null entry that ends it.
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
        return storeFromEnv(entries);
    };
}

// The entries are moved into the closure, and each call of the factory builds a fresh store from
// them.
config::ParameterStoreFactory ParameterStoreFactoryFromEnvironment(std::vector<std::string> entries) {
    return [entries = std::move(entries)]() { return storeFromEnv(entries); };
}

}  // namespace ks::api
