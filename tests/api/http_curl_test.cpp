// The libcurl transport against the HTTPS stand-in: what goes on the wire, statuses,
// redirects, time-outs, TLS verification, AWS signing, and real proxies on loopback.
#include "api/http_curl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "standin.h"

namespace ks::api {
namespace {

using ks::testing::LogRecorder;
using ks::testing::StandIn;
using ::testing::HasSubstr;

// Shared fixture: one StandIn serves every test in the suite, and each test starts with no rules
// and an empty request record, so request counts and rule outcomes from one test can't leak into
// the next.
class TransportTest : public ::testing::Test {
protected:
    // Made once per suite, not per test, so every test in the fixture talks to the same address
    // and port.
    static void SetUpTestSuite() { standin_ = new StandIn(); }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }
    void SetUp() override {
        // An empty object removes every rule; with no rule, the server answers with its plain
        // default, "{}" in the test below.
        standin_->SetRules(nlohmann::json::object());
        standin_->ClearRequests();
    }
    // Trusts the stand-in's CA the way the system's roots would.
    static TransportOptions Trusting() {
        TransportOptions o;
        o.osRootsFile = standin_->caFile();
        return o;
    }
    // Every request goes to the StandIn's base URL, so the path may carry a query, and it has a
    // 10-second limit so that a hung server fails the test instead of stalling it.
    static HttpRequest Req(const std::string& method, const std::string& path, std::string body = "") {
        HttpRequest r;
        r.method = method;
        r.url = standin_->base() + path;
        r.body = std::move(body);
        r.timeout = std::chrono::seconds(10);
        return r;
    }
    static StandIn* standin_;
};
// Null outside the suite's lifetime.
StandIn* TransportTest::standin_ = nullptr;

TEST_F(TransportTest, StatusTextAndBodyComeBackForEveryStatus) {
    struct Case {
        int status;
        std::string body;
        std::string wantStatus;
    };
    // The status text is the code plus its reason phrase; 204 and 401 come with empty bodies, so
    // their contentLength is 0.
    const std::vector<Case> cases = {
        {200, R"({"a":"b"})", "200 OK"},   {204, "", "204 No Content"},
        {404, "missing", "404 Not Found"}, {500, "boom", "500 Internal Server Error"},
        {401, "", "401 Unauthorized"},
    };
    // One transport serves every case, so it must stay usable after error statuses.
    auto t = NewCurlTransport(Trusting());
    for (const auto& c : cases) {
        standin_->SetRules({{"default", {{"status", c.status}, {"body", c.body}}}});
        auto r = t->Send(Req("GET", "/v2/x"));
        // An error status is still an answer, so the result is a success; only transport failures
        // come back as errors.
        ASSERT_TRUE(r) << c.status << ": " << r.error().text();
        EXPECT_EQ(r->statusCode, c.status);
        EXPECT_EQ(r->status, c.wantStatus);
        EXPECT_EQ(r->body, c.body);
        // contentLength is the body's size in bytes: R"({"a":"b"})" gives 9.
        EXPECT_EQ(r->contentLength, int64_t(c.body.size()));
    }
}

TEST_F(TransportTest, SendsMethodPathHeadersAndBodyExactlyAsGiven) {
    auto t = NewCurlTransport(Trusting());
    // The literal holds a \x00 byte, so its length of 9 is given; a constructor taking only the
    // pointer would stop at that byte.
    const std::string binary("\x1f\x8b\x00\xff body", 9);
    struct Case {
        std::string method;
        std::string body;
    };
    // GET is tried both with and without a body, and HEAD without, as the body must go out exactly
    // as given whatever the method.
    for (const Case& c : std::vector<Case>{{"POST", binary}, {"PUT", "{}"}, {"GET", "{}"}, {"GET", ""}, {"HEAD", ""}}) {
        standin_->ClearRequests();
        // The query, escape included, must arrive as written, with nothing decoded or encoded
        // again.
        HttpRequest r = Req(c.method, "/v2/hosts/7/agents/a/config/current?version=1&b=%20x", c.body);
        r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"X-Test", "1"}};
        auto resp = t->Send(r);
        ASSERT_TRUE(resp) << c.method << ": " << resp.error().text();
        auto reqs = standin_->Requests();
        ASSERT_EQ(reqs.size(), 1u) << c.method;
        EXPECT_EQ(reqs[0]["method"], c.method);
        EXPECT_EQ(reqs[0]["path"], "/v2/hosts/7/agents/a/config/current");
        EXPECT_EQ(reqs[0]["query"], "version=1&b=%20x");
        std::string hex;
        // Each byte becomes two lowercase hex digits, as the server records the body as body_hex:
        // "{}" gives "7b7d".
        for (unsigned char ch : c.body) hex += fmt::format("{:02x}", ch);
        EXPECT_EQ(reqs[0]["body_hex"], hex) << c.method;
        EXPECT_EQ(StandIn::Header(reqs[0], "Accept"), "application/json");
        EXPECT_EQ(StandIn::Header(reqs[0], "Content-Type"), "application/json");
        EXPECT_EQ(StandIn::Header(reqs[0], "X-Test"), "1");
        // Nothing of libcurl's own choosing.
        EXPECT_EQ(StandIn::Header(reqs[0], "Expect"), "<absent>");
    }
    // Without a Content-Type none is made up.
    standin_->ClearRequests();
    // A POST with a body but no headers at all.
    ASSERT_TRUE(t->Send(Req("POST", "/v2/y", "abc")));
    EXPECT_EQ(StandIn::Header(standin_->Requests().at(0), "Content-Type"), "<absent>");
}

TEST_F(TransportTest, RedirectsAreRefusedNotFollowed) {
    auto t = NewCurlTransport(Trusting());
    // Every redirect status with a Location must fail, with one fixed message.
    for (int status : {301, 302, 303, 307, 308}) {
        standin_->ClearRequests();
        standin_->SetRules(
            {{"rules", {{{"path", "/v2/r"}, {"status", status}, {"headers", {{"Location", "/v2/elsewhere"}}}}}}});
        auto r = t->Send(Req("POST", "/v2/r", "{}"));
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.error().text(),
                  "Post \"" + standin_->base() + "/v2/r\": api-client does not follow HTTP redirects");
        // Following the redirect would have added a second request, for /v2/elsewhere.
        EXPECT_EQ(standin_->Requests().size(), 1u) << "followed a " << status;
    }
    // A 3xx without a Location is an ordinary answer.
    standin_->SetRules({{"default", {{"status", 301}}}});
    auto r = t->Send(Req("GET", "/v2/r"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "301 Moved Permanently");
}

TEST_F(TransportTest, ATimeOutCancelsTheRequestAndLogsIt) {
    LogRecorder logs;
    auto t = NewCurlTransport(Trusting());
    standin_->SetRules({{"default", {{"status", 200}, {"body", "{}"}, {"delay", 3}}}});
    // Only the per-request timeout is cut to 400ms; the server's delay is what makes it fire.
    HttpRequest req = Req("GET", "/v2/slow");
    req.timeout = std::chrono::milliseconds(400);
    auto start = std::chrono::steady_clock::now();
    auto r = t->Send(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("request timed out after 400ms"));
    // The 2500ms bound shows the request was cut short, not left to wait for the slow answer.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    const std::string quoted = "\"" + req.url + "\"";
    // Both WARN lines are expected, the one saying the cancel began and the one saying it
    // finished.
    EXPECT_TRUE(logs.Has("WARN", "] Cancelling request with uri " + quoted + "\n")) << logs.All();
    EXPECT_TRUE(logs.Has("WARN", "] Request with uri " + quoted + " successfully cancelled after ")) << logs.All();
}

TEST_F(TransportTest, ASilentServerAfterTheRequestHitsTheHeaderTimeOut) {
    TransportOptions o = Trusting();
    // The request itself keeps its 10-second limit, so the header time-out is the one that fires.
    o.responseHeaderTimeout = std::chrono::milliseconds(300);
    auto t = NewCurlTransport(o);
    standin_->SetRules({{"default", {{"status", 200}, {"delay", 3}}}});
    auto r = t->Send(Req("POST", "/v2/quiet", "{}"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("timeout awaiting response headers"));
}

TEST_F(TransportTest, AServerThatNeverShakesHandsHitsTheTlsTimeOut) {
    // A listener that accepts and then says nothing.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // a{} leaves the port at 0, so bind gets a free port from the kernel, read back through
    // getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A listening socket lets connections complete even though this test never calls accept, so
    // the TCP connect works and only the TLS handshake waits.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    TransportOptions o = Trusting();
    o.tlsHandshakeTimeout = std::chrono::milliseconds(300);
    auto t = NewCurlTransport(o);
    HttpRequest req;
    req.method = "GET";
    // ntohs turns the port from network byte order back into a number.
    req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v2/x";
    req.timeout = std::chrono::seconds(10);
    auto r = t->Send(req);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("TLS handshake timeout"));
}

TEST_F(TransportTest, AClosedPortFailsWithTheDialErrorAndTheDialLine) {
    LogRecorder logs;
    auto t = NewCurlTransport(Trusting());
    // FreePort supplies a port that the test expects to have no listener.
    const std::string target = "127.0.0.1:" + std::to_string(ks::testing::FreePort());
    HttpRequest req;
    req.method = "POST";
    req.url = "https://" + target + "/v2/events";
    req.body = "{}";
    auto r = t->Send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Post \"https://" + target + "/v2/events\": dial tcp " + target + ": connect: connection refused");
    // The DEBUG line must match in full, trailing newline included.
    EXPECT_TRUE(logs.Has("DEBUG", "] Dial(true, tcp, " + target + ", 30s, 0s) failed: dial tcp " + target +
                                      ": connect: connection refused\n"))
        << logs.All();
}

TEST_F(TransportTest, BrokenAndOversizedAnswersAreErrors) {
    TransportOptions o = Trusting();
    // Any answer body over 1000 bytes must be refused.
    o.maxAnswerBytes = 1000;
    auto t = NewCurlTransport(o);
    // /v2/short has short_by 10, which the error reports as "10 bytes remaining"; /v2/huge sends
    // 5000 bytes, five times the limit.
    standin_->SetRules({{"rules",
                         {{{"path", "/v2/short"}, {"body", "{\"a\":"}, {"short_by", 10}},
                          {{"path", "/v2/huge"}, {"body", std::string(5000, 'x')}}}}});
    auto shortAnswer = t->Send(Req("GET", "/v2/short"));
    ASSERT_FALSE(shortAnswer);
    EXPECT_THAT(shortAnswer.error().text(), HasSubstr("10 bytes remaining"));
    auto huge = t->Send(Req("GET", "/v2/huge"));
    ASSERT_FALSE(huge);
    EXPECT_THAT(huge.error().text(), HasSubstr("answer body larger than 1000 bytes"));
    // The transport is still usable afterwards.
    auto fine = t->Send(Req("GET", "/v2/other"));
    ASSERT_TRUE(fine) << fine.error().text();
    EXPECT_EQ(fine->body, "{}");
}

TEST_F(TransportTest, ConcurrentSendsShareConnections) {
    auto t = NewCurlTransport(Trusting());
    // Four threads of ten sends each, all on one transport: 40 requests.
    constexpr int kThreads = 4, kEach = 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is copied, as the loop changes it; t and ok are taken by reference, which works
        // because every thread is joined before they go away.
        threads.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                auto r = t->Send(Req("POST", "/v2/t" + std::to_string(i), std::to_string(j)));
                if (r && r->statusCode == 200) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    auto reqs = standin_->Requests();
    ASSERT_EQ(reqs.size(), size_t(kThreads * kEach));
    std::set<int> ports;
    // Each TCP connection has its own client port, so the number of distinct ports counts
    // connections.
    for (const auto& r : reqs) ports.insert(r["client_port"].get<int>());
    // Kept-alive connections are reused: far fewer connections than requests.
    EXPECT_LE(ports.size(), size_t(kThreads * 2)) << ports.size() << " connections for " << reqs.size();
}

TEST(TransportTls, UnknownCaFailsUnlessVerificationIsSkipped) {
    // A second server, made for this test only, with its own CA.
    StandIn other(/*otherCa=*/true);
    TransportOptions trusting;
    trusting.osRootsFile = other.caFile();  // the CA that did not sign the server's certificate
    HttpRequest req;
    req.method = "GET";
    req.url = other.base() + "/v2/x";
    req.timeout = std::chrono::seconds(10);
    auto r = NewCurlTransport(trusting)->Send(req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("SSL certificate problem"));
    // No request was recorded: the handshake failed before any request got through.
    EXPECT_TRUE(other.Requests().empty());

    // A copy that differs only in skipVerify.
    TransportOptions skipping = trusting;
    skipping.skipVerify = true;
    auto ok = NewCurlTransport(skipping)->Send(req);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->statusCode, 200);
}

TEST(TransportTls, HostNameIsVerified) {
    // A server under its own name, whose certificate is signed by a CA that the transport trusts.
    StandIn s(/*otherCa=*/false, "api.ks-test.invalid");
    TransportOptions o;
    o.osRootsFile = s.caFile();
    HttpRequest req;
    req.method = "GET";
    req.timeout = std::chrono::seconds(10);
    req.url = s.base() + "/v2/x";  // a trusted certificate, but for another name
    auto bad = NewCurlTransport(o)->Send(req);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().text(), HasSubstr("SSL: no alternative certificate subject name matches"));
    // Skipping verification also skips the check of the name.
    o.skipVerify = true;
    auto ok = NewCurlTransport(o)->Send(req);
    ASSERT_TRUE(ok) << ok.error().text();
}

TEST(TransportTls, BuiltInRootsReplaceTheSystemsOnes) {
    // The built-in bundle must hold more than 100 roots, in PEM form.
    EXPECT_GT(BuiltinRootCount(), 100u);
    EXPECT_THAT(BuiltinRootsPem(), HasSubstr("-----BEGIN CERTIFICATE-----"));
    StandIn s;
    HttpRequest req;
    req.method = "GET";
    req.url = s.base() + "/v2/x";
    req.timeout = std::chrono::seconds(10);
    // The system's roots, pointed at the test CA, trust the stand-in...
    setenv("SSL_CERT_FILE", s.caFile().c_str(), 1);
    // The first field of the options is the proxy URI, the second picks the built-in roots and the
    // third skips verification.
    auto system = NetSetup({"", false, false});
    auto builtin = NetSetup({"", true, false});
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(system && builtin);
    auto ok = (*system)->Send(req);
    ASSERT_TRUE(ok) << ok.error().text();
    // ...the built-in bundle does not know the test CA.
    auto refused = (*builtin)->Send(req);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("SSL certificate problem"));
}

TEST(TransportTls, SkippingVerificationIsLogged) {
    LogRecorder logs;
    // Skipping verification must log a WARN line at setup.
    auto t = NetSetup({"", false, true});
    ASSERT_TRUE(t);
    EXPECT_TRUE(logs.Has("WARN", "] skip-certs is set")) << logs.All();
    LogRecorder quiet;
    ASSERT_TRUE(NetSetup({"", false, false}));
    // Without skipping, no log line may mention skip-certs.
    EXPECT_THAT(quiet.All(), ::testing::Not(HasSubstr("skip-certs")));
}

TEST_F(TransportTest, AwsSignedRequestsPassAnIndependentCheck) {
    const nlohmann::json credentials = {{"access_key", "AKIDKSTEST"},
                                        {"secret", "ks-secret-key"},
                                        {"region", "us-east-1"},
                                        {"service", "ssm"},
                                        {"token", "ks-session-token"}};
    // The rule for "/" checks the request's AWS signature with these credentials and answers with
    // the body shown.
    standin_->SetRules({{"rules", {{{"path", "/"}, {"sigv4", credentials}, {"body", R"({"Parameters":[]})"}}}}});
    auto t = NewCurlTransport(Trusting());
    HttpRequest req = Req("POST", "/", R"({"Path":"/ks/","Recursive":true,"WithDecryption":true})");
    // The headers of a parameter store GetParametersByPath call.
    req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    req.aws = AwsSigning{"aws:amz:us-east-1:ssm", "AKIDKSTEST", "ks-secret-key", "ks-session-token"};
    auto ok = t->Send(req);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->statusCode, 200);
    auto reqs = standin_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["sigv4"], "ok");
    // The session token is sent in its own header.
    EXPECT_EQ(StandIn::Header(reqs[0], "X-Amz-Security-Token"), "ks-session-token");

    // Only the secret changes, so the refusal can come from nothing but the signature.
    req.aws->secretAccessKey = "wrong-secret";
    auto refused = t->Send(req);
    // A 403 is an answer, not a transport failure, so Send succeeds.
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->statusCode, 403);
    EXPECT_THAT(refused->body, HasSubstr("signature mismatch"));
}

// ---- real proxies on loopback

using ks::testing::Microsocks;
using ks::testing::Tinyproxy;

// Runs real proxy programs on loopback; SetUp fails each test if either program is missing.
class ProxyTransportTest : public TransportTest {
protected:
    void SetUp() override {
        // The base SetUp runs first, so rules and recorded requests are cleared.
        TransportTest::SetUp();
        for (const char* p : {"tinyproxy", "microsocks"})
            ASSERT_TRUE(ks::testing::HaveProgram(p)) << p << " is not installed (scripts/install-deps)";
    }
    // Builds options from the proxy URI as real settings would, then adds the test CA; an invalid
    // URI comes back as the error of TransportOptionsFor.
    static Result<HttpResponse> SendVia(const std::string& proxyUri) {
        auto o = TransportOptionsFor({proxyUri, false, false});
        if (!o) return o.error();
        o->osRootsFile = standin_->caFile();
        return NewCurlTransport(*o)->Send(Req("POST", "/v2/events", "{}"));
    }
    static std::string LastClientIp() {
        auto reqs = standin_->Requests();
        return reqs.empty() ? "<none>" : reqs.back()["client_ip"].get<std::string>();
    }
};

TEST_F(ProxyTransportTest, HttpProxyTunnelsThroughTinyproxy) {
    Tinyproxy proxy;
    auto r = SendVia("http://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_EQ(LastClientIp(), "127.0.0.3");
    // The proxy logged a CONNECT to the server's port: the request was tunnelled, not forwarded as
    // plain HTTP.
    EXPECT_THAT(proxy.Log(), HasSubstr("): CONNECT 127.0.0.1:" + std::to_string(standin_->port())));
    // Without the proxy the same request comes straight from the client.
    ASSERT_TRUE(SendVia(""));
    EXPECT_EQ(LastClientIp(), "127.0.0.1");
}

TEST_F(ProxyTransportTest, Socks5ThroughMicrosocks) {
    Microsocks open;
    // Both scheme names must take the same SOCKS5 route.
    for (const std::string scheme : {"socks5", "socks"}) {
        standin_->ClearRequests();
        auto r = SendVia(scheme + "://127.0.0.1:" + std::to_string(open.port()));
        ASSERT_TRUE(r) << scheme << ": " << r.error().text();
        EXPECT_EQ(LastClientIp(), "127.0.0.2") << scheme;
    }
}

TEST_F(ProxyTransportTest, Socks5WithUserAndPassword) {
    Microsocks authed("ksuser", "ks-pass");
    const std::string addr = "127.0.0.1:" + std::to_string(authed.port());
    auto ok = SendVia("socks5://ksuser:ks-pass@" + addr);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(LastClientIp(), "127.0.0.2");

    // Cleared after the good request, so the final check shows that neither failing request got
    // through.
    standin_->ClearRequests();
    // A wrong password and a missing one must give two different errors, each naming the proxy's
    // address.
    auto wrong = SendVia("socks5://ksuser:not-it@" + addr);
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().text(), HasSubstr("proxy: SOCKS5 proxy at " + addr + " rejected username/password"));
    auto none = SendVia("socks5://" + addr);
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().text(), HasSubstr("proxy: SOCKS5 proxy at " + addr + " requires authentication"));
    EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(ProxyTransportTest, AutoTakesTheSocksServerFromTheEnvironment) {
    Microsocks open;
    Tinyproxy http;
    const std::string socks = "127.0.0.1:" + std::to_string(open.port());
    // SOCKS_SERVER without a scheme is a SOCKS proxy.
    setenv("SOCKS_SERVER", socks.c_str(), 1);
    auto viaSocks = SendVia("auto");
    ASSERT_TRUE(viaSocks) << viaSocks.error().text();
    EXPECT_EQ(LastClientIp(), "127.0.0.2");
    // NO_PROXY sends the stand-in's address around the proxy.
    setenv("NO_PROXY", "10.0.0.0/8, 127.0.0.1", 1);
    auto bypassed = SendVia("auto");
    ASSERT_TRUE(bypassed) << bypassed.error().text();
    EXPECT_EQ(LastClientIp(), "127.0.0.1");
    unsetenv("SOCKS_SERVER");
    unsetenv("NO_PROXY");

    // No SOCKS proxy named: the standard lookup, which never proxies loopback.
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(http.port())).c_str(), 1);
    auto loopback = SendVia("auto");
    ASSERT_TRUE(loopback) << loopback.error().text();
    EXPECT_EQ(LastClientIp(), "127.0.0.1");
    // An empty proxy-uri ignores the environment altogether.
    setenv("SOCKS_SERVER", socks.c_str(), 1);
    auto ignored = SendVia("");
    unsetenv("SOCKS_SERVER");
    unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(ignored) << ignored.error().text();
    EXPECT_EQ(LastClientIp(), "127.0.0.1");
    // The HTTP proxy never received a CONNECT to the server during the whole test.
    EXPECT_THAT(http.Log(), ::testing::Not(HasSubstr(": CONNECT 127.0.0.1:")));
}

}  // namespace
}  // namespace ks::api
