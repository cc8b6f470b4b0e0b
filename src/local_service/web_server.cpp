/*
 * Serves the service's local web page, its JSON API and the Prometheus exposition over
 * cpp-httplib, listening on a background thread. WebServer owns an Impl that holds the view, the
 * options and the httplib server. Start works out whether the bind address is loopback, registers
 * every route through Routes, binds, then runs listen_after_bind on the thread and waits until the
 * server reports it is running. Each API handler checks its query parameters with IntParam or
 * DigestParam, answers 400 when one is refused, reads from ServiceView, and sends JSON through
 * SendJson, which escapes it with DumpJson.
 */
#include "local_service/web_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_service/top_view.h"
#include "local_service/web_assets.h"
#include "log/log.h"

namespace ks::local_service {
namespace {

using Json = nlohmann::json;

// JSON as sent: invalid UTF-8 from the agent becomes U+FFFD rather than an exception,
// and '<', '>' and '&' (which can only appear inside strings) are written as \u escapes
// so the text stays inert even if someone pastes it into markup.
std::string DumpJson(const Json& j) {
    const std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    // Reserves about 6% extra because each escaped character grows from one byte to six; a
    // 1600-byte dump reserves 1700, and the string still grows if more is needed.
    out.reserve(raw.size() + raw.size() / 16);
    // Scanning byte by byte is sound because these ASCII bytes never occur inside a multi-byte
    // UTF-8 sequence.
    for (char c : raw) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Always 16 lowercase hex digits with zero padding, so id 255 becomes "00000000000000ff";
// DigestParam reads that form back.
std::string Hex16(uint64_t id) { return fmt::format("{:016x}", id); }

// A value parsed from a query parameter, or the reason it was refused.
template <class T>
struct Param {
    std::optional<T> Value;
    std::string Problem;
};

// An absent parameter returns `def` without the range check. A present one must be base-10 digits,
// with an optional '-', and nothing else: "10s", " 5", "+5" and values beyond int64 are all
// refused as not whole numbers, and "-5" parses and then fails the range check.
Param<int64_t> IntParam(const httplib::Request& req, const char* name, int64_t def, int64_t min, int64_t max) {
    if (!req.has_param(name)) return {def, ""};
    const std::string v = req.get_param_value(name);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        return {std::nullopt, fmt::format("{} must be a whole number", name)};
    }
    if (n < min || n > max) return {std::nullopt, fmt::format("{} must be between {} and {}", name, min, max)};
    return {n, ""};
}

// Callers check has_param first where the digest is required; an absent one reads as an empty
// string and is refused. Upper and lower case both parse, no "0x" prefix is accepted, and leading
// zeros are allowed, so "ff" and "00000000000000ff" both give 255.
Param<uint64_t> DigestParam(const httplib::Request& req) {
    const std::string v = req.get_param_value("digest");
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 16);
    if (v.empty() || v.size() > 16 || ec != std::errc() || end != v.data() + v.size()) {
        return {std::nullopt, "digest must be 1 to 16 hexadecimal digits"};
    }
    return {id, ""};
}

bool IsLoopbackName(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (host.substr(0, 4) != "127.") return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The host part of a Host header: "[::1]:8080" -> "[::1]", "a:80" -> "a".
std::string_view HostPart(std::string_view h) {
    if (!h.empty() && h.front() == '[') {
        const size_t close = h.find(']');
        return close == std::string_view::npos ? h : h.substr(0, close + 1);
    }
    // A bare "::1" Host value splits at its first colon into an empty host, which IsLoopbackName
    // refuses; its "::1" case matters for the bind address checked in Start.
    const size_t colon = h.find(':');
    return colon == std::string_view::npos ? h : h.substr(0, colon);
}

// Latency is multiplied by 1e6 for latency_us, so a Latency of 0.0025 becomes 2500.
Json SampleJson(const StoredSample& s) {
    const QuerySample& q = s.Sample;
    return Json{{"received", s.Received},
                {"ts", q.Ts},
                {"digest", Hex16(q.Query)},
                {"db", q.Database},
                {"user", q.User},
                {"origin", q.Origin},
                {"application", q.ApplicationName},
                {"latency_us", q.Latency * 1e6},
                {"text", q.Text},
                {"truncated", q.Truncated},
                {"error", q.SampleError},
                {"warnings", q.SampleWarnings},
                {"connection_id", q.ConnectionId},
                {"text_empty_reason", q.TextEmptyReason}};
}

// The body the agent posted, as JSON when it parses (the page reads its fields), else
// as the text it was.
Json BodyJson(const std::string& body) {
    // With no callback and exceptions off, a body that fails to parse yields a discarded value
    // instead of throwing, and the raw text is sent as a JSON string so the page still shows it.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Json(body);
    return j;
}

}  // namespace

// `view` is a reference, so the ServiceView must outlive the WebServer. `loopback` is set by Start
// before binding and read by the pre-routing handler on every request.
struct WebServer::Impl {
    ServiceView& view;
    WebServerOptions opt;
    httplib::Server server;
    bool loopback = false;

    Impl(ServiceView& v, WebServerOptions o) : view(v), opt(std::move(o)) {}

    int64_t Now() const {
        if (opt.Now) return opt.Now();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // no-store makes the browser refetch live data on every poll instead of reusing an older
    // answer.
    static void SendJson(httplib::Response& res, const Json& j, int status = 200) {
        res.status = status;
        res.set_header("Cache-Control", "no-store");
        res.set_content(DumpJson(j), "application/json; charset=utf-8");
    }
    static void BadRequest(httplib::Response& res, const std::string& why) { SendJson(res, Json{{"error", why}}, 400); }

    // The window ends at the current time: with now 1000 and window 300, SinceTs is 700. The
    // window defaults to DefaultWindowSeconds and the limit to DefaultTopLimit.
    void Top(const httplib::Request& req, httplib::Response& res) {
        const auto window = IntParam(req, "window", opt.DefaultWindowSeconds, 1, opt.MaxWindowSeconds);
        if (!window.Value) return BadRequest(res, window.Problem);
        const auto limit =
            IntParam(req, "limit", static_cast<int64_t>(opt.DefaultTopLimit), 1, static_cast<int64_t>(opt.MaxTopLimit));
        if (!limit.Value) return BadRequest(res, limit.Problem);
        TopSort sort = TopSort::TotalTime;
        if (req.has_param("sort")) {
            auto s = ParseTopSort(req.get_param_value("sort"));
            if (!s.ok()) return BadRequest(res, "sort must be one of time, calls, mean, p99, errors, rows");
            sort = *s;
        }
        const int64_t now = Now();
        TopQuery q;
        q.SinceTs = now - *window.Value;
        q.UntilTs = 0;
        q.Sort = sort;
        q.Limit = static_cast<size_t>(*limit.Value);
        Json rows = Json::array();
        for (const auto& r : view.Top(q)) {
            rows.push_back(Json{{"id", Hex16(r.Id)},
                                {"text", r.Text},
                                {"verb", r.Verb},
                                {"db", r.Database},
                                {"calls", r.Calls},
                                {"calls_per_sec", r.CallsPerSec},
                                {"total_time_us", r.TotalTimeUs},
                                {"mean_us", r.MeanLatencyUs},
                                {"p99_us", r.P99LatencyUs},
                                {"errors", r.Errors},
                                {"rows", r.Rows},
                                {"share", r.TimeShare}});
        }
        SendJson(res, Json{{"now", now}, {"window", *window.Value}, {"sort", TopSortName(sort)}, {"rows", rows}});
    }

    // The digest is required here; the window defaults to a fixed 3600 seconds, not the configured
    // default.
    void Series(const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("digest")) return BadRequest(res, "digest is required");
        const auto digest = DigestParam(req);
        if (!digest.Value) return BadRequest(res, digest.Problem);
        const auto window = IntParam(req, "window", 3600, 1, opt.MaxWindowSeconds);
        if (!window.Value) return BadRequest(res, window.Problem);
        const int64_t now = Now();
        std::vector<SeriesPoint> pts = view.Series(*digest.Value, now - *window.Value);
        // Sorted by timestamp so the gap filling below can walk adjacent points in order.
        std::sort(pts.begin(), pts.end(), [](const SeriesPoint& a, const SeriesPoint& b) { return a.Ts < b.Ts; });
        // The step between points (minute rollups or live seconds); calls per second
        // are calls / step. Missing steps between the first and last point had no calls
        // and are filled with zeros so the chart's time axis stays even.
        // Stored points are whole minutes; anything else is a live per-second series.
        const bool minutes = std::all_of(pts.begin(), pts.end(), [](const SeriesPoint& p) { return p.Ts % 60 == 0; });
        // An empty series passes all_of and gets step 60. With minute points at 120 and 300 the
        // loop inserts zeros at 180 and 240; if any point is off a minute, points 100 and 103 get
        // zeros at 101 and 102.
        const int64_t step = minutes ? 60 : 1;
        // Caps the array, zeros included, so a long gap at step 1 (a week is 604800 seconds)
        // cannot build a huge response; once it is reached the remaining, newer points are
        // dropped.
        constexpr size_t kMaxPoints = 20'000;
        Json points = Json::array();
        auto add = [&points](const SeriesPoint& p) {
            points.push_back(Json{{"ts", p.Ts},
                                  {"calls", p.Calls},
                                  {"total_time_us", p.TotalTimeUs},
                                  {"max_p99_us", p.MaxP99Us},
                                  {"errors", p.Errors},
                                  {"rows", p.Rows}});
        };
        for (size_t i = 0; i < pts.size() && points.size() < kMaxPoints; ++i) {
            if (i > 0) {
                for (int64_t t = pts[i - 1].Ts + step; t < pts[i].Ts && points.size() < kMaxPoints; t += step) {
                    // A default SeriesPoint with only Ts set stands for a step with no calls.
                    SeriesPoint z;
                    z.Ts = t;
                    add(z);
                }
            }
            if (points.size() < kMaxPoints) add(pts[i]);
        }
        SendJson(res, Json{{"digest", Hex16(*digest.Value)}, {"now", now}, {"step", step}, {"points", points}});
    }

    void Samples(const httplib::Request& req, httplib::Response& res) {
        // At most `limit` samples (default 50), optionally filtered to one digest; without a
        // digest, samples of all digests are returned.
        const auto limit = IntParam(req, "limit", 50, 1, static_cast<int64_t>(opt.MaxSamples));
        if (!limit.Value) return BadRequest(res, limit.Problem);
        std::optional<uint64_t> digest;
        if (req.has_param("digest")) {
            const auto d = DigestParam(req);
            if (!d.Value) return BadRequest(res, d.Problem);
            digest = *d.Value;
        }
        Json list = Json::array();
        for (const auto& s : view.RecentSamples(static_cast<size_t>(*limit.Value), digest))
            list.push_back(SampleJson(s));
        SendJson(res, Json{{"samples", list}});
    }

    void Agent(httplib::Response& res) {
        const AgentState a = view.Agent();
        Json j;
        if (a.LastCheckin) {
            const auto& c = *a.LastCheckin;
            // Host ids are 64-bit: text, since a script's numbers lose the low digits.
            j["checkin"] = Json{{"received", c.Received},
                                {"host", std::to_string(c.Host)},
                                {"agent", c.Agent},
                                {"body", BodyJson(c.Json)}};
        } else {
            // null rather than a missing key, so the page can tell that no check-in has arrived
            // yet.
            j["checkin"] = nullptr;
        }
        Json features = Json::array();
        for (const auto& f : a.Features) {
            features.push_back(Json{{"received", f.Received},
                                    {"host", std::to_string(f.Host)},
                                    {"agent", f.Agent},
                                    {"name", f.Name},
                                    {"state", f.State},
                                    {"body", BodyJson(f.Json)}});
        }
        j["features"] = features;
        Json events = Json::array();
        for (const auto& e : a.RecentEvents) {
            events.push_back(
                Json{{"received", e.Received}, {"type", e.Type}, {"level", e.Level}, {"message", e.Message}});
        }
        j["events"] = events;
        SendJson(res, j);
    }

    void Metrics(httplib::Response& res) {
        // One more than the cap, so the exposition can say whether it cut any.
        const size_t cap = opt.Exposition.MaxDigests;
        // Asking for one more row lets the exposition detect that it cut some; when the cap is
        // already the largest size_t, adding one would wrap to 0, so the cap is passed unchanged.
        // A MaxDigests of 100 asks for 101.
        const auto totals = view.Totals(cap == std::numeric_limits<size_t>::max() ? cap : cap + 1);
        res.set_content(RenderExposition(totals, view.Bands(), opt.Exposition), std::string(kExpositionContentType));
    }

    void ChartJs(httplib::Response& res) {
        // The file is read from disk on every request, so installing the package later takes
        // effect without a restart.
        std::ifstream f(opt.ChartJsPath, std::ios::binary);
        if (!f) {
            res.status = 404;
            res.set_content("Chart.js is not installed (Debian package libjs-chart.js)\n", "text/plain; charset=utf-8");
            return;
        }
        std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content(std::move(body), "application/javascript; charset=utf-8");
    }

    void Routes() {
        // 64 KiB (65536 bytes) bounds any request body.
        server.set_payload_max_length(64 << 10);  // only GETs here
        // Address reuse lets a restart bind while old connections linger, but not port
        // sharing: a second service on the same port must fail, not split the traffic.
        server.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Ten-second read and write timeouts and 100 requests per kept-alive connection bound how
        // long a single client can hold a connection.
        server.set_read_timeout(10, 0);
        server.set_write_timeout(10, 0);
        server.set_keep_alive_max_count(100);
        // Runs before route matching, so these headers go on every response, including the 403
        // below and responses for unknown paths. A request without a Host header is not refused.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
            if (loopback && req.has_header("Host") && !IsLoopbackName(HostPart(req.get_header_value("Host")))) {
                res.status = 403;
                res.set_content("this service answers to loopback names only\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Any exception a handler throws becomes a 500 and a warning; anything that is not a
        // std::exception is logged as "unknown".
        server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log::Warnf("web: {} {}: {}", req.method, req.path, what);
            res.status = 500;
            res.set_content("internal error\n", "text/plain; charset=utf-8");
        });
        // The Content-Security-Policy goes only on the page, and it is what limits scripts, styles
        // and fetches to this server.
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                           "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            res.set_header("Cache-Control", "no-store");
            res.set_content(std::string(IndexHtml()), "text/html; charset=utf-8");
        });
        server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(AppJs()), "application/javascript; charset=utf-8");
        });
        server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(StyleCss()), "text/css; charset=utf-8");
        });
        server.Get("/js/chart.min.js", [this](const httplib::Request&, httplib::Response& res) { ChartJs(res); });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) { Metrics(res); });
        server.Get("/api/top", [this](const httplib::Request& req, httplib::Response& res) { Top(req, res); });
        server.Get("/api/series", [this](const httplib::Request& req, httplib::Response& res) { Series(req, res); });
        server.Get("/api/samples", [this](const httplib::Request& req, httplib::Response& res) { Samples(req, res); });
        server.Get("/api/agent", [this](const httplib::Request&, httplib::Response& res) { Agent(res); });
    }
};

WebServer::WebServer(ServiceView& view, WebServerOptions options)
    : impl_(std::make_unique<Impl>(view, std::move(options))) {}

// Stopping here joins the thread before it is destroyed, since destroying a joinable std::thread
// ends the program.
WebServer::~WebServer() { Stop(); }

Result<bool> WebServer::Start() {
    // Refuses a second Start while the serving thread is still joinable.
    if (thread_.joinable()) return Error("web server: already started");
    Impl& p = *impl_;
    const std::string& addr = p.opt.BindAddress;
    p.loopback = IsLoopbackName(addr) || addr == "localhost";
    // Routes and socket options must be registered before binding, because the socket options
    // apply when the socket is created.
    p.Routes();
    int port = 0;
    if (p.opt.Port == 0) {
        // Port 0 lets httplib pick a free port and return it; a result of 0 or below means the
        // bind failed.
        port = p.server.bind_to_any_port(addr);
        if (port <= 0) return Error(fmt::format("web server: cannot listen on {} (any port)", addr));
    } else {
        if (p.opt.Port < 0 || p.opt.Port > 65535) return Error(fmt::format("web server: bad port {}", p.opt.Port));
        if (!p.server.bind_to_port(addr, p.opt.Port)) {
            return Error(fmt::format("web server: cannot listen on {} port {}", addr, p.opt.Port));
        }
        port = p.opt.Port;
    }
    port_ = port;
    // Capturing the Impl by reference is sound because the Impl lives until the WebServer is
    // destroyed, and the destructor joins this thread first.
    thread_ = std::thread([&p] { p.server.listen_after_bind(); });
    // stop() only reaches a server that is already accepting; waiting here means a
    // Stop right after Start cannot leave the thread blocked in accept.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds.
    while (!p.server.is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops and joins before reporting failure, so thread_ is no longer joinable and port_ reads 0
    // again.
    if (!p.server.is_running()) {
        p.server.stop();
        thread_.join();
        port_ = 0;
        return Error(fmt::format("web server: {} port {} did not start accepting", addr, port));
    }
    return true;
}

void WebServer::Stop() {
    // Returns at once if Start never ran or Stop already joined the thread, which is why a second
    // call does nothing; port_ keeps its last value.
    if (!thread_.joinable()) return;
    impl_->server.stop();
    thread_.join();
}

}  // namespace ks::local_service
