// The API stand-in over real HTTPS: its identity files, its token, the configuration it
// serves, what it stores for each endpoint the agent calls, and how it refuses bad
// requests (every one answered 4xx while the server keeps serving).
#include "local_service/api_server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_service/tls_identity.h"
#include "recording_sink.h"
#include "store_test_util.h"

namespace ks::local_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::RecordingSink;

using testing::TempDir;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Keeps the setuid, setgid and sticky bits as well as the permissions. If stat fails, it returns 0
// after recording the failure.
mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// windowBits 15 + 16 asks for a gzip wrapper rather than zlib. deflateBound sizes the output so
// that a single Z_FINISH call finishes, and the result is trimmed to total_out.
std::string Gzip(const std::string& in) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(TlsIdentity, MadeOnceWithPrivateKeyAndLoopbackNames) {
    TempDir dir;
    auto first = TlsIdentity::LoadOrCreate(dir.path());
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_TRUE(first->Created());
    EXPECT_EQ(Mode(dir.path() + "/tls"), 0700u);
    EXPECT_EQ(Mode(first->KeyFile()), 0600u);
    const std::string pem = ReadFile(first->CertFile());

    // The certificate names what a loopback client dials.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(cert, "example.org", 0, 0, nullptr), 1);
    X509_free(cert);

    // Reused as it is on the next run.
    auto second = TlsIdentity::LoadOrCreate(dir.path());
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->Created());
    EXPECT_EQ(ReadFile(second->CertFile()), pem);

    // Replaced when the key no longer matches, or the certificate runs out soon.
    std::ofstream(first->KeyFile()) << "garbage";
    auto third = TlsIdentity::LoadOrCreate(dir.path());
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->Created());
    EXPECT_NE(ReadFile(third->CertFile()), pem);
    EXPECT_EQ(Mode(third->KeyFile()), 0600u);

    TempDir shortLived;
    // A certificate that is valid for two hours counts as ending within a day, so the next load
    // with the default validity replaces it.
    ASSERT_TRUE(TlsIdentity::LoadOrCreate(shortLived.path(), std::chrono::hours(2)).ok());
    auto again = TlsIdentity::LoadOrCreate(shortLived.path());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->Created()) << "a certificate ending within a day is replaced";
}

TEST(ApiToken, MadeOnceAndKeptPrivate) {
    TempDir dir;
    // Requires a token of at least 32 characters in a 0600 file that stays the same across loads.
    // A hand-written token is trimmed, and a different directory gets a different token.
    auto t1 = LoadOrCreateApiToken(dir.path());
    ASSERT_TRUE(t1.ok()) << t1.error().text();
    EXPECT_GE(t1->size(), 32u);
    EXPECT_EQ(Mode(dir.path() + "/api-token"), 0600u);
    auto t2 = LoadOrCreateApiToken(dir.path());
    ASSERT_TRUE(t2.ok());
    EXPECT_EQ(*t1, *t2);
    // A token the user wrote is taken without its white space.
    std::ofstream(dir.path() + "/api-token") << "  my-token \n";
    EXPECT_EQ(*LoadOrCreateApiToken(dir.path()), "my-token");
    TempDir other;
    EXPECT_NE(*LoadOrCreateApiToken(other.path()), *t1);
}

TEST(AgentConfigFile, BothFormats) {
    TempDir dir;
    const struct {
        const char* name;
        std::string text;
        std::map<std::string, std::string> want;
        const char* error;  // a part of the error text, or null
    } cases[] = {
        {"lines",
         "# comment\n\n max-conn = 500 \nbinding=127.0.0.1:3306\nempty=\n",
         {{"max-conn", "500"}, {"binding", "127.0.0.1:3306"}, {"empty", ""}},
         nullptr},
        {"value with '='", "query-comment-pattern=a=b\n", {{"query-comment-pattern", "a=b"}}, nullptr},
        {"json", R"( {"max-conn": "500", "binding": "x"} )", {{"max-conn", "500"}, {"binding", "x"}}, nullptr},
        {"empty file", "", {}, nullptr},
        {"line without =", "max-conn 500\n", {}, ":1: no '='"},
        {"empty name", "x=1\n=2\n", {}, ":2: empty name"},
        {"json number", R"({"max-conn": 500})", {}, "not a string"},
        {"broken json", R"({"max-conn": )", {}, "not a JSON object"},
    };
    // Each case rewrites the same file. The temporary ofstream is flushed and closed at the end of
    // its statement, before the load.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/agent.conf";
        std::ofstream(path) << c.text;
        auto got = LoadAgentConfigFile(path);
        if (c.error) {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
        } else {
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
    // A missing file is an error, not an empty map.
    EXPECT_FALSE(LoadAgentConfigFile(dir.path() + "/missing").ok());
}

// A server on a free loopback port with its own identity, and an HTTPS client that
// trusts exactly that certificate.
class ApiServerTest : public ::testing::Test {
protected:
    // Writes the served config before Start. The body caps are 64 KiB on the wire and 256 KiB
    // after decoding, and the gzip-bomb and huge-body cases rely on both.
    void SetUp() override {
        auto id = TlsIdentity::LoadOrCreate(dir.path());
        ASSERT_TRUE(id.ok()) << id.error().text();
        cert = id->CertFile();
        ApiServerOptions o;
        o.CertFile = id->CertFile();
        o.KeyFile = id->KeyFile();
        o.Token = "secret-token";
        o.ConfigFile = dir.path() + "/agent.conf";
        o.MaxBodyBytes = 64 << 10;
        o.MaxDecodedBytes = 256 << 10;
        std::ofstream(o.ConfigFile) << "max-conn=321\nbinding=127.0.0.1:3306\n";
        server = std::make_unique<ApiServer>(sink, o);
        ASSERT_FALSE(server->Start());
        ASSERT_GT(server->Port(), 0);
    }

    std::unique_ptr<httplib::SSLClient> Client() {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server->Port());
        c->set_ca_cert_path(cert.c_str());
        c->enable_server_certificate_verification(true);
        c->set_connection_timeout(5);
        c->set_read_timeout(10);
        return c;
    }

    httplib::Headers Auth(std::string token = "secret-token") { return {{"Authorization", "Bearer " + token}}; }

    // Members are destroyed in reverse order, so server goes before sink and before the directory
    // that holds its files.
    TempDir dir;
    std::string cert;
    RecordingSink sink;
    std::unique_ptr<ApiServer> server;
};

TEST_F(ApiServerTest, EveryEndpointStores) {
    auto c = Client();
    const std::string agentPath = "/v2/hosts/42/agents/ks-mysql-query";
    auto cfg = c->Get((agentPath + "/config").c_str(), Auth());
    ASSERT_TRUE(cfg) << httplib::to_string(cfg.error());
    EXPECT_EQ(cfg->status, 200);
    // The config comes from agent.conf, with every value as a string.
    EXPECT_EQ(json::parse(cfg->body), (json{{"max-conn", "321"}, {"binding", "127.0.0.1:3306"}}));

    auto headers = Auth();
    headers.emplace("Content-Encoding", "gzip");
    const json checkin{{"pid", 1}, {"version", "1.2"}, {"tasks", json::array()}};
    auto r = c->Post((agentPath + "/checkin").c_str(), headers, Gzip(checkin.dump()), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "") << "the agent warns about an answer it did not ask for";

    const json features =
        json::array({{{"name", "sampling"}, {"state", "ok"}}, {{"name", "capture"}, {"state", "error"}}});
    EXPECT_EQ(c->Post((agentPath + "/features").c_str(), Auth(), features.dump(), "application/json")->status, 200);
    EXPECT_EQ(c->Put((agentPath + "/config/current?version=1").c_str(), Auth(),
                     R"({"Elems":{"max-conn":{"value":"321","source":"api"}}})", "application/json")
                  ->status,
              200);
    // A profile is a JSON string in base64, and the sink receives the decoded bytes checked below.
    EXPECT_EQ(c->Post((agentPath + "/profiles/cpu").c_str(), Auth(), R"("AAECAw==")", "application/json")->status, 200);
    EXPECT_EQ(c->Post("/v2/events", Auth(), R"({"type":"start","level":"info","message":"hello"})", "application/json")
                  ->status,
              200);
    // The largest uint64 id is sent as a decimal string so no JSON number precision is lost. An
    // empty digest text is accepted.
    const json queries = json::array(
        {{{"id", "18446744073709551615"}, {"created", 1700000000}, {"type", "q"}, {"digest", "select ? from t"}},
         {{"id", "7"}, {"created", 1}, {"type", "q"}, {"digest", ""}}});
    EXPECT_EQ(c->Put("/v2/queries", headers, Gzip(queries.dump()), "application/json")->status, 200);

    // With gives the recorded data to the lambda and returns the lambda's result.
    sink.With([&](RecordingSink& s) {
        ASSERT_EQ(s.checkins.size(), 1u);
        EXPECT_EQ(s.checkins[0].Host, 42u);
        EXPECT_EQ(s.checkins[0].Agent, "ks-mysql-query");
        EXPECT_EQ(json::parse(s.checkins[0].Json), checkin);
        EXPECT_GT(s.checkins[0].Received, 0);
        ASSERT_EQ(s.features.size(), 2u);
        EXPECT_EQ(s.features[1].Name, "capture");
        EXPECT_EQ(s.features[1].State, "error");
        ASSERT_EQ(s.configReports.size(), 1u);
        EXPECT_EQ(std::get<0>(s.configReports[0]), 42u);
        EXPECT_EQ(json::parse(std::get<2>(s.configReports[0]))["Elems"]["max-conn"]["source"], "api");
        ASSERT_EQ(s.profiles.size(), 1u);
        EXPECT_EQ(std::get<2>(s.profiles[0]), "cpu");
        EXPECT_EQ(std::get<3>(s.profiles[0]), std::string("\0\1\2\3", 4));
        ASSERT_EQ(s.events.size(), 1u);
        EXPECT_EQ(s.events[0].Type, "start");
        EXPECT_EQ(s.events[0].Level, "info");
        EXPECT_EQ(s.events[0].Message, "hello");
        ASSERT_EQ(s.digests.size(), 2u);
        EXPECT_EQ(s.digests[0].Id, 18446744073709551615ULL);
        EXPECT_EQ(s.digests[0].Text, "select ? from t");
        EXPECT_EQ(s.digests[0].Created, 1700000000);
        EXPECT_EQ(s.digests[0].Type, "q");
        EXPECT_GT(s.digests[0].FirstSeen, 0);
        EXPECT_EQ(s.digests[1].Id, 7u);
    });
    EXPECT_EQ(server->Stats().Stored, 7u);
}

TEST_F(ApiServerTest, BadRequestsRefusedAndServerStaysUp) {
    // A gzip bomb: 64 MiB of zeros in about 64 KiB, far past the decompressed cap.
    const std::string bomb = Gzip(std::string(size_t(64) << 20, '\0'));
    ASSERT_LT(bomb.size(), size_t(64) << 10);
    // 10000 levels of nested arrays, which must be refused with 400 rather than parsed.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const struct {
        const char* name;
        const char* method;
        std::string path;
        std::string token;  // "" sends no Authorization
        std::string body;
        bool gzip;
        int want;
    } cases[] = {
        {"no token", "PUT", "/v2/queries", "", "[]", false, 401},
        {"wrong token", "PUT", "/v2/queries", "secret-tokex", "[]", false, 401},
        {"token as prefix", "PUT", "/v2/queries", "secret-token-and-more", "[]", false, 401},
        {"wrong token on config", "GET", "/v2/hosts/1/agents/a/config", "nope", "", false, 401},
        {"broken gzip", "PUT", "/v2/queries", "secret-token", "\x1f\x8b\x08\x00garbage", true, 400},
        {"gzip bomb", "PUT", "/v2/queries", "secret-token", bomb, true, 413},
        {"huge body", "POST", "/v2/events", "secret-token", std::string(1 << 20, ' '), false, 413},
        {"malformed json", "POST", "/v2/events", "secret-token", "{\"type\":", false, 400},
        {"deep json", "POST", "/v2/events", "secret-token", deep, false, 400},
        {"event not an object", "POST", "/v2/events", "secret-token", "[1,2]", false, 400},
        {"digest id not decimal", "PUT", "/v2/queries", "secret-token", R"([{"id":"0x10"}])", false, 400},
        {"digest id a number", "PUT", "/v2/queries", "secret-token", R"([{"id":16}])", false, 400},
        {"host not a number", "POST", "/v2/hosts/abc/agents/a/checkin", "secret-token", "{}", false, 400},
        {"profile not base64", "POST", "/v2/hosts/1/agents/a/profiles/cpu", "secret-token", R"("*&^")", false, 400},
        {"features not a list", "POST", "/v2/hosts/1/agents/a/features", "secret-token", "{}", false, 400},
        {"unknown endpoint", "POST", "/v2/nothing", "secret-token", "{}", false, 404},
    };
    auto c = Client();
    // One client serves all the cases; each one must still get an HTTP answer, which shows the
    // server did not drop the connection.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        httplib::Headers h;
        if (!tc.token.empty()) h = Auth(tc.token);
        if (tc.gzip) h.emplace("Content-Encoding", "gzip");
        httplib::Result r = std::string(tc.method) == "GET" ? c->Get(tc.path.c_str(), h)
                            : std::string(tc.method) == "PUT"
                                ? c->Put(tc.path.c_str(), h, tc.body, "application/json")
                                : c->Post(tc.path.c_str(), h, tc.body, "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, tc.want) << r->body;
    }
    sink.With([](RecordingSink& s) {
        EXPECT_TRUE(s.digests.empty());
        EXPECT_TRUE(s.events.empty());
        EXPECT_TRUE(s.checkins.empty());
        EXPECT_TRUE(s.profiles.empty());
        EXPECT_TRUE(s.features.empty());
    });
    const auto st = server->Stats();
    // Only the four token cases count as Unauthorized.
    EXPECT_EQ(st.Unauthorized, 4u);
    EXPECT_EQ(st.Stored, 0u);

    // Still serving.
    auto ok = c->Put("/v2/queries", Auth(), R"([{"id":"5","digest":"select ?"}])", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(sink.With([](RecordingSink& s) { return s.digests.size(); }), 1u);
}

TEST_F(ApiServerTest, ConfigFileErrorsAnswer500AndRecover) {
    auto c = Client();
    std::ofstream(dir.path() + "/agent.conf") << "this is not a setting\n";
    // A config file that does not parse answers 500. Rewriting the file is enough, since it is
    // read on every request.
    auto bad = c->Get("/v2/hosts/1/agents/a/config", Auth());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    // Read again on every fetch: fixing the file is enough.
    std::ofstream(dir.path() + "/agent.conf") << R"({"max-conn": "9"})";
    auto good = c->Get("/v2/hosts/1/agents/a/config", Auth());
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(json::parse(good->body), (json{{"max-conn", "9"}}));
}

TEST(ApiServer, LoopbackOnlyByDefaultAndRefusesWithoutToken) {
    RecordingSink sink;
    ApiServerOptions o;
    o.PlainHttp = true;
    // Start returns an error when no token is set, even over plain HTTP.
    EXPECT_TRUE(ApiServer(sink, o).Start()) << "a server without a token would take anyone's data";
    o.Token = "t";
    ApiServer s(sink, o);
    ASSERT_FALSE(s.Start());
    EXPECT_EQ(s.BaseUrl(), "http://127.0.0.1:" + std::to_string(s.Port()));
    // The kernel's listening socket is bound to the loopback address, not to all.
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line, listening;
        const std::string port = fmt::format(":{:04X}", s.Port());
        while (std::getline(tcp, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state;
            f >> sl >> local >> remote >> state;
            if (state == "0A" && local.ends_with(port)) listening = local;
        }
        EXPECT_EQ(listening, "0100007F" + port);
    }
    httplib::Client c("127.0.0.1", s.Port());
    auto r = c.Get("/v2/hosts/1/agents/a/config", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // No ConfigFile is set, so the config answer is an empty object.
    EXPECT_EQ(r->body, "{}");
    s.Stop();
    s.Stop();  // idempotent

    // HTTPS with files that are not there fails at start, with their names.
    ApiServerOptions tls;
    tls.Token = "t";
    tls.CertFile = "/nonexistent/cert.pem";
    tls.KeyFile = "/nonexistent/key.pem";
    Error e = ApiServer(sink, tls).Start();
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("/nonexistent/cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace ks::local_service
