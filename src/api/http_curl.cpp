/*
 * Runs each HTTP exchange through libcurl's easy interface, while the program's own dialers open
 * every connection. Send checks the URL, picks the proxy and dialer, sets up one easy handle and
 * runs it synchronously. The libcurl callbacks (openSocket, sockOpt, onHeader, onBody, onProgress)
 * all write into one Exchange on Send's stack. After curl_easy_perform, Send reads that Exchange
 * to turn abort reasons, dial errors and libcurl codes into one error text. Connections and TLS
 * sessions outlive each call in the transport's share handle, guarded by its mutex array. The
 * built-in root bundle is parsed once, on first use, and every handle refers to it without
 * copying.
 */
#include "api/http_curl.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <strings.h>

#include "api/tls_roots.h"
#include "core/gofmt.h"
#include "log/log.h"

// Generated at build time from the system's CA bundle (see CMakeLists.txt).
extern const char kKsRootBundle[];
extern const size_t kKsRootBundleSize;

namespace ks::api {

namespace {

// Every CurlTransport calls this, so libcurl's process-wide set-up runs exactly once even when
// transports are built from several threads.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Builds the operation word that starts every error text: the first character stays as given and
// the rest is lowercased, so "POST" gives "Post" and an empty method gives "Get".
std::string opName(std::string_view method) {
    if (method.empty()) return "Get";
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i)
        if (op[i] >= 'A' && op[i] <= 'Z') op[i] = char(op[i] + 32);
    return op;
}

// Supplies reason phrases when the status line carries none, as HTTP/2 status lines do; an
// unlisted code gives "", and callers trim the trailing space that leaves.
const char* standardStatusText(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Why a callback stopped the transfer, so that Send can report that reason instead of libcurl's
// generic abort code.
enum class Abort { None, Deadline, Handshake, Headers, TooLarge };

// What one exchange's callbacks share.
struct Exchange {
    // Points at the transport's options, which outlive the exchange; read for the time-outs and
    // the body limit.
    const TransportOptions* opts = nullptr;
    CURL* easy = nullptr;
    std::string url;
    bool https = false;
    // kNoDeadline when the request's timeout is zero or negative.
    Deadline deadline = kNoDeadline;
    // Dialing.
    Dialer* dialer = nullptr;
    std::string dialNetwork = "tcp";
    // The host:port that openSocket dials: the request's target, or the HTTP proxy's host and
    // port.
    std::string dialTarget;
    // Filled by openSocket when dialing fails; Send prefers it to libcurl's own, less specific,
    // connect error.
    std::string dialError;
    // Answer.
    HttpResponse resp;
    // Set only once the final answer head (status 200 or above) has arrived over an established
    // connection; until then onProgress may time out the wait for headers.
    bool gotHeaders = false;
    Abort abort = Abort::None;
    std::chrono::steady_clock::time_point sentAt{};
    // sent and sentAt mark the first progress call after the whole request body was uploaded,
    // which starts the response-header clock.
    bool sent = false;
    std::chrono::steady_clock::time_point cancelAt{};
    std::chrono::steady_clock::time_point dialedAt{};  // when our dialer handed over a socket
    // Only a socket our dialer opened starts the TLS hand-shake clock; a reused connection leaves
    // this false.
    bool dialed = false;
};

// Replaces libcurl's socket creation: the address libcurl resolved is ignored and the dialer
// connects to dialTarget by name, within the request's deadline.
curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
    auto* ex = static_cast<Exchange*>(clientp);
    // Only the primary connection is dialed; any other socket libcurl asks for is refused.
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto conn = ex->dialer->Dial(ex->dialNetwork, ex->dialTarget, ex->deadline);
    if (!conn) {
        ex->dialError = conn.error().text();
        return CURL_SOCKET_BAD;
    }
    ex->dialed = true;
    ex->dialedAt = std::chrono::steady_clock::now();
    // Ownership of the descriptor passes to libcurl, which closes it with the connection.
    return static_cast<curl_socket_t>(conn->release());
}

// Tells libcurl the socket is already connected, so it skips its own connect() on it.
int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t onHeader(char* data, size_t size, size_t nitems, void* userp) {
    auto* ex = static_cast<Exchange*>(userp);
    const size_t n = size * nitems;
    // Trailing CR and LF are trimmed, so the blank line that ends a head is neither a status line
    // nor a header and is ignored.
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer head (proxy CONNECT answer, 1xx, then the real one): start over.
        ex->resp.headers.clear();
        ex->resp.contentLength = -1;
        size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        int code = 0;
        // Reads at most three leading digits after the first space: "HTTP/1.1 404 Not Found" gives
        // 404, and a malformed line gives 0.
        for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
            code = code * 10 + (rest[i] - '0');
        ex->resp.statusCode = code;
        // The reason starts after the code and its space; "HTTP/2 200" has none and becomes "200
        // OK" from the table.
        std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
        ex->resp.status =
            reason.empty() ? fmt::format("{} {}", code, standardStatusText(code)) : fmt::format("{} {}", code, reason);
        while (!ex->resp.status.empty() && ex->resp.status.back() == ' ') ex->resp.status.pop_back();
        curl_off_t pre = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        // The CONNECT answer arrives before libcurl's pretransfer point, so pre is still zero
        // then; together with skipping 1xx heads, only the final head stops the header wait.
        if (pre > 0 && code >= 200) ex->gotHeaders = true;
        return n;
    }
    // Header lines without a colon, such as continuation lines, are dropped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (lower == "content-length") {
            int64_t v = 0;
            bool ok = !value.empty();
            for (char c : value) {
                // The bound stops accumulation before the next multiply can overflow int64_t; too
                // large or non-digit values leave contentLength at -1, and "123" accumulates as 1,
                // 12, 123.
                if (c < '0' || c > '9' || v > (int64_t(1) << 56)) {
                    ok = false;
                    break;
                }
                v = v * 10 + (c - '0');
            }
            if (ok) ex->resp.contentLength = v;
        }
        // Every header is kept with its name's original case and in arrival order, repeats
        // included.
        ex->resp.headers.emplace_back(std::move(name), std::string(value));
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
    auto* ex = static_cast<Exchange*>(userp);
    const size_t n = size * nmemb;
    // With a 64 MiB limit, a body already at 64 MiB minus 10 bytes plus a 16-byte chunk aborts;
    // returning fewer bytes than given makes libcurl fail the transfer.
    if (ex->resp.body.size() + n > ex->opts->maxAnswerBytes) {
        ex->abort = Abort::TooLarge;
        return 0;
    }
    ex->resp.body.append(data, n);
    return n;
}

// Returning non-zero aborts the transfer; the checks run in order, so the overall deadline wins
// over the hand-shake and header time-outs.
int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(clientp);
    const auto now = std::chrono::steady_clock::now();
    if (now >= ex->deadline) {
        // libcurl may call again before stopping, so the warning and cancelAt are recorded only on
        // the first call past the deadline.
        if (ex->abort != Abort::Deadline) {
            log::Warnf("Cancelling request with uri {}", gofmt::Quote(ex->url));
            ex->abort = Abort::Deadline;
            ex->cancelAt = now;
        }
        return 1;
    }
    curl_off_t tlsUs = 0, preUs = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &preUs);
    // From a fresh connection to the end of the TLS hand-shake (a proxy tunnel's set-up
    // included); a reused connection has no hand-shake to wait for.
    if (ex->https && ex->dialed && preUs == 0 && tlsUs == 0 && now - ex->dialedAt > ex->opts->tlsHandshakeTimeout) {
        ex->abort = Abort::Handshake;
        return 1;
    }
    // Fires only after the connection is set up and the upload is complete (ulnow reaches ultotal,
    // which is 0 for an empty body); the first such call starts the clock and later ones compare
    // against it.
    if (preUs > 0 && !ex->gotHeaders && ulnow >= ultotal) {
        if (!ex->sent) {
            ex->sent = true;
            ex->sentAt = now;
        } else if (now - ex->sentAt > ex->opts->responseHeaderTimeout) {
            ex->abort = Abort::Headers;
            return 1;
        }
    }
    return 0;
}

// Shared by all callers; each Send has its own easy handle and Exchange, and only the share handle
// and rootsBlob_ are common to them.
class CurlTransport : public HttpTransport {
public:
    explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)) {
        globalInit();
        // Without a dialer in the options, connections go through the default dialer.
        if (!opts_.dialer) opts_.dialer = DefaultDialer();
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        // Connections and TLS sessions are shared, so successive requests to the same host can
        // reuse a socket and resume TLS.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (opts_.builtinRoots) {
            rootsBlob_.data = const_cast<char*>(BuiltinRootsPem().data());
            rootsBlob_.len = BuiltinRootsPem().size();
            // NOCOPY is possible because the PEM lives in a function-local static for the rest of
            // the process.
            rootsBlob_.flags = CURL_BLOB_NOCOPY;
        }
    }
    ~CurlTransport() override { curl_share_cleanup(share_); }

    Result<HttpResponse> Send(const HttpRequest& req) override;

private:
    // Each lock-data kind maps to one of kLocks mutexes by its value, so different kinds seldom
    // contend while the same kind always uses the same mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        static_cast<CurlTransport*>(userp)->locks_[size_t(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userp) {
        static_cast<CurlTransport*>(userp)->locks_[size_t(data) % kLocks].unlock();
    }
    static constexpr size_t kLocks = 16;

    TransportOptions opts_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> locks_;
    curl_blob rootsBlob_{};
};

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<HttpResponse> CurlTransport::Send(const HttpRequest& req) {
    const auto start = std::chrono::steady_clock::now();
    const std::string op = opName(req.method);
    auto fail = [&](const std::string& why) { return Error(fmt::format("{} {}: {}", op, gofmt::Quote(req.url), why)); };

    auto url = ParseUrl(req.url);
    // An unparsable URL is returned with the parser's text alone, without the method and URL
    // prefix.
    if (!url) return Error(url.error().text());
    if (url->scheme != "https" && url->scheme != "http")
        return fail(fmt::format("unsupported protocol scheme {}", gofmt::Quote(url->scheme)));
    if (url->host.empty()) return fail("no Host in request URL");
    std::string port = url->Port();
    if (port.empty()) port = url->scheme == "https" ? "443" : "80";
    const std::string target = JoinHostPort(url->Hostname(), port);

    Exchange ex;
    ex.opts = &opts_;
    ex.url = req.url;
    ex.https = url->scheme == "https";
    // A 60 s timeout puts the deadline 60 s after start, and the dialer, progress callback and
    // error mapping all check against it.
    ex.deadline = req.timeout.count() > 0 ? start + req.timeout : kNoDeadline;
    ex.dialer = opts_.dialer.get();
    ex.dialTarget = target;

    // Which proxy this request uses.
    std::optional<Url> httpProxy;
    // Holds a SOCKS dialer built for this request alive until Send returns, since ex.dialer only
    // borrows it.
    std::shared_ptr<Dialer> envDialer;
    switch (opts_.proxy) {
        case TransportOptions::Proxy::None: break;
        case TransportOptions::Proxy::Dialer: break;
        case TransportOptions::Proxy::Http: httpProxy = opts_.httpProxy; break;
        case TransportOptions::Proxy::Env: {
            // The environment decides per request, from the scheme and target; no proxy leaves the
            // direct dialer in place.
            auto p = opts_.env->ProxyFor(url->scheme, target);
            if (!p) return fail(p.error().text());
            if (*p) {
                const Url& pu = **p;
                if (pu.scheme == "http" || pu.scheme == "https") {
                    httpProxy = pu;
                } else if (pu.scheme == "socks5" || pu.scheme == "socks") {
                    auto d = FromURL(pu, DefaultDialer());
                    if (!d) return fail(d.error().text());
                    envDialer = *d;
                    ex.dialer = envDialer.get();
                } else {
                    return fail(fmt::format("unsupported proxy scheme {}", gofmt::Quote(pu.scheme)));
                }
            }
            break;
        }
    }
    std::string proxyText;
    std::string connectHost = url->Hostname(), connectPort = port;
    // With an HTTP proxy, the socket goes to the proxy over the default dialer, and libcurl sends
    // the request or CONNECT through it.
    if (httpProxy) {
        std::string pport = httpProxy->Port();
        if (pport.empty()) pport = httpProxy->scheme == "https" ? "443" : "80";
        connectHost = httpProxy->Hostname();
        connectPort = pport;
        ex.dialTarget = JoinHostPort(connectHost, pport);
        ex.dialer = DefaultDialer().get();
        proxyText = fmt::format("{}://{}", httpProxy->scheme, ex.dialTarget);
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("cannot create a libcurl handle");
    CURL* e = easy.get();
    ex.easy = e;
    // libcurl writes its detailed error text here; it stays empty unless a failure fills it.
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    // Keeps libcurl from using signals for time-outs, which it requires when several threads use
    // it.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Redirects come back as answers; the check after the transfer turns those with a Location
    // into an error.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(opts_.idleConnTimeout.count()));
    // An empty proxy also keeps libcurl from reading the proxy variables on its own.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyText.c_str());
    if (httpProxy) {
        if (httpProxy->user) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, httpProxy->user->c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, httpProxy->password ? httpProxy->password->c_str() : "");
        }
        // Only https targets are tunnelled with CONNECT; plain http requests are sent to the proxy
        // with the full URL.
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, ex.https ? 1L : 0L);
    }

    // libcurl never resolves or connects by itself: the name it would look up is
    // pinned to a placeholder, and the socket comes from our dialer already connected.
    curl_slist* resolveRaw = nullptr;
    // An IP literal needs no pin because libcurl does no lookup for it.
    if (GetIP(connectHost).empty()) {
        resolveRaw = curl_slist_append(resolveRaw, fmt::format("{}:{}:127.0.0.1", connectHost, connectPort).c_str());
    }
    std::unique_ptr<curl_slist, SlistDeleter> resolve(resolveRaw);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &sockOpt);

    // Time-outs: the dialer enforces the dial time-out; connection set-up as a whole
    // (dial, proxy tunnel, TLS) gets the same; the progress callback watches the TLS
    // hand-shake, the wait for the answer head and the request's total time. The
    // total is also given to libcurl, a little later, in case the callback is late.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.connectTimeout.count()));
    // With a 60 s timeout, libcurl gets 61000 ms, so the progress callback normally reports the
    // deadline first.
    if (ex.deadline != kNoDeadline) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(req.timeout.count() + 1000));
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
    // Certificates are verified without asking their issuers about revocation, on every
    // platform alike (only Schannel would otherwise ask, and fail where the issuer's
    // revocation servers cannot be reached).
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_REVOKE));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, long(CURLSSLOPT_NO_REVOKE));

    // Verification is turned off for proxy TLS as well as for the server.
    if (opts_.skipVerify) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else if (opts_.builtinRoots) {
        // The default file and directory are cleared so that only the built-in bundle is trusted,
        // for the server and for an https proxy alike.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &rootsBlob_);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &rootsBlob_);
    } else {
        if (!opts_.osRootsFile.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, opts_.osRootsFile.c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts_.osRootsFile.c_str());
        }
        if (!opts_.osRootsDir.empty()) {
            curl_easy_setopt(e, CURLOPT_CAPATH, opts_.osRootsDir.c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, opts_.osRootsDir.c_str());
        }
    }

    // Method and body: the bytes go out exactly as given.
    const std::string& m = req.method.empty() ? std::string("GET") : req.method;
    // HEAD uses NOBODY so that libcurl reads no body; a GET with a body goes through the generic
    // branch.
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // The size is set before the data so that libcurl sends exactly body.size() bytes and
        // reads no terminator; the body must outlive curl_easy_perform, which it does as part of
        // req.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        // POSTFIELDS makes libcurl send a POST; any other method only renames the request line.
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_slist* hdrRaw = nullptr;
    bool haveContentType = false;
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (lower == "content-type") haveContentType = true;
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
        // header.
        hdrRaw = curl_slist_append(hdrRaw, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
    }
    // libcurl would otherwise add headers of its own choosing. Not for signed requests:
    // libcurl (7.88) signs these removal entries as empty headers it then does not send,
    // which makes the signature wrong.
    if (!req.aws) {
        hdrRaw = curl_slist_append(hdrRaw, "Expect:");
        if (!haveContentType) hdrRaw = curl_slist_append(hdrRaw, "Content-Type:");
    }
    if (req.aws) {
        // libcurl signs the request itself (AWS Signature Version 4) from these.
        curl_easy_setopt(e, CURLOPT_AWS_SIGV4, req.aws->provider.c_str());
        curl_easy_setopt(e, CURLOPT_USERNAME, req.aws->accessKeyId.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, req.aws->secretAccessKey.c_str());
        if (!req.aws->sessionToken.empty())
            hdrRaw = curl_slist_append(hdrRaw, ("X-Amz-Security-Token: " + req.aws->sessionToken).c_str());
    }
    // The list must outlive curl_easy_perform because libcurl reads it during the transfer rather
    // than copying it.
    std::unique_ptr<curl_slist, SlistDeleter> headers(hdrRaw);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

    // Blocks until the transfer ends; the callbacks run on this thread and fill ex.
    const CURLcode rc = curl_easy_perform(e);
    const auto end = std::chrono::steady_clock::now();

    auto timedOut = [&](std::chrono::steady_clock::time_point cancelAt) {
        log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(req.url),
                   gofmt::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(end - cancelAt)));
        return fail(fmt::format("request timed out after {}", gofmt::Duration(req.timeout)));
    };
    // Error mapping order: abort reasons recorded by callbacks, then dial failures, then libcurl's
    // own timeout past the deadline, then libcurl's text.
    if (rc != CURLE_OK) {
        if (ex.abort == Abort::Deadline) return timedOut(ex.cancelAt);
        if (ex.abort == Abort::TooLarge)
            return fail(fmt::format("answer body larger than {} bytes", opts_.maxAnswerBytes));
        if (ex.abort == Abort::Handshake) return fail("TLS handshake timeout");
        if (ex.abort == Abort::Headers) return fail("timeout awaiting response headers");
        // A dial error means openSocket failed, and its text is more specific than libcurl's
        // couldn't-connect code.
        if (!ex.dialError.empty()) {
            // A dial cut short by the request's own deadline is the request timing out.
            if (ex.deadline != kNoDeadline && end >= ex.deadline &&
                ex.dialError.find("i/o timeout") != std::string::npos) {
                log::Warnf("Cancelling request with uri {}", gofmt::Quote(req.url));
                return timedOut(ex.deadline);
            }
            return fail(ex.dialError);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT && ex.deadline != kNoDeadline && end >= ex.deadline) {
            log::Warnf("Cancelling request with uri {}", gofmt::Quote(req.url));
            return timedOut(ex.deadline);
        }
        // The error buffer usually names the cause more precisely than the generic text for the
        // code.
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail(why);
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    ex.resp.statusCode = int(code);
    // A head that onHeader never parsed leaves status empty, so it is rebuilt from the code
    // libcurl reports.
    if (ex.resp.status.empty()) ex.resp.status = fmt::format("{} {}", code, standardStatusText(code));
    // A redirect code without a non-empty Location is returned as an ordinary answer.
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        for (const auto& [name, value] : ex.resp.headers) {
            if (name.size() == 8 && strncasecmp(name.c_str(), "location", 8) == 0 && !value.empty())
                return fail("api-client does not follow HTTP redirects");
        }
    }
    // Any non-redirect status, 4xx and 5xx included, is a successful result for the caller to
    // judge.
    return std::move(ex.resp);
}

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport(TransportOptions options) {
    return std::make_shared<CurlTransport>(std::move(options));
}

namespace {

struct Roots {
    std::string pem;
    size_t count = 0;
};

// Parsed lazily under a mutex; if the bundle holds no certificate the throw leaves roots empty, so
// every later call throws again.
const Roots& builtinRoots() {
    static std::mutex mu;
    static std::unique_ptr<Roots> roots;
    std::lock_guard lock(mu);
    if (!roots) {
        auto r = std::make_unique<Roots>();
        r->pem.assign(kKsRootBundle, kKsRootBundleSize);
        r->count = CountPemCertificates(r->pem);
        if (r->count == 0) throw ProgrammingFault("invalid PEM");
        roots = std::move(r);
    }
    return *roots;
}

}  // namespace

// The returned reference stays valid for the rest of the process.
const std::string& BuiltinRootsPem() { return builtinRoots().pem; }
size_t BuiltinRootCount() { return builtinRoots().count; }

}  // namespace ks::api
