// The views on the real store, checked by the real outside programs a user meets:
// promtool and a Prometheus server on the exposition, headless Chromium on the page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "local_service/store.h"
#include "local_service/web_server.h"
#include "outside_programs.h"
#include "store_test_util.h"

// Passed to posix_spawn so that Prometheus runs with this test's environment.
extern char** environ;

namespace ks::local_service {
namespace {

using Json = nlohmann::json;

constexpr uint64_t kOrders = 0x1111222233334444;
constexpr uint64_t kScript = 0x5555666677778888;
const std::string kOrdersText = "SELECT * FROM orders WHERE customer_id = ? ORDER BY placed_at DESC";
// The script tag in this text checks that the page shows digest texts as text and never as markup.
const std::string kScriptText = "SELECT ? FROM notes WHERE body = '<script>document.title=1</script>'";

// A store holding two digests over the last minute, samples, a check-in, feature
// states and the host's latency bands, written through the sink as the inputs do.
class ViewsLive : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so web and store go before the folder holding the
    // store's files is removed.
    testing::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<WebServer> web;
    // Taken once in SetUp; every timestamp written and every window queried is relative to it.
    int64_t now = 0;

    void SetUp() override {
        auto s = Store::Open(dir.path() + "/state");
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = std::move(*s);
        now = static_cast<int64_t>(std::time(nullptr));
        DigestInfo a{kOrders, kOrdersText, "select", now - 30, 0};
        DigestInfo b{kScript, kScriptText, "select", now - 30, 0};
        const DigestInfo digests[] = {a, b};
        store->AddDigests(digests);
        std::vector<Observation> obs;
        // Twenty seconds of data: orders gets 50 calls each second, 1000 in all, and the script
        // digest gets 5, 100 in all. The host bands get 10+40+1 = 51 each second, which gives 1020
        // in the +Inf bucket.
        for (int k = 1; k <= 20; ++k) {
            const auto at = static_cast<Ts>(now - k);
            // Calls 50, time 40000us (an 800us mean), p99 2500, 1 error and 500 rows examined.
            // Affected is 0, so that field is left out.
            testing::AppendDigestSecond({kOrders, 'q', at, 50, 50 * 800, 2500, 1, 500, 0}, obs);
            testing::AppendDigestSecond({kScript, 'q', at, 5, 5 * 200, 400, 0, 5, 0}, obs);
            obs.push_back({1, "host.totals.queries.latency.band_0000000us_0000100us.count", 10, 'c', at, 0});
            obs.push_back({1, "host.totals.queries.latency.band_0000500us_0001000us.count", 40, 'c', at, 0});
            obs.push_back({1, "host.totals.queries.latency.band_1000000us_inf.count", 1, 'c', at, 0});
        }
        store->AddObservations(obs);
        StoredSample smp;
        smp.Received = now - 2;
        smp.Sample.Query = kOrders;
        smp.Sample.Database = "shop";
        smp.Sample.User = "app";
        smp.Sample.Latency = 0.0008;
        smp.Sample.Ts = static_cast<uint32_t>(now - 2);
        // This literal text, with its value 42, is what the page test later looks for.
        smp.Sample.Text = "SELECT * FROM orders WHERE customer_id = 42 ORDER BY placed_at DESC";
        store->AddSample(smp);
        // The check-in's pid 4242 and its task "sniffer" both show up on the page.
        store->AddCheckin(
            {now - 1, 7, "ks-mysql-query",
             R"({"pid":4242,"version":"1.7.914","started":"2026-01-01T00:00:00Z","tasks":[)"
             R"({"name":"sniffer","status":"OK","event":""},{"name":"api","status":"Warn","event":"slow"}]})"});
        store->AddFeature({now - 1, 7, "ks-mysql-query", "capture", "ok", R"({"name":"capture","state":"ok"})"});
        // The data must be flushed without failure before the server starts and the views read the
        // store.
        ASSERT_FALSE(store->Flush()) << "store flush failed";
        StartWeb({});
    }
    void StartWeb(WebServerOptions o) {
        // Any running server is stopped first, so a test can restart it with other options.
        if (web) web->Stop();
        web = std::make_unique<WebServer>(*store, std::move(o));
        auto r = web->Start();
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    // The page as headless Chromium leaves it once its scripts ran.
    test::RunResult DumpDom(const std::string& chromium, const std::string& url, const std::string& extra = "") {
        // A profile in the temporary folder keeps Chromium away from the user's own and is removed
        // along with the folder.
        const std::string profile = dir.path() + "/chromium-profile";
        // The virtual time budget gives the page's scripts time to fetch and fill the DOM before
        // it is dumped or shot. Chromium's stderr is discarded.
        return test::RunCommand("'" + chromium + "' --headless=new --no-sandbox --disable-gpu --no-first-run " +
                                "--user-data-dir='" + profile + "' --virtual-time-budget=5000 " + extra + " '" + url +
                                "' 2>/dev/null");
    }
    void TearDown() override {
        if (web) web->Stop();
    }
    // Reaches the server on loopback through the port it reports after Start.
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web->Port()) + path; }
};

TEST_F(ViewsLive, TopRowsComeFromTheStore) {
    httplib::Client c("127.0.0.1", web->Port());
    auto r = c.Get("/api/top?window=300&sort=calls");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    ASSERT_EQ(j["rows"].size(), 2u) << r->body;
    EXPECT_EQ(j["rows"][0]["id"], "1111222233334444");
    EXPECT_EQ(j["rows"][0]["text"], kOrdersText);
    // Twenty seconds of 50 calls gives 1000, which is more than the 100 of the other digest, so
    // orders ranks first.
    EXPECT_EQ(j["rows"][0]["calls"], 1000);
}

TEST_F(ViewsLive, PromtoolAcceptsTheServedExposition) {
    const std::string promtool = test::FindProgram("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus); skipping";
    httplib::Client c("127.0.0.1", web->Port());
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("ks_query_calls_total{digest=\"1111222233334444\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("ks_query_latency_seconds_bucket{le=\"+Inf\"} 1020"), std::string::npos) << r->body;
    const auto check = test::PromtoolCheck(promtool, r->body);
    EXPECT_EQ(check.Status, 0) << check.Output;
    // promtool must accept the exposition and print nothing, not even warnings.
    EXPECT_EQ(check.Output, "");
}

// Keeps letters, digits, '_', '-' and '.' and percent-encodes every other byte with two uppercase
// hex digits, so '{' becomes %7B and '"' becomes %22.
std::string UrlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Binding to port 0 on loopback lets the kernel choose a free port, which is then read back and
// released. A bind or getsockname failure returns 0, which the caller rejects.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// A child process this test started, ended by its pid when the test ends.
struct Child {
    pid_t Pid = -1;
    // Sends SIGTERM and then waits, so the child is reaped and does not outlive the test even when
    // an assertion returns early.
    ~Child() {
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            int st = 0;
            ::waitpid(Pid, &st, 0);
        }
    }
};

TEST_F(ViewsLive, PrometheusScrapesTheService) {
    const std::string prometheus = test::FindProgram("prometheus");
    if (prometheus.empty()) GTEST_SKIP() << "prometheus not installed (Debian package prometheus); skipping";
    const std::string cfg = dir.path() + "/prometheus.yml";
    // One-second scrapes with a one-second timeout let a value appear within a few seconds; the
    // only target is this service's port.
    std::ofstream(cfg) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       << "scrape_configs:\n  - job_name: ks-local-service\n    static_configs:\n"
                       << "      - targets: ['127.0.0.1:" << web->Port() << "']\n";
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string config = "--config.file=" + cfg;
    const std::string storage = "--storage.tsdb.path=" + dir.path() + "/tsdb";
    const std::string log = dir.path() + "/prometheus.log";
    std::vector<std::string> args = {prometheus, config, storage, listen, "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdout is opened onto the log first and then copied onto stderr, so both streams land in the
    // same file.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Child child;
    ASSERT_EQ(::posix_spawn(&child.Pid, prometheus.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    const std::string q = "/api/v1/query?query=" + UrlEncode("ks_query_calls_total{digest=\"1111222233334444\"}");
    Json result;
    // Polls every 250ms, for up to 60 seconds, until the query succeeds with a non-empty result.
    // Parsing without exceptions turns a bad body into a discarded value instead of an exception.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (auto r = c.Get(q.c_str()); r && r->status == 200) {
            const Json j = Json::parse(r->body, nullptr, false);
            if (!j.is_discarded() && j["status"] == "success" && !j["data"]["result"].empty()) {
                result = j["data"]["result"][0];
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The log is read so that a timeout can show why Prometheus never held the series.
    std::ifstream lf(log);
    const std::string logText((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(result.is_null()) << "Prometheus never held the digest's counter; its log:\n" << logText;
    EXPECT_EQ(result["metric"]["job"], "ks-local-service");
    // An instant query's value is a [time, "value"] pair, so the 1000 calls arrive as a string.
    EXPECT_EQ(result["value"][1], "1000");
    // The scrape itself was healthy.
    auto up = c.Get(("/api/v1/query?query=" + UrlEncode("up{job=\"ks-local-service\"}")).c_str());
    ASSERT_TRUE(up);
    // An up value of "1" means the last scrape of the service succeeded.
    EXPECT_NE(up->body.find("\"1\"]"), std::string::npos) << up->body;
}

TEST_F(ViewsLive, PageInHeadlessChromium) {
    const std::string chromium = test::FindProgram("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not installed (Debian package chromium); skipping";
    // The fragment picks the digest whose chart, sample and details the page opens with.
    const std::string url = Url("/#digest=1111222233334444");
    const auto dom = DumpDom(chromium, url, "--dump-dom");
    ASSERT_EQ(dom.Status, 0) << dom.Output;
    const std::string& html = dom.Output;
    // The table is filled: the known digest's id and text are listed.
    EXPECT_NE(html.find("<td class=\"mono\">1111222233334444</td>"), std::string::npos) << html;
    EXPECT_NE(html.find(kOrdersText), std::string::npos) << html;
    // The digest whose text holds a script tag shows it as text, and it did not run.
    EXPECT_NE(html.find("&lt;script&gt;document.title=1&lt;/script&gt;"), std::string::npos) << html;
    // The escaped form is present and the raw tag is absent, so the text was inserted as text and
    // could not run.
    EXPECT_EQ(html.find("<script>document.title"), std::string::npos) << html;
    EXPECT_NE(html.find("<title>ks-local-service: top queries</title>"), std::string::npos);
    // The digest chosen in the link has its chart (Chart.js loaded from the service),
    // its sample with text, and the agent's check-in and feature states are shown.
    if (std::filesystem::exists(std::string(kDefaultChartJsPath))) {
        EXPECT_NE(html.find("<p id=\"chart-missing\" class=\"muted\" hidden=\"\">"), std::string::npos) << html;
    }
    EXPECT_NE(html.find("SELECT * FROM orders WHERE customer_id = 42 ORDER BY placed_at DESC"), std::string::npos);
    EXPECT_NE(html.find("<dd>4242</dd>"), std::string::npos) << html;
    EXPECT_NE(html.find(">sniffer</td>"), std::string::npos);
    EXPECT_NE(html.find(">capture</td>"), std::string::npos);

    // A screenshot kept as the test's artifact.
    const std::filesystem::path shots = std::filesystem::path(KS_BUILD_DIR) / "test-artifacts";
    std::filesystem::create_directories(shots);
    const auto png = shots / "local-service-page.png";
    // Any old image is removed first, so the existence check below reflects this run only.
    std::filesystem::remove(png);
    const auto shot = DumpDom(chromium, url, "--window-size=1280,900 --screenshot='" + png.string() + "'");
    EXPECT_EQ(shot.Status, 0) << shot.Output;
    ASSERT_TRUE(std::filesystem::exists(png)) << shot.Output;
    // The size floor rejects a tiny, nearly empty image.
    EXPECT_GT(std::filesystem::file_size(png), 10'000u);
}

TEST_F(ViewsLive, PageWithoutChartJsSaysSoAndStillShowsTheTable) {
    const std::string chromium = test::FindProgram("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not installed (Debian package chromium); skipping";
    WebServerOptions o;
    // Pointing at a file that does not exist, followed by a restart, makes the service serve the
    // page without Chart.js.
    o.ChartJsPath = dir.path() + "/no-such-chart.js";
    StartWeb(o);
    const auto dom = DumpDom(chromium, Url("/#digest=1111222233334444"), "--dump-dom");
    ASSERT_EQ(dom.Status, 0) << dom.Output;
    EXPECT_NE(dom.Output.find("<td class=\"mono\">1111222233334444</td>"), std::string::npos) << dom.Output;
    // Without Chart.js, the notice loses its hidden attribute and says the chart is unavailable,
    // while the table is still filled.
    EXPECT_NE(dom.Output.find("<p id=\"chart-missing\" class=\"muted\">Chart unavailable"), std::string::npos)
        << dom.Output;
}

}  // namespace
}  // namespace ks::local_service
