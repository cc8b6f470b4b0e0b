// The agent and its service end to end: the real agent binary against the HTTPS API
// stand-in (directly, through real proxies, with faults), and the service's parts of a
// run driven in process the way the capture watchdog drives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../api/standin.h"
#include "agent_process.h"
#include "api/http_curl.h"
#include "api/net.h"
#include "app/driver.h"
#include "app/service.h"
#include "core/ticker.h"
#include "core/version.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ks::testing::AgentProcess;
using ks::testing::StandIn;

namespace {

// Distinctive, so that a search of every output finds it wherever it leaks.
const std::string kToken = "tok-e2e-5f1c9a7d3b";
const std::string kPcap = std::string(KS_TEST_DATA) + "/mysql/cli_basic.pcap";
const std::string kAgentPath = "/v2/hosts/7/agents/ks-mysql-query";
const std::string kConfigPath = kAgentPath + "/config";
const std::string kVersionText = ks::kVersion;

struct TempDir {
    fs::path path;
    TempDir() : path(ks::testing::MakeTempDir("ks-service")) {}
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The options every run here has; `capture` is the file the agent reads.
std::vector<std::string> AgentArgs(const StandIn& s, const TempDir& t, std::vector<std::string> extra,
                                   const std::string& capture = kPcap) {
    std::vector<std::string> args = {
        "--host-id=7",       "--api-token=" + kToken,       "--api-uri=" + s.base(), "--binding=127.0.0.1:3306",
        "--log-type=stderr", "--lock-dir=" + (t / "locks"), "--aggr-uri=127.0.0.1:9"};
    if (!capture.empty()) args.push_back("--dump-file=" + capture);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Trusts the stand-in's CA (as the system's TLS stack reads it).
std::vector<std::string> TrustStandIn(const StandIn& s) { return {"SSL_CERT_FILE=" + s.caFile()}; }

// "METHOD /path?query" of a recorded request.
std::string Kind(const json& r) {
    std::string k = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    const std::string q = r["query"];
    return q.empty() ? k : k + "?" + q;
}

std::vector<std::string> Kinds(const std::vector<json>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(Kind(r));
    return out;
}

// The kinds without the check-in loop's own check-ins (all but the first): a run that
// lasts into a second tick on a loaded machine sends one more.
std::vector<std::string> KindsBesideTheLoop(const std::vector<json>& reqs) {
    std::vector<std::string> out;
    bool checkedIn = false;
    for (const auto& k : Kinds(reqs)) {
        if (k.ends_with("/checkin")) {
            if (checkedIn) continue;
            checkedIn = true;
        }
        out.push_back(k);
    }
    return out;
}

json Body(const json& r) { return json::parse(r["body"].get<std::string>()); }

// Waits (reading the agent's output meanwhile) until a recorded request satisfies `pred`.
std::optional<json> WaitForRequest(const StandIn& s, AgentProcess& a, const std::function<bool(const json&)>& pred,
                                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& r : s.Requests())
            if (pred(r)) return r;
        if (a.exited()) return std::nullopt;
        a.poll(100ms);
    }
    return std::nullopt;
}

// The status of a task in a check-in body ("<absent>" when it is not listed).
std::string TaskStatus(const json& checkin, const std::string& name) {
    for (const auto& t : checkin["tasks"])
        if (t["name"] == name) return t["status"];
    return "<absent>";
}

bool IsCheckinListing(const json& r, const std::string& task) {
    return Kind(r) == "POST " + kAgentPath + "/checkin" && TaskStatus(Body(r), task) != "<absent>";
}

// 32 lower-case hexadecimal characters.
bool IsHexId(const std::string& s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A capture file that is a FIFO: the agent reads the whole capture and then waits for
// more until the test releases it, so that a file run lasts as long as a test needs.
class FifoCapture {
public:
    FifoCapture(std::string path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
        if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        thread_ = std::thread([this] { feed(); });
    }
    ~FifoCapture() {
        Release();
        thread_.join();
    }
    const std::string& path() const { return path_; }
    // Ends the capture: the agent sees the end of the file.
    void Release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void feed() {
        // A reader that left makes the write fail rather than end the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = -1;
        // Opening for writing without a reader fails at once: retry until the agent
        // opens the capture or the test gives up on it.
        while (fd < 0) {
            fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) break;
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, 20ms, [this] { return released_; })) return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        size_t off = 0;
        while (off < bytes_.size()) {
            const ssize_t n = ::write(fd, bytes_.data() + off, bytes_.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return released_; });
        }
        ::close(fd);
    }

    const std::string path_;
    const std::string bytes_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

const json kNoBody = {{"status", 200}, {"body", ""}};

}  // namespace

// A normal run: what goes out, in which order, with which headers and values, how the
// service's configuration is merged, and that the token is nowhere but its header.
TEST(ServiceEndToEnd, NormalRunTalksToTheServiceInOrder) {
    StandIn s;
    TempDir t;
    s.SetRules(
        {{"rules",
          {{{"method", "GET"}, {"path", kConfigPath}, {"body", R"({"max-conn":"777","binding":"10.0.0.1:1"})"}}}},
         {"default", kNoBody}});
    FifoCapture capture(t / "capture.fifo", ReadFile(kPcap));
    AgentProcess a(AgentArgs(s, t, {}, capture.path()), {}, TrustStandIn(s));
    // The check-in loop's first check-in lists the tasks of the run, the file's
    // sniffer among them.
    auto listed = WaitForRequest(
        s, a, [](const json& r) { return IsCheckinListing(r, "sniffer.Run"); }, 20s);
    capture.Release();
    const auto code = a.wait(20s);
    ASSERT_TRUE(code.has_value()) << a.err();
    EXPECT_EQ(*code, 0) << a.err();
    ASSERT_TRUE(listed.has_value()) << a.err();
    EXPECT_EQ(TaskStatus(Body(*listed), "sniffer.Run"), "Started");

    // The command line's binding wins over the service's; max-conn, set nowhere else,
    // takes the service's value.
    EXPECT_NE(a.err().find("on host 7 starting, binding to 127.0.0.1:3306 (IPv6 auto->disabled) maxConn=777 "),
              std::string::npos)
        << a.err();

    const auto reqs = s.Requests();
    ASSERT_GE(reqs.size(), 5u) << json(Kinds(reqs)).dump();
    const auto kinds = Kinds(reqs);
    const std::vector<std::string> first(kinds.begin(), kinds.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::string>{"GET " + kConfigPath, "PUT " + kConfigPath + "/current?version=1",
                                               "POST " + kAgentPath + "/checkin", "POST /v2/events"}));
    // The rest are the loop's check-ins (features are first published after 37 s) and
    // the capture's new digests.
    std::map<std::string, std::string> posted;  // id -> digest
    std::map<std::string, int> timesPosted;
    for (size_t i = 4; i < reqs.size(); ++i) {
        if (Kind(reqs[i]) == "PUT /v2/queries") {
            for (const auto& q : Body(reqs[i])) {
                posted[q["id"]] = q["digest"];
                ++timesPosted[q["id"]];
                EXPECT_EQ(q["created"], 0);
                EXPECT_EQ(q["type"], "");
            }
            continue;
        }
        EXPECT_EQ(Kind(reqs[i]), "POST " + kAgentPath + "/checkin");
    }
    // Every digest of the capture once, as an independent replay of it reads them.
    std::map<std::string, std::string> replayed;
    {
        const std::string out = t / "replay.jsonl";
        ASSERT_EQ(std::system((std::string(KS_BUILD_DIR) + "/ks-query-events --binding=127.0.0.1:3306 " + kPcap +
                               " > " + out + " 2>/dev/null")
                                  .c_str()),
                  0);
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            const json e = json::parse(line);
            if (e["digest"] == "" || e["blacklisted"] == true) continue;
            replayed[std::to_string(std::stoull(e["query"].get<std::string>(), nullptr, 16))] = e["digest"];
        }
    }
    EXPECT_FALSE(replayed.empty());
    EXPECT_EQ(posted, replayed);
    for (const auto& [id, n] : timesPosted) EXPECT_EQ(n, 1) << id;

    for (const auto& r : reqs) {
        SCOPED_TRACE(Kind(r));
        EXPECT_EQ(StandIn::Header(r, "Authorization"), "Bearer " + kToken);
        EXPECT_EQ(StandIn::Header(r, "User-Agent"), "kestrune-api-client/v0.2.4");
        EXPECT_EQ(StandIn::Header(r, "Accept"), "application/json");
        EXPECT_EQ(StandIn::Header(r, "Content-Type"), "application/json");
        // Every body is JSON, compressed on the wire.
        EXPECT_EQ(StandIn::Header(r, "Content-Encoding"), "gzip");
        EXPECT_NO_THROW(Body(r));
        EXPECT_EQ(r["body"].get<std::string>().find(kToken), std::string::npos);
        EXPECT_EQ(r["query"].get<std::string>().find(kToken), std::string::npos);
    }
    EXPECT_EQ(reqs[0]["body"], "{}\n");

    // The report: each option with its source; the token as "secret" and sensitive.
    const json report = Body(reqs[1]);
    ASSERT_TRUE(report.contains("Elems")) << report.dump();
    const json& elems = report["Elems"];
    EXPECT_EQ(elems["max-conn"], json({{"value", "777"}, {"source", "api"}}));
    EXPECT_EQ(elems["binding"], json({{"value", "127.0.0.1:3306"}, {"source", "cmdline"}}));
    EXPECT_EQ(elems["api-token"], json({{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}));
    EXPECT_EQ(elems["host-id"], json({{"value", "7"}, {"source", "cmdline"}}));
    // An option nobody set: its default, without a source.
    EXPECT_EQ(elems["capture-mode"], json({{"value", "sync"}}));

    // The first check-in comes before any task has started.
    const json checkin = Body(reqs[2]);
    EXPECT_EQ(checkin["pid"], a.pid());
    EXPECT_EQ(checkin["version"], kVersionText);
    EXPECT_EQ(checkin["sha"], "");
    EXPECT_EQ(checkin["tasks"], json::array());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(checkin["started"].get<int64_t>(), now);
    EXPECT_GT(checkin["started"].get<int64_t>(), now - 60);

    const json startup = Body(reqs[3]);
    EXPECT_EQ(startup["type"], "Agent Startup");
    EXPECT_EQ(startup["level"], "info");
    EXPECT_EQ(startup["message"], "ks-mysql-query starting version " + kVersionText);
    EXPECT_EQ(startup["group"], "system");
    EXPECT_EQ(startup["host"], 7);
    EXPECT_TRUE(IsHexId(startup["uuid"])) << startup.dump();
    EXPECT_EQ(startup["start"], checkin["started"]);

    EXPECT_NE(a.err().find("checkin OK"), std::string::npos) << a.err();
    EXPECT_NE(a.err().find("sent agent startup event to API"), std::string::npos) << a.err();
    EXPECT_EQ(a.err().find(kToken), std::string::npos) << a.err();
    EXPECT_EQ(a.out().find(kToken), std::string::npos) << a.out();
}

// dry-run answers the writes locally; without fetch-config neither the fetch nor the
// report goes out.
TEST(ServiceEndToEnd, DryRunAndFetchConfigDecideWhatGoesOut) {
    StandIn s;
    s.SetRules({{"default", kNoBody}});
    const std::string checkin = "POST " + kAgentPath + "/checkin";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"--dry-run"}, {"GET " + kConfigPath}},
        // The capture's new digests go out at the end of the replay.
        {{"--fetch-config=false"}, {checkin, "POST /v2/events", "PUT /v2/queries"}},
        {{"--dry-run", "--fetch-config=false"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        TempDir t;
        s.ClearRequests();
        AgentProcess a(AgentArgs(s, t, c.args), {}, TrustStandIn(s));
        const auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value()) << a.err();
        EXPECT_EQ(*code, 0) << a.err();
        EXPECT_EQ(KindsBesideTheLoop(s.Requests()), c.want) << a.err();
    }
}

// A configuration fetch that fails in any way ends start-up with exit 7, the client's
// text after the fixed prefix, and nothing else sent.
TEST(ServiceEndToEnd, ConfigFetchFailuresExit7) {
    StandIn s;
    const std::string url = s.base() + kConfigPath;
    struct Case {
        const char* name;
        json rule;
        std::string error;  // after the prefix; "N" stands for the bytes on the wire
    };
    const std::vector<Case> cases = {
        {"500", {{"status", 500}, {"body", "oops"}}, "HTTP Status Code: 500 Internal Server Error [sending N bytes]"},
        {"401", {{"status", 401}, {"body", "{}"}}, "HTTP Status Code: 401 Unauthorized [sending N bytes]"},
        {"redirect",
         {{"status", 302}, {"headers", {{"Location", "/v2/elsewhere"}}}},
         "Get \"" + url + "\": api-client does not follow HTTP redirects"},
        {"truncated JSON", {{"body", R"({"max-conn":"77)"}}, "unexpected EOF"},
        {"short body", {{"body", R"({"max-conn":"777"})"}, {"short_by", 10}}, "Get \"" + url + "\": "},
        {"number value",
         {{"body", R"({"max-conn":777})"}},
         "json: cannot decode number into the string value of \"max-conn\""},
        {"array", {{"body", R"(["max-conn"])"}}, "json: cannot decode array into a map of strings"},
        {"nested", {{"body", R"({"a":{"b":{"c":"d"}}})"}}, "json: cannot decode object into the string value of \"a\""},
        {"not JSON", {{"body", "<html>gateway</html>"}}, "json: invalid answer: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        s.ClearRequests();
        json rule = c.rule;
        rule["method"] = "GET";
        rule["path"] = kConfigPath;
        s.SetRules({{"rules", json::array({rule})}, {"default", kNoBody}});
        AgentProcess a(AgentArgs(s, t, {}), {}, TrustStandIn(s));
        const auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value()) << a.err();
        EXPECT_EQ(*code, 7) << a.err();
        const auto reqs = s.Requests();
        ASSERT_EQ(Kinds(reqs), std::vector<std::string>{"GET " + kConfigPath}) << a.err();
        std::string want = c.error;
        if (auto n = want.find("[sending N"); n != std::string::npos) {
            want.replace(n + 9, 1, std::to_string(reqs[0]["raw_length"].get<int>()));
        }
        EXPECT_NE(
            a.err().find("[FATAL] pid[" + std::to_string(a.pid()) + "] failed to get config from the API: " + want),
            std::string::npos)
            << a.err();
        EXPECT_EQ(a.err().find("[FATAL]"), a.err().rfind("[FATAL]")) << a.err();
        EXPECT_EQ(a.err().find(kToken), std::string::npos) << a.err();
    }
}

// The service's certificate is verified unless skip-certs says otherwise.
TEST(ServiceEndToEnd, CertificatesAreVerifiedUnlessSkipped) {
    struct Case {
        const char* name;
        bool otherCa;
        std::string serverName;
        bool trust;  // SSL_CERT_FILE names the stand-in's test CA
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"system roots only",
         false,
         "",
         false,
         {},
         7,
         "SSL certificate problem: unable to get local issuer certificate"},
        {"unknown CA", true, "", true, {}, 7, "SSL certificate problem: unable to get local issuer certificate"},
        {"other host name",
         false,
         "api.example",
         true,
         {},
         7,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"skip-certs",
         true,
         "",
         false,
         {"--skip-certs"},
         0,
         "[WARN] pid[PID] skip-certs is set: the API server's TLS certificate and host name are not verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn s(c.otherCa, c.serverName);
        s.SetRules({{"default", kNoBody}});
        TempDir t;
        auto args = c.args;
        args.push_back("--dry-run");
        AgentProcess a(AgentArgs(s, t, args), {}, c.trust ? TrustStandIn(s) : std::vector<std::string>{});
        const auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value()) << a.err();
        EXPECT_EQ(*code, c.code) << a.err();
        std::string text = c.text;
        if (auto p = text.find("PID"); p != std::string::npos) text.replace(p, 3, std::to_string(a.pid()));
        if (c.code == 7) {
            const std::string prefix = "failed to get config from the API: Get \"" + s.base() + kConfigPath + "\": ";
            const auto at = a.err().find(prefix);
            ASSERT_NE(at, std::string::npos) << a.err();
            EXPECT_EQ(a.err().find(text, at + prefix.size()), at + prefix.size()) << a.err();
            // Refused in the handshake: no request reached the stand-in.
            EXPECT_TRUE(s.Requests().empty());
        } else {
            EXPECT_NE(a.err().find(text), std::string::npos) << a.err();
            EXPECT_EQ(Kinds(s.Requests()), std::vector<std::string>{"GET " + kConfigPath});
        }
    }
}

// Through each kind of proxy every request of the run reaches the service from the
// proxy's outgoing address.
TEST(ServiceEndToEnd, ThroughRealProxies) {
    for (const char* p : {"tinyproxy", "microsocks"})
        ASSERT_TRUE(ks::testing::HaveProgram(p)) << p << " is not installed (scripts/install-deps)";
    StandIn s;
    s.SetRules({{"default", kNoBody}});
    ks::testing::Tinyproxy http;
    ks::testing::Microsocks socks;
    ks::testing::Microsocks authed("ks-user", "ks-pass");
    const std::string socksAddr = "127.0.0.1:" + std::to_string(socks.port());
    struct Case {
        const char* name;
        std::string proxyUri;
        std::vector<std::string> env;
        std::string clientIp;
    };
    const std::vector<Case> cases = {
        {"direct", "", {}, "127.0.0.1"},
        {"http CONNECT", "http://127.0.0.1:" + std::to_string(http.port()), {}, "127.0.0.3"},
        {"socks5", "socks5://" + socksAddr, {}, "127.0.0.2"},
        {"socks5 with password",
         "socks5://ks-user:ks-pass@127.0.0.1:" + std::to_string(authed.port()),
         {},
         "127.0.0.2"},
        {"auto from SOCKS_SERVER", "auto", {"SOCKS_SERVER=" + socksAddr}, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        s.ClearRequests();
        auto env = TrustStandIn(s);
        env.insert(env.end(), c.env.begin(), c.env.end());
        AgentProcess a(AgentArgs(s, t, {"--proxy-uri=" + c.proxyUri}), {}, env);
        const auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value()) << a.err();
        EXPECT_EQ(*code, 0) << a.err();
        const auto reqs = s.Requests();
        // Start-up's requests and the replay's new digests.
        EXPECT_EQ(KindsBesideTheLoop(reqs),
                  (std::vector<std::string>{"GET " + kConfigPath, "PUT " + kConfigPath + "/current?version=1",
                                            "POST " + kAgentPath + "/checkin", "POST /v2/events", "PUT /v2/queries"}))
            << a.err();
        for (const auto& r : reqs) EXPECT_EQ(r["client_ip"], c.clientIp) << Kind(r);
        EXPECT_EQ(a.err().find("ks-pass"), std::string::npos) << a.err();
    }
    EXPECT_NE(http.Log().find("CONNECT 127.0.0.1:" + std::to_string(s.port())), std::string::npos) << http.Log();
}

// An interrupt sends the shutdown event and waits for it within the handler's deadline;
// a service that does not answer in time does not keep the agent alive.
TEST(ServiceEndToEnd, InterruptSendsTheShutdownEvent) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    StandIn s;
    struct Case {
        const char* name;
        bool slowEvents;
        std::string tag;
    };
    for (const Case& c :
         {Case{"answered", false, "[event:sent]"}, Case{"no answer in time", true, "[event:timeout]"}}) {
        SCOPED_TRACE(c.name);
        TempDir t;
        s.ClearRequests();
        s.SetRules({{"default", kNoBody}});
        AgentProcess a(AgentArgs(s, t, {"--capture-device=lo"}, ""), {}, TrustStandIn(s));
        // The loop's check-in lists the live capture's state.
        auto listed = WaitForRequest(
            s, a, [](const json& r) { return IsCheckinListing(r, "Pcap"); }, 20s);
        ASSERT_TRUE(listed.has_value()) << a.err();
        EXPECT_EQ(TaskStatus(Body(*listed), "sniffer.Run"), "Started");
        if (c.slowEvents) {
            s.SetRules({{"rules", {{{"method", "POST"}, {"path", "/v2/events"}, {"delay", 9}}}}, {"default", kNoBody}});
        }
        a.signal(SIGINT);
        const auto code = a.wait(12s);
        ASSERT_TRUE(code.has_value()) << a.err();
        EXPECT_EQ(*code, 0) << a.err();
        EXPECT_NE(a.err().find("ks-mysql-query version " + kVersionText + " exiting on interrupt " + c.tag),
                  std::string::npos)
            << a.err();
        EXPECT_NE(a.err().find("sending shutdown event"), std::string::npos) << a.err();
        std::optional<json> shutdown;
        for (const auto& r : s.Requests())
            if (Kind(r) == "POST /v2/events" && Body(r)["type"] == "Agent Shutdown") shutdown = Body(r);
        ASSERT_TRUE(shutdown.has_value()) << json(Kinds(s.Requests())).dump();
        EXPECT_EQ((*shutdown)["message"], "ks-mysql-query " + kVersionText + " stopped: signal received (interrupt)");
        EXPECT_EQ((*shutdown)["level"], "info");
        EXPECT_EQ((*shutdown)["host"], 7);
        EXPECT_EQ((*shutdown)["group"], "system");
        EXPECT_TRUE(IsHexId((*shutdown)["uuid"])) << shutdown->dump();
        EXPECT_EQ(a.err().find(kToken), std::string::npos) << a.err();
    }
}

// The restart callback as the capture watchdog calls it, on the parts the service adds
// to a run with a real client: the event goes out, the "Pcap" state records its id (or
// nothing when it could not be sent), Query Metrics follows, and a check-in goes at once.
TEST(ServiceParts, RestartCallbackReportsThroughTheService) {
    StandIn s;
    auto opts = ks::api::TransportOptionsFor({"", false, false});
    ASSERT_TRUE(opts) << opts.error().text();
    opts->osRootsFile = s.caFile();
    for (const bool eventsFail : {false, true}) {
        SCOPED_TRACE(eventsFail ? "event refused" : "event accepted");
        s.ClearRequests();
        s.SetRules({{"rules",
                     {{{"method", "POST"}, {"path", "/v2/events"}, {"status", eventsFail ? 500 : 200}, {"body", ""}}}},
                    {"default", kNoBody}});
        auto client = std::make_shared<ks::api::Client>(kToken, s.base(), ks::api::NewCurlTransport(*opts));
        ks::app::AgentOptions options;
        options.hostId = 7;
        ks::app::AgentParts parts;
        auto link = ks::app::AddServiceParts(parts, options, "", client);
        ASSERT_TRUE(parts.initFeatures && parts.startCaptureState && parts.restart.postEvent &&
                    parts.restart.pcapError && parts.restart.checkinNow);

        // The features as a run registers them.
        ks::app::DriverSettings settings;
        ks::QueryEventChannel events(1);
        ks::app::AgentQueues queues(events);
        auto ticker = ks::NewTicker(1s, 1s, ks::SystemClock::Instance());
        ks::app::TaskGroup tasks;
        ks::Channel<ks::Unit> stop(0);
        ks::app::AgentContext ctx{options, settings, queues, *ticker, link->checkin.get(), tasks, {}, {}, stop, {}, {}};
        parts.initFeatures(ctx);
        auto metrics = link->features->Get("Query Metrics");
        ASSERT_NE(metrics, nullptr);
        EXPECT_EQ(metrics->Status().state, ks::api::ServiceState::Initializing);

        // A live capture starts and works: Query Metrics follows its state.
        ks::app::CaptureStateHooks pcap = parts.startCaptureState();
        pcap.ok();
        EXPECT_EQ(metrics->Status().state, ks::api::ServiceState::Ok);

        ks::app::NoTrafficRestartCallback(options, parts.restart)();

        const auto reqs = s.Requests();
        ASSERT_EQ(Kinds(reqs), (std::vector<std::string>{"POST /v2/events", "POST " + kAgentPath + "/checkin"}));
        const json event = Body(reqs[0]);
        EXPECT_EQ(event["type"], "No TCP Captured");
        EXPECT_EQ(event["level"], "info");
        EXPECT_EQ(event["message"], "ks-mysql-query has not sniffed traffic for the past 61 minutes; restarting");
        EXPECT_EQ(event["group"], "system");
        EXPECT_TRUE(event["host"].is_number_unsigned()) << event.dump();
        EXPECT_EQ(event["host"], 7);
        EXPECT_TRUE(IsHexId(event["uuid"])) << event.dump();
        const std::string id = eventsFail ? "" : event["uuid"].get<std::string>();

        // The table and the check-in sent at once both hold the error with the id.
        std::string status = "<absent>", eventText;
        for (const auto& task : link->checkin->Tasks()) {
            if (task.Name == "Pcap") {
                status = task.Status;
                eventText = task.Event;
            }
        }
        EXPECT_EQ(status, "Error");
        EXPECT_EQ(eventText, id);
        bool inCheckin = false;
        const json sent = Body(reqs[1]);
        for (const auto& task : sent["tasks"]) {
            if (task["name"] != "Pcap") continue;
            inCheckin = true;
            EXPECT_EQ(task["status"], "Error");
            EXPECT_EQ(task["event"], id);
        }
        EXPECT_TRUE(inCheckin) << sent.dump();
        const auto st = metrics->Status();
        EXPECT_EQ(st.state, ks::api::ServiceState::TemporaryFailure);
        EXPECT_EQ(ks::api::ToString(st.state), "TemporaryFailure");
        ticker->Stop();
    }
}
