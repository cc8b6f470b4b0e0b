#include "local_service/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "fake_view.h"

namespace ks::local_service {
namespace {

using Json = nlohmann::json;
// Fixed current time handed to the server, so window starts can be checked by exact value:
// window=600 must give SinceTs kNow - 600.
constexpr int64_t kNow = 1'700'000'000;

class WebServerTest : public ::testing::Test {
protected:
    test::FakeView view;
    std::unique_ptr<WebServer> server;

    // Installs the fixed clock only when the caller set none, then starts the server and requires
    // a positive listening port. The ASSERTs return from this helper alone, so a caller goes on
    // running after a failed start.
    void Start(WebServerOptions o = {}) {
        if (!o.Now) o.Now = [] { return kNow; };
        server = std::make_unique<WebServer>(view, std::move(o));
        auto r = server->Start();
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_GT(server->Port(), 0);
    }
    // A fresh client is made for each request. The five-second read timeout makes a hung handler
    // fail the test instead of blocking it.
    httplib::Result Get(const std::string& path, const httplib::Headers& h = {}) {
        httplib::Client c("127.0.0.1", server->Port());
        c.set_read_timeout(5, 0);
        return c.Get(path.c_str(), h);
    }
    // Requires a 200 with the JSON content type. On a failed connection it returns an empty Json,
    // so the calling test reports failures instead of dereferencing an empty result.
    Json GetJson(const std::string& path) {
        auto r = Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return Json::parse(r->body);
    }
};

// Builds a row with fixed figures so each JSON field can be compared by value; only the id and
// text vary.
TopRow Row(uint64_t id, std::string text) {
    TopRow r;
    r.Id = id;
    r.Text = std::move(text);
    r.Calls = 120;
    r.CallsPerSec = 2;
    r.TotalTimeUs = 6000;
    r.MeanLatencyUs = 50;
    r.P99LatencyUs = 400;
    r.Errors = 1;
    r.Rows = 30;
    r.TimeShare = 0.25;
    return r;
}

TEST_F(WebServerTest, PageAndItsFilesComeFromTheService) {
    Start();
    auto r = Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The page must restrict scripts to its own origin.
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(r->body.find("<table id=\"top\">"), std::string::npos);
    // Nothing is loaded from outside the service.
    for (const char* outside : {"http://", "https://", "//cdn"}) {
        EXPECT_EQ(r->body.find(outside), std::string::npos) << outside;
    }
    for (const char* path : {"/app.js", "/style.css"}) {
        auto f = Get(path);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, 200) << path;
        EXPECT_FALSE(f->body.empty());
        EXPECT_EQ(f->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // The script never hands data to the HTML parser.
    EXPECT_EQ(Get("/app.js")->body.find("innerHTML"), std::string::npos);
    // Paths without a handler get 404.
    EXPECT_EQ(Get("/nope")->status, 404);
}

TEST_F(WebServerTest, TopPassesTheWindowSortAndLimit) {
    // The text mixes markup with an invalid byte. The markup must come back as plain text inside
    // the JSON string, and the byte must be replaced rather than passed through.
    view.Rows = {Row(0xabcdef, "SELECT </script><script>alert(1)</script> & \xff")};
    Start();
    Json j = GetJson("/api/top?window=600&sort=p99&limit=7");
    EXPECT_EQ(view.LastTop.SinceTs, kNow - 600);
    // No upper bound is requested, so UntilTs stays 0.
    EXPECT_EQ(view.LastTop.UntilTs, 0);
    EXPECT_EQ(view.LastTop.Sort, TopSort::P99Latency);
    EXPECT_EQ(view.LastTop.Limit, 7u);
    EXPECT_EQ(j["sort"], "p99");
    EXPECT_EQ(j["now"], kNow);
    ASSERT_EQ(j["rows"].size(), 1u);
    const Json& r = j["rows"][0];
    // Ids are rendered as 16 lower-case hex digits with zero padding, so 0xabcdef becomes ten
    // zeros followed by abcdef.
    EXPECT_EQ(r["id"], "0000000000abcdef");
    EXPECT_EQ(r["text"], "SELECT </script><script>alert(1)</script> & \xef\xbf\xbd");
    EXPECT_EQ(r["calls_per_sec"], 2);
    EXPECT_EQ(r["p99_us"], 400);
    EXPECT_EQ(r["share"], 0.25);
    // Defaults.
    GetJson("/api/top");
    // With no parameters the defaults apply: a 300-second window, the total-time sort and 50 rows.
    EXPECT_EQ(view.LastTop.SinceTs, kNow - 300);
    EXPECT_EQ(view.LastTop.Sort, TopSort::TotalTime);
    EXPECT_EQ(view.LastTop.Limit, 50u);
}

TEST_F(WebServerTest, JsonKeepsMarkupCharactersEscaped) {
    view.Rows = {Row(1, "SELECT '<script>' & '>'")};
    Start();
    auto r = Get("/api/top");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find('<'), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find('>'), std::string::npos);
    EXPECT_EQ(r->body.find('&'), std::string::npos);
    EXPECT_NE(r->body.find("\\u003cscript\\u003e"), std::string::npos);
}

TEST_F(WebServerTest, BadParametersAnswer400) {
    Start();
    // Each path breaks one rule. A window must be a positive decimal integer that fits its type. A
    // sort must be a known name, and each limit must lie within its range. A series needs a
    // non-empty hex digest of at most 16 digits with no 0x prefix, and a samples digest may not
    // carry a sign.
    const char* bad[] = {
        "/api/top?window=abc",
        "/api/top?window=0",
        "/api/top?window=-5",
        "/api/top?window=1e3",
        "/api/top?window=",
        "/api/top?window=99999999999999999999",
        "/api/top?sort=latency",
        "/api/top?sort=",
        "/api/top?limit=0",
        "/api/top?limit=1000000",
        "/api/top?limit=5x",
        "/api/series",
        "/api/series?digest=",
        "/api/series?digest=xyz",
        "/api/series?digest=0x12",
        "/api/series?digest=12345678901234567",
        "/api/series?digest=ab&window=-1",
        "/api/samples?limit=0",
        "/api/samples?limit=100000",
        "/api/samples?digest=-1",
    };
    for (const char* path : bad) {
        auto r = Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path << " " << r->body;
        // Parsing without exceptions means a non-JSON error body fails the check instead of
        // aborting the loop.
        const Json j = Json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("error")) << path << " " << r->body;
    }
    // Every request is rejected before the view is asked for anything.
    EXPECT_EQ(view.TopCalls.load(), 0);
}

TEST_F(WebServerTest, SeriesFillsMissingMinutesWithZeros) {
    SeriesPoint a, b;
    // Minute-aligned, three minutes before the start of the current minute: kNow % 60 is 20, so
    // a.Ts is kNow - 200, and b lies two minutes after a.
    a.Ts = kNow - 180 - kNow % 60;
    a.Calls = 60;
    a.TotalTimeUs = 600;
    a.MaxP99Us = 30;
    b = a;
    b.Ts = a.Ts + 120;
    b.Calls = 30;
    view.Points = {b, a};  // out of order on purpose
    Start();
    Json j = GetJson("/api/series?digest=00000000000000ff&window=900");
    EXPECT_EQ(view.LastSeriesDigest, 0xffu);
    EXPECT_EQ(view.LastSeriesSince, kNow - 900);
    EXPECT_EQ(j["digest"], "00000000000000ff");
    EXPECT_EQ(j["step"], 60);
    // Points come back sorted, and the one missing minute between a and b is filled with zero
    // calls: a.Ts, then a.Ts + 60 with calls 0, then b. Only three entries appear despite the
    // 900-second window.
    ASSERT_EQ(j["points"].size(), 3u);
    EXPECT_EQ(j["points"][0]["ts"], a.Ts);
    EXPECT_EQ(j["points"][0]["calls"], 60);
    EXPECT_EQ(j["points"][1]["ts"], a.Ts + 60);
    EXPECT_EQ(j["points"][1]["calls"], 0);
    EXPECT_EQ(j["points"][2]["calls"], 30);
    // Short ids are accepted as hex.
    GetJson("/api/series?digest=Ab");
    EXPECT_EQ(view.LastSeriesDigest, 0xabu);
}

TEST_F(WebServerTest, SamplesAndAgentState) {
    StoredSample s;
    s.Received = kNow;
    s.Sample.Query = 0x1234;
    s.Sample.Database = "shop";
    // Markup in the user name is returned verbatim as a string value.
    s.Sample.User = "<b>bob</b>";
    // The stored latency is in seconds and the API reports microseconds, so 0.0025 becomes 2500.
    s.Sample.Latency = 0.0025;
    s.Sample.Text = "SELECT 1";
    view.Samples = {s};
    CheckinRecord c;
    c.Received = kNow - 5;
    // The largest uint64 host id, which a JSON number could not carry exactly to a JavaScript
    // client. The API returns it as a decimal string.
    c.Host = std::numeric_limits<uint64_t>::max();
    c.Agent = "ks-mysql-query";
    c.Json = R"({"pid":42,"version":"1.7","tasks":[{"name":"sniffer","status":"OK","event":""}]})";
    view.State.LastCheckin = c;
    FeatureRecord f;
    f.Name = "capture";
    f.State = "ok";
    // Not valid JSON, so the agent endpoint passes it through as a plain string body. The check-in
    // body above, by contrast, is parsed into an object.
    f.Json = "not json";
    view.State.Features = {f};
    EventRecord e;
    e.Type = "start";
    e.Level = "info";
    e.Message = "started";
    view.State.RecentEvents = {e};
    Start();

    Json j = GetJson("/api/samples?limit=5&digest=1234");
    EXPECT_EQ(view.LastSamplesLimit, 5u);
    ASSERT_TRUE(view.LastSamplesDigest.has_value());
    EXPECT_EQ(*view.LastSamplesDigest, 0x1234u);
    ASSERT_EQ(j["samples"].size(), 1u);
    EXPECT_EQ(j["samples"][0]["digest"], "0000000000001234");
    EXPECT_EQ(j["samples"][0]["user"], "<b>bob</b>");
    EXPECT_DOUBLE_EQ(j["samples"][0]["latency_us"].get<double>(), 2500);
    GetJson("/api/samples");
    // Without a digest parameter, the view receives no digest filter.
    EXPECT_FALSE(view.LastSamplesDigest.has_value());

    j = GetJson("/api/agent");
    EXPECT_EQ(j["checkin"]["host"], "18446744073709551615");
    EXPECT_EQ(j["checkin"]["body"]["pid"], 42);
    EXPECT_EQ(j["checkin"]["body"]["tasks"][0]["status"], "OK");
    EXPECT_EQ(j["features"][0]["name"], "capture");
    EXPECT_EQ(j["features"][0]["body"], "not json");
    EXPECT_EQ(j["events"][0]["message"], "started");

    // With empty state there is no check-in, which gives null rather than an error, and the
    // feature list comes back empty.
    view.State = {};
    j = GetJson("/api/agent");
    EXPECT_TRUE(j["checkin"].is_null());
    EXPECT_TRUE(j["features"].empty());
}

TEST_F(WebServerTest, MetricsAsksForOneMoreThanTheCap) {
    DigestTotals t;
    t.Id = 9;
    t.Verb = "select";
    t.Calls = 3;
    view.AllTotals = {t, t, t};
    view.AllTotals[1].Id = 10;
    view.AllTotals[2].Id = 11;
    WebServerOptions o;
    // With a cap of 2 the server asks the view for 3 totals. Getting the third one back is how it
    // learns the cap was hit, which it reports as ks_exported_digests_capped 1.
    o.Exposition.MaxDigests = 2;
    Start(o);
    auto r = Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(view.LastTotalsCap, 3u);
    EXPECT_NE(r->body.find("\nks_exported_digests_capped 1\n"), std::string::npos) << r->body;
}

TEST_F(WebServerTest, ChartJsFromTheConfiguredPath) {
    // The directory name includes the pid so concurrent test runs do not share it.
    const auto dir = std::filesystem::temp_directory_path() / ("ks-chart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "chart.min.js";
    std::ofstream(file) << "window.Chart = function () {};";
    WebServerOptions o;
    o.ChartJsPath = file.string();
    Start(o);
    auto r = Get("/js/chart.min.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "window.Chart = function () {};");
    // The first server is stopped before the fixture's Start replaces it with one configured for a
    // missing file.
    server->Stop();

    WebServerOptions missing;
    missing.ChartJsPath = (dir / "absent.js").string();
    Start(missing);
    r = Get("/js/chart.min.js");
    ASSERT_TRUE(r);
    // A missing script file does not stop the server from starting; the route simply answers 404.
    EXPECT_EQ(r->status, 404);
    std::filesystem::remove_all(dir);
}

TEST_F(WebServerTest, OnLoopbackOnlyLoopbackHostNamesAreAnswered) {
    Start();
    // Loopback names are answered with or without a port. Every other name gets 403, including one
    // that merely begins with a loopback address.
    const std::pair<const char*, int> cases[] = {
        {"127.0.0.1:8080", 200}, {"localhost", 200},       {"[::1]:99", 200},
        {"evil.example", 403},   {"evil.example:80", 403}, {"127.0.0.1.evil.example", 403},
    };
    for (const auto& [host, want] : cases) {
        auto r = Get("/api/agent", {{"Host", host}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, want) << host;
    }
}

TEST_F(WebServerTest, PortsAndStopping) {
    Start();
    const int taken = server->Port();
    WebServerOptions o;
    o.Port = taken;
    // A second server on an occupied port must fail to start, with an error that names the port.
    WebServer second(view, o);
    auto r = second.Start();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(std::to_string(taken)), std::string::npos) << r.error().text();
    server->Stop();
    // A second Stop on a stopped server must neither fail nor hang.
    server->Stop();
    // The port is free again once stopped.
    WebServer third(view, o);
    ASSERT_TRUE(third.Start().ok());
    EXPECT_EQ(third.Port(), taken);
}

}  // namespace
}  // namespace ks::local_service
