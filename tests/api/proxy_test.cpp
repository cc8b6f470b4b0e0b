// Proxy settings, bypass lists and the SOCKS5 client's answers to proxies that
// misbehave (a scripted proxy on loopback plays the answers a real one will not give).
#include "api/proxy.h"

// The scripted proxy's listener: BSD sockets, or Winsock (the same calls) on Windows.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/http_curl.h"
#include "api/net.h"
#include "api/socks5.h"

namespace ks::api {
namespace {

using ::testing::HasSubstr;

Getenv FakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(NetSetupTest, ProxyUriErrorsCarryTheirTexts) {
    struct Case {
        std::string uri;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ftp://proxy.example:21", "unknown scheme ftp"},
        {"proxy.corp:3128", "unknown scheme proxy.corp"},
        {"socks5://127.0.0.1:0", "proxy: invalid port in 127.0.0.1:0"},
        {"socks5://127.0.0.1:65536", "proxy: invalid port in 127.0.0.1:65536"},
        {"socks5://", "proxy: invalid URL"},
        {"socks5://h:", "proxy: invalid Host h::1080"},
        {"socks5://h:abc", "parse \"socks5://h:abc\": invalid port \":abc\" after host"},
        {"127.0.0.1:1080", "parse \"127.0.0.1:1080\": first path segment in URL cannot contain colon"},
        {"://x", "parse \"://x\": missing protocol scheme"},
        {"socks5://u%zz@h", "parse \"socks5://u%zz@h\": invalid URL escape \"%zz\""},
    };
    for (const auto& c : cases) {
        auto t = NetSetup({c.uri, false, false});
        ASSERT_FALSE(t) << c.uri;
        EXPECT_EQ(t.error().text(), c.error) << c.uri;
    }
}

TEST(NetSetupTest, ProxyUriChoosesHowToConnect) {
    auto none = TransportOptionsFor({"", false, false});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->proxy, TransportOptions::Proxy::None);

    auto http = TransportOptionsFor({"https://user:pw@proxy.example:8443", false, false});
    ASSERT_TRUE(http);
    EXPECT_EQ(http->proxy, TransportOptions::Proxy::Http);
    EXPECT_EQ(http->httpProxy->host, "proxy.example:8443");
    EXPECT_EQ(http->httpProxy->user.value_or(""), "user");

    struct Case {
        std::string uri, addr, user;
    };
    for (const Case& c : std::vector<Case>{{"socks5://127.0.0.1", "127.0.0.1:1080", ""},
                                           {"SOCKS://[::1]", "[::1]:1080", ""},
                                           {"socks5://u%40x:p%3Aw@10.1.1.1:9050", "10.1.1.1:9050", "u@x"}}) {
        auto o = TransportOptionsFor({c.uri, false, false});
        ASSERT_TRUE(o) << c.uri << ": " << o.error().text();
        EXPECT_EQ(o->proxy, TransportOptions::Proxy::Dialer) << c.uri;
        auto* socks = dynamic_cast<Socks5Dialer*>(o->dialer.get());
        ASSERT_NE(socks, nullptr) << c.uri;
        EXPECT_EQ(socks->proxyAddr(), c.addr);
        EXPECT_EQ(socks->user(), c.user);
    }
}

TEST(ProxyEnvironmentTest, SocksServerWithBypassList) {
    auto d =
        FromEnvironment(FakeEnv({{"SOCKS_SERVER", "127.0.0.1:1080"}, {"NO_PROXY", "10.0.0.0/8, *.internal,db1."}}));
    auto* perHost = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(perHost, nullptr);
    struct Case {
        std::string host;
        bool direct;
    };
    for (const Case& c : std::vector<Case>{{"10.1.2.3", true},
                                           {"a.internal", true},
                                           {"b.a.internal", true},
                                           {"internal", true},
                                           {"db1", true},
                                           {"11.0.0.1", false},
                                           {"xinternal", false},
                                           {"db2", false},
                                           {"db1.example", false},
                                           {"api.example", false}}) {
        Dialer* chosen = perHost->DialerFor(c.host);
        if (c.direct) {
            EXPECT_EQ(chosen, DefaultDialer().get()) << c.host;
        } else {
            auto* socks = dynamic_cast<Socks5Dialer*>(chosen);
            ASSERT_NE(socks, nullptr) << c.host;
            EXPECT_EQ(socks->proxyAddr(), "127.0.0.1:1080");
        }
    }
}

TEST(ProxyEnvironmentTest, BypassListForms) {
    PerHost p(DefaultDialer(), DefaultDialer());
    p.AddFromString(" 192.168.0.0/16 ,fd00::/8, bad/99, 1.2.3.4,::1, *.zone., .dot, host.name., , *.x");
    ASSERT_EQ(p.networks().size(), 2u);
    EXPECT_EQ(p.networks()[0].bits, 16);
    ASSERT_EQ(p.ips().size(), 2u);
    EXPECT_EQ(p.zones(), (std::vector<std::string>{".zone", ".x"}));
    EXPECT_EQ(p.hosts(), (std::vector<std::string>{".dot", "host.name"}));
}

TEST(ProxyEnvironmentTest, VariablesAreTriedInOrder) {
    auto socksAddr = [](const std::shared_ptr<Dialer>& d) -> std::string {
        auto* s = dynamic_cast<Socks5Dialer*>(d.get());
        return s ? s->proxyAddr() : "<default>";
    };
    EXPECT_EQ(socksAddr(FromEnvironment(FakeEnv({}))), "<default>");
    EXPECT_EQ(FromEnvironment(FakeEnv({})), DefaultDialer());
    EXPECT_EQ(socksAddr(FromEnvironment(FakeEnv({{"SOCKS_SERVER", "a:1"}, {"ALL_PROXY", "socks5://b:2"}}))), "a:1");
    // An unusable value is skipped: an http proxy is no SOCKS proxy.
    EXPECT_EQ(socksAddr(FromEnvironment(
                  FakeEnv({{"SOCKS_SERVER", ""}, {"ALL_PROXY", "http://b:3128"}, {"all_proxy", "socks5://c:3"}}))),
              "c:3");
    EXPECT_EQ(socksAddr(FromEnvironment(FakeEnv({{"all_proxy", "c"}}))), "c:1080");
    // Without NO_PROXY there is no bypass wrapper; no_proxy counts when NO_PROXY is empty.
    EXPECT_EQ(socksAddr(FromEnvironment(FakeEnv({{"SOCKS_SERVER", "a:1"}}))), "a:1");
    auto lower = FromEnvironment(FakeEnv({{"SOCKS_SERVER", "a:1"}, {"NO_PROXY", ""}, {"no_proxy", "db1"}}));
    auto* ph = dynamic_cast<PerHost*>(lower.get());
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->hosts(), std::vector<std::string>{"db1"});
}

TEST(ProxyEnvironmentTest, StandardProxyVariables) {
    EnvProxy env(FakeEnv({{"HTTPS_PROXY", "proxy.corp:3128"},
                          {"http_proxy", "http://plain:80"},
                          {"NO_PROXY", "*.skip.example,10.0.0.0/8,1.2.3.4,only.example:8443"}}));
    struct Case {
        std::string scheme, hostPort, proxyHost;  // "" = direct
    };
    for (const Case& c : std::vector<Case>{{"https", "api.example:443", "proxy.corp:3128"},
                                           {"http", "api.example:80", "plain:80"},
                                           {"https", "127.0.0.1:443", ""},
                                           {"https", "[::1]:443", ""},
                                           {"https", "localhost:443", ""},
                                           {"https", "a.skip.example:443", ""},
                                           {"https", "skip.example:443", "proxy.corp:3128"},  // "*." means below only
                                           {"https", "10.9.8.7:443", ""},
                                           {"https", "1.2.3.4:443", ""},
                                           {"https", "only.example:8443", ""},
                                           {"https", "only.example:443", "proxy.corp:3128"}}) {
        auto p = env.ProxyFor(c.scheme, c.hostPort);
        ASSERT_TRUE(p) << c.hostPort;
        EXPECT_EQ(*p ? (*p)->host : "", c.proxyHost) << c.scheme << " " << c.hostPort;
    }
    EnvProxy all(FakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}));
    EXPECT_FALSE(*all.ProxyFor("https", "api.example:443"));
    EnvProxy cgi(FakeEnv({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}));
    EXPECT_FALSE(*cgi.ProxyFor("http", "api.example:80"));
}

TEST(AddressTextTest, SplitHostPortAndUrls) {
    struct Case {
        std::string in, host, port, error;
    };
    for (const Case& c : std::vector<Case>{{"h:1", "h", "1", ""},
                                           {"[::1]:443", "::1", "443", ""},
                                           {":80", "", "80", ""},
                                           {"h", "", "", "address h: missing port in address"},
                                           {"::1:443", "", "", "address ::1:443: too many colons in address"},
                                           {"[::1", "", "", "address [::1: missing ']' in address"}}) {
        auto r = SplitHostPort(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
    auto u = ParseUrl("HTTPS://us%20er:p@[::1]:8443/v2/x?b=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user.value_or(""), "us er");
    EXPECT_EQ(u->password.value_or(""), "p");
    EXPECT_EQ(u->Hostname(), "::1");
    EXPECT_EQ(u->Port(), "8443");
    EXPECT_EQ(u->path, "/v2/x");
    EXPECT_EQ(u->rawQuery, "b=1");
    EXPECT_EQ(u->Redacted(), "https://us er:xxxxx@[::1]:8443/v2/x?b=1");
}

#ifdef _WIN32
using SocketFd = SOCKET;
constexpr int kShutBoth = SD_BOTH;
void closeSocket(SocketFd s) { ::closesocket(s); }
long recvSome(SocketFd s, char* buf, size_t n) { return ::recv(s, buf, static_cast<int>(n), 0); }
long sendSome(SocketFd s, const char* buf, size_t n) { return ::send(s, buf, static_cast<int>(n), 0); }
bool badSocket(SocketFd s) { return s == INVALID_SOCKET; }
void startSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using SocketFd = int;
constexpr int kShutBoth = SHUT_RDWR;
void closeSocket(SocketFd s) { ::close(s); }
long recvSome(SocketFd s, char* buf, size_t n) { return ::recv(s, buf, n, 0); }
long sendSome(SocketFd s, const char* buf, size_t n) { return ::send(s, buf, n, 0); }
bool badSocket(SocketFd s) { return s < 0; }
void startSockets() {}
#endif

// A proxy on loopback that reads what it is sent and answers from a script.
class ScriptedProxy {
public:
    struct Step {
        size_t read;        // bytes to read first
        std::string write;  // then answer this (nothing: close)
    };
    explicit ScriptedProxy(std::vector<Step> script) : script_(std::move(script)) {
        startSockets();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = static_cast<socklen_t>(sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedProxy() {
        ::shutdown(fd_, kShutBoth);
        thread_.join();
        closeSocket(fd_);
    }
    const std::string& addr() const { return addr_; }
    std::string received() {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    void serve() {
        SocketFd c = ::accept(fd_, nullptr, nullptr);
        if (badSocket(c)) return;
        for (const Step& s : script_) {
            std::string buf(s.read, '\0');
            size_t got = 0;
            while (got < s.read) {
                long n = recvSome(c, buf.data() + got, s.read - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            received_ += buf.substr(0, got);
            if (s.write.empty()) break;
            if (sendSome(c, s.write.data(), s.write.size()) < 0) break;
        }
        closeSocket(c);
    }
    SocketFd fd_;
    std::string addr_;
    std::vector<Step> script_;
    std::string received_;
    std::thread thread_;
};

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += char(b);
    return s;
}

TEST(Socks5Test, AnswersFromTheProxyBecomeTheirErrors) {
    const std::string ok4 = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    struct Case {
        std::string name;
        std::vector<ScriptedProxy::Step> script;
        std::string error;  // after "proxy: SOCKS5 proxy at ADDR" or a full prefix
    };
    const std::vector<Case> cases = {
        {"method 255", {{3, B({5, 255})}}, " requires authentication"},
        {"version 4", {{3, B({4, 0})}}, " has unexpected version 4"},
        {"reply 9", {{3, B({5, 0})}, {10, B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}}, " failed to connect: unknown error"},
        {"reply 5",
         {{3, B({5, 0})}, {10, B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         " failed to connect: connection refused"},
        {"reply 2", {{3, B({5, 0})}, {10, B({5, 2, 0, 1})}}, " failed to connect: connection forbidden"},
        {"address type 7", {{3, B({5, 0})}, {10, B({5, 0, 0, 7})}}, "got unknown address type 7 from SOCKS5 proxy at "},
        {"closed at once", {{3, ""}}, "failed to read greeting from SOCKS5 proxy at "},
        {"short bound address",
         {{3, B({5, 0})}, {10, B({5, 0, 0, 1, 9})}},
         "failed to read address from SOCKS5 proxy at "},
        {"no port", {{3, B({5, 0})}, {10, B({5, 0, 0, 3, 2, 'a', 'b'})}}, "failed to read port from SOCKS5 proxy at "},
    };
    for (const auto& c : cases) {
        ScriptedProxy proxy(c.script);
        Socks5Dialer d("tcp", proxy.addr(), "", "", DefaultDialer());
        auto r = d.Dial("tcp", "10.0.0.1:443", std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
        EXPECT_THAT(r.error().text(), HasSubstr(proxy.addr())) << c.name;
        EXPECT_TRUE(r.error().text().starts_with("proxy: ")) << c.name;
    }
    // Success: the connection is handed over after the bound address.
    ScriptedProxy good({{3, B({5, 0})}, {10, ok4}});
    Socks5Dialer d("tcp", good.addr(), "", "", DefaultDialer());
    auto r = d.Dial("tcp", "10.0.0.1:443", std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(good.received(), B({5, 1, 0}) + B({5, 1, 0, 1, 10, 0, 0, 1, 1, 187}));
}

TEST(Socks5Test, RequestsOnTheWire) {
    // Credentials offered and sent; destination by name, IPv6 and IPv4.
    struct Case {
        std::string user, password, dest;
        std::string want;
    };
    const std::string ok = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    const std::vector<Case> cases = {
        {"u", "pw", "db.example:3306",
         B({5, 2, 0, 2}) + B({1, 1, 'u', 2, 'p', 'w'}) + B({5, 1, 0, 3, 10}) + "db.example" + B({0x0c, 0xea})},
        {"", "", "[2001:db8::1]:80",
         B({5, 1, 0}) + B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
    };
    for (const auto& c : cases) {
        const bool auth = !c.user.empty();
        std::vector<ScriptedProxy::Step> script{{auth ? 4u : 3u, B({5, auth ? 2 : 0})}};
        if (auth) script.push_back({2 + c.user.size() + 1 + c.password.size(), B({1, 0})});
        script.push_back({c.want.size() - (auth ? 4 + 3 + c.user.size() + c.password.size() : 3), ok});
        ScriptedProxy proxy(script);
        Socks5Dialer d("tcp", proxy.addr(), c.user, c.password, DefaultDialer());
        auto r = d.Dial("tcp", c.dest, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(r) << c.dest << ": " << r.error().text();
        EXPECT_EQ(proxy.received(), c.want) << c.dest;
    }
}

TEST(Socks5Test, DestinationsRefusedBeforeAsking) {
    // Refused without dialing: the proxy's port is closed, so a dial would say so.
    Socks5Dialer d("tcp", "127.0.0.1:1", "", "", DefaultDialer());
    const auto dl = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct Case {
        std::string network, dest, error;
    };
    for (const Case& c : std::vector<Case>{
             {"udp", "h:1", "proxy: no support for SOCKS5 proxy connections of type udp"},
             {"tcp", "h:0", "proxy: port number out of range: 0"},
             {"tcp", "h:70000", "proxy: port number out of range: 70000"},
             {"tcp", "h:x", "proxy: failed to parse port number: x"},
             {"tcp", std::string(256, 'a') + ":1", "proxy: destination hostname too long: " + std::string(256, 'a')},
         }) {
        auto r = d.Dial(c.network, c.dest, dl);
        ASSERT_FALSE(r) << c.dest;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(Socks5Test, AnUnreachableProxyIsADialError) {
    Socks5Dialer d("tcp", "127.0.0.1:1", "", "", DefaultDialer());
    auto r = d.Dial("tcp", "h:1", std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(DialTest, ErrorsReadLikeDialErrors) {
    DirectDialer d(std::chrono::seconds(30));
    auto dl = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto missing = d.Dial("tcp", "no-port", dl);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "dial tcp: address no-port: missing port in address");
    auto unknown = d.Dial("tcp", "no-such-host.invalid:443", dl);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().text(), HasSubstr("dial tcp: lookup no-such-host.invalid: "));
    // A deadline already past: nothing is tried.
    auto late = d.Dial("tcp", "127.0.0.1:1", std::chrono::steady_clock::now() - std::chrono::seconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "dial tcp 127.0.0.1:1: i/o timeout");
}

}  // namespace
}  // namespace ks::api
