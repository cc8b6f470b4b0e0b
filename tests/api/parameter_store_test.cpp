/*
 * Tests the parameter store client at four levels: decoding answer pages, building request bodies,
 * reading settings from an environment list, and end-to-end calls against a Python server process
 * that checks each signature itself, both directly and as a source for the config registry. Pki
 * makes a throw-away CA and server certificate with openssl once per run, and pki() hands it out.
 * Standin forks the server script with those files, reads its port from the first line of its
 * stdout, and the tests read back every request it logged as one JSON line. Throughout, the secret
 * key must never show up in error text, recorded requests or log lines.
 */
#include "api/parameter_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/log.h"

namespace fs = std::filesystem;
using ks::api::NewParameterStore;
using ks::api::ParameterStoreSettings;
using ks::api::ParseParameterPage;
using nlohmann::json;

namespace {

// These three values go both to the Standin process and, through settingsFor and envFor, to the
// client, so a signature checks out only when the client uses exactly the same ones.
const std::string kKeyId = "AKIDSTANDINEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY";
const std::string kRegion = "eu-west-3";

// ---- decoding of answers -------------------------------------------------------

TEST(ParameterPage, DecodesParametersAndToken) {
    // Version and Type are read past; each parameter becomes a (Name, Value) pair, in the order
    // the page lists them.
    auto p = ParseParameterPage(
        R"({"Parameters":[{"Name":"/ks/a","Type":"String","Value":"1","Version":3},
                          {"Name":"/ks/b","Type":"SecureString","Value":"s\u00e9cret"}],
            "NextToken":"tok"})");
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->parameters.size(), 2u);
    EXPECT_EQ(p->parameters[0], (std::pair<std::string, std::string>{"/ks/a", "1"}));
    // The expected value is split into two literals because a hex escape runs on through any
    // following hex digits, and "c" is one; written as one literal, the escape would swallow it.
    EXPECT_EQ(p->parameters[1].second,
              "s\xc3\xa9"
              "cret");
    EXPECT_EQ(p->nextToken, "tok");

    // A NextToken of null comes back as an empty token, which marks the last page; "{}", with no
    // keys at all, is also a valid, empty page.
    auto last = ParseParameterPage(R"({"Parameters":[],"NextToken":null})");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->parameters.empty());
    EXPECT_TRUE(last->nextToken.empty());
    EXPECT_TRUE(ParseParameterPage("{}"));
}

TEST(ParameterPage, RefusesUntrustedShapesClearly) {
    // Two hundred nested arrays, meant to go past the parser's nesting limit.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The filler alone is kMaxParameterPageBytes long, so the whole body, with its JSON around it,
    // is over the limit.
    const std::string huge = R"({"Parameters":[],"X":")" + std::string(ks::api::kMaxParameterPageBytes, 'x') + "\"}";
    struct Case {
        std::string body;
        std::string error;  // a part of the expected error text
    } cases[] = {
        {"", "invalid JSON"},
        {R"({"Parameters":[{"Name":"/a","Value":"1"})", "invalid JSON"},  // truncated
        {"[1,2]", "not a JSON object"},
        {R"({"Parameters":{"Name":"/a"}})", "Parameters is not a list"},
        {R"({"Parameters":["x"]})", "not a JSON object"},
        {R"({"Parameters":[{"Value":"1"}]})", "no Name text"},
        {R"({"Parameters":[{"Name":7,"Value":"1"}]})", "no Name text"},
        {R"({"Parameters":[{"Name":"/a","Value":1}]})", "\"/a\" has no Value text"},
        {R"({"Parameters":[{"Name":"/a"}]})", "\"/a\" has no Value text"},
        {R"({"NextToken":5})", "NextToken is not a text"},
        {"{\"Parameters\":[{\"Name\":\"/a\",\"Value\":\"\xff\xfe\"}]}", "invalid JSON"},  // not UTF-8
        {R"({"Parameters":[]} trailing)", "invalid JSON"},
        {deep, "nested deeper"},
        {huge, "larger than"},
    };
    for (const auto& c : cases) {
        auto p = ParseParameterPage(c.body);
        // Only the first 80 characters are printed, so the huge and deep bodies don't flood the
        // failure output.
        ASSERT_FALSE(p) << c.body.substr(0, 80);
        EXPECT_NE(p.error().text().find(c.error), std::string::npos)
            << c.body.substr(0, 80) << " -> " << p.error().text();
    }
}

TEST(ParameterPage, RequestBodyAsksForDecryptedDirectChildren) {
    // Compared as parsed JSON, so key order and spacing don't matter; there is no Recursive key,
    // and NextToken appears only when the token is non-empty.
    EXPECT_EQ(json::parse(ks::api::ParameterPageRequest("/ks/", "")),
              json::parse(R"({"Path":"/ks/","WithDecryption":true})"));
    EXPECT_EQ(json::parse(ks::api::ParameterPageRequest("/ks/", "t1")),
              json::parse(R"({"Path":"/ks/","WithDecryption":true,"NextToken":"t1"})"));
}

// ---- settings from the environment ------------------------------------------------

TEST(ParameterStoreSettings, FromEnvironment) {
    const std::vector<std::string> creds = {"AWS_ACCESS_KEY_ID=" + kKeyId, "AWS_SECRET_ACCESS_KEY=" + kSecret};
    // Builds an environment of the two credentials plus the given extra variables.
    auto with = [&](std::vector<std::string> more) {
        auto env = creds;
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };

    auto s = ks::api::ParameterStoreSettingsFromEnv(with({"AWS_DEFAULT_REGION=us-east-2", "AWS_SESSION_TOKEN=tok"}));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->region, "us-east-2");
    EXPECT_EQ(s->endpoint, "https://ssm.us-east-2.amazonaws.com");
    EXPECT_EQ(s->sessionToken, "tok");
    EXPECT_EQ(s->caBundle, "");

    // AWS_REGION before AWS_DEFAULT_REGION; the service's own endpoint variable before
    // the general one.
    s = ks::api::ParameterStoreSettingsFromEnv(
        with({"AWS_DEFAULT_REGION=us-east-2", "AWS_REGION=eu-west-1", "AWS_ENDPOINT_URL=https://general:1",
              "AWS_ENDPOINT_URL_SSM=https://ssm-only:2", "AWS_CA_BUNDLE=/tmp/ca.pem"}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->region, "eu-west-1");
    EXPECT_EQ(s->endpoint, "https://ssm-only:2");
    EXPECT_EQ(s->caBundle, "/tmp/ca.pem");
    // Without AWS_ENDPOINT_URL_SSM, the general AWS_ENDPOINT_URL is taken.
    s = ks::api::ParameterStoreSettingsFromEnv(with({"AWS_REGION=eu-west-1", "AWS_ENDPOINT_URL=https://general:1"}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->endpoint, "https://general:1");

    // An empty environment names every missing variable at once; "AWS_ACCESS_KEY_ID=" with an
    // empty value counts as not set; a region holding "/../" is refused and quoted in the error.
    struct Case {
        std::vector<std::string> env;
        std::string error;
    } cases[] = {
        {{}, "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION or AWS_DEFAULT_REGION"},
        {{"AWS_ACCESS_KEY_ID=" + kKeyId, "AWS_REGION=eu-west-1"}, "not set in the environment: AWS_SECRET_ACCESS_KEY"},
        {{"AWS_SECRET_ACCESS_KEY=" + kSecret, "AWS_REGION=eu-west-1", "AWS_ACCESS_KEY_ID="},
         "not set in the environment: AWS_ACCESS_KEY_ID"},
        {with({}), "not set in the environment: AWS_REGION or AWS_DEFAULT_REGION"},
        {with({"AWS_REGION=eu-west-1/../x"}), "invalid region \"eu-west-1/../x\""},
    };
    for (const auto& c : cases) {
        auto r = ks::api::ParameterStoreSettingsFromEnv(c.env);
        ASSERT_FALSE(r) << c.error;
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        // No error text may contain the secret, even when the secret was given.
        EXPECT_EQ(r.error().text().find(kSecret), std::string::npos);
    }
}

// ---- against the signature-checking stand-in ----------------------------------------

std::string python() {
    // Debian's interpreter carries Debian's botocore, the independent signer the
    // stand-in checks with; another python3 earlier on PATH may not have it.
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the command through the shell with all its output discarded and returns std::system's
// status, so 0 means the command succeeded.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A CA and a server certificate for 127.0.0.1 and localhost, made once per run.
struct Pki {
    fs::path dir;
    // The directory is named by process id, so concurrent test runs don't share certificates.
    Pki() {
        dir = fs::temp_directory_path() / ("ks_ps_pki_" + std::to_string(getpid()));
        fs::create_directories(dir);
        const std::string d = dir.string();
        std::ofstream(dir / "srv.ext") << "basicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "subjectKeyIdentifier=hash\n"
                                          "authorityKeyIdentifier=keyid,issuer\n"
                                          "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        // Every key is an unencrypted EC key on P-256.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ok = sh("cd " + d + " && openssl req -x509 " + ec +
                " -keyout ca.key -out ca.pem -days 2 -subj '/CN=ks test CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") == 0 &&
             sh("cd " + d + " && openssl req " + ec + " -keyout srv.key -out srv.csr -subj /CN=localhost") == 0 &&
             sh("cd " + d +
                " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                " -out srv.pem -extfile srv.ext") == 0;
    }
    // Runs at program exit, as the one Pki lives in a function-local static.
    ~Pki() { fs::remove_all(dir); }
    bool ok = false;
    std::string ca() const { return (dir / "ca.pem").string(); }
};

// Made on the first call, and only once per process; every later call returns the same
// certificates.
const Pki& pki() {
    static Pki p;
    return p;
}

// With the default pageSize of 2, five matching parameters come back in three pages of 2, 2 and 1.
struct StandinOptions {
    json params;  // [{"Name":..., "Value":..., "Type":...}]
    std::string sessionToken;
    int pageSize = 2;
};

// The stand-in process, listening on 127.0.0.1; every request it saw is in its log.
class Standin {
public:
    explicit Standin(const StandinOptions& o) {
        // The process id plus a per-process counter gives each Standin its own directory, so two
        // servers in one test keep separate parameter files and logs.
        dir_ = fs::temp_directory_path() / ("ks_ps_standin_" + std::to_string(getpid()) + "_" + std::to_string(n_++));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "params.json") << o.params.dump();
        const std::string script = std::string(KS_TEST_DATA) + "/../api/parameter_store_standin.py";
        std::vector<std::string> args = {python(),       script,
                                         "--cert",       (pki().dir / "srv.pem").string(),
                                         "--key",        (pki().dir / "srv.key").string(),
                                         "--params",     (dir_ / "params.json").string(),
                                         "--log",        logPath(),
                                         "--access-key", kKeyId,
                                         "--secret-key", kSecret,
                                         "--region",     kRegion,
                                         "--page-size",  std::to_string(o.pageSize)};
        if (!o.sessionToken.empty()) {
            args.push_back("--session-token");
            args.push_back(o.sessionToken);
        }
        int fds[2];
        // If the pipe can't be made, no process starts, port_ stays 0 and up() reports false.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout becomes the pipe's write end; both original descriptors are
            // closed, so only stdout holds the pipe.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            // Non-const std::string::data() gives the char* that execvp takes; args is the child's
            // own copy after fork.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if execvp failed; _exit ends the child without running the parent's
            // destructors or exit handlers a second time.
            _exit(127);
        }
        // The parent closes its write end so that fgets sees end-of-file if the child dies before
        // printing, instead of waiting forever.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[128] = {0};
        // Only the first line is read; if it isn't "PORT n", sscanf leaves port_ at 0 and up() is
        // false.
        if (out && fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port_);
        if (out) fclose(out);
    }
    // SIGTERM and then waitpid, so the child is reaped before its directory, log included, is
    // removed.
    ~Standin() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    bool up() const { return port_ > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string logPath() const { return (dir_ / "requests.jsonl").string(); }
    // Rereads the whole log on every call, so the result holds every request since the server
    // started, not just new ones.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

private:
    // Shared by every Standin in the process; inline lets it be defined inside the class.
    static inline int n_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

json param(const std::string& name, const std::string& value, const std::string& type = "String") {
    return {{"Name", name}, {"Value", value}, {"Type", type}};
}

// Settings that match the given Standin's credentials, region, address and CA, so each test only
// changes what it is testing.
ParameterStoreSettings settingsFor(const Standin& s) {
    ParameterStoreSettings st;
    st.region = kRegion;
    st.accessKeyId = kKeyId;
    st.secretAccessKey = kSecret;
    st.endpoint = s.url();
    st.caBundle = pki().ca();
    st.timeout = std::chrono::seconds(10);
    return st;
}

class ParameterStoreStandin : public ::testing::Test {
protected:
    // The first call to pki() makes the certificates, so every test in this fixture stops here if
    // openssl failed.
    void SetUp() override { ASSERT_TRUE(pki().ok) << "openssl could not make the test certificates"; }
};

TEST_F(ParameterStoreStandin, ReadsEveryPageSignedAndDecrypted) {
    StandinOptions o;
    // Seven parameters, of which five are direct children of /ks/agent/: /ks/agent/deeper/dry-run
    // is one level too deep, and /ks/agentx/host-id only shares the text of the prefix.
    o.params = json::array({param("/ks/agent/binding", "127.0.0.1:3306"),
                            param("/ks/agent/api-token", "tok-1", "SecureString"), param("/ks/agent/max-conn", "9000"),
                            param("/ks/agent/log-level", "5"), param("/ks/agent/deeper/dry-run", "true"),
                            param("/ks/agentx/host-id", "3"), param("/ks/agent/host-id", "7")});
    Standin s(o);
    ASSERT_TRUE(s.up());
    auto store = NewParameterStore(settingsFor(s));
    ASSERT_TRUE(store) << store.error().text();
    auto got = (*store)->GetParametersByPath("/ks/agent/");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{{"/ks/agent/binding", "127.0.0.1:3306"},
                                                                      {"/ks/agent/api-token", "tok-1"},
                                                                      {"/ks/agent/max-conn", "9000"},
                                                                      {"/ks/agent/log-level", "5"},
                                                                      {"/ks/agent/host-id", "7"}}));

    // Five parameters in pages of two: three signed requests, each continuing where
    // the last answer said.
    auto reqs = s.requests();
    // Five parameters at two per page: 2 + 2 + 1, so three requests.
    ASSERT_EQ(reqs.size(), 3u);
    // The first request carries no NextToken; each later one carries the token the server sent
    // with the page before.
    const char* tokens[] = {nullptr, "page-2", "page-4"};
    for (size_t i = 0; i < reqs.size(); ++i) {
        const auto& r = reqs[i];
        EXPECT_EQ(r["verdict"], "ok") << r.dump();
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/");
        EXPECT_EQ(r["headers"]["x-amz-target"], "AmazonSSM.GetParametersByPath");
        EXPECT_EQ(r["headers"]["content-type"], "application/x-amz-json-1.1");
        EXPECT_TRUE(r["headers"]["authorization"].get<std::string>().starts_with(
            "AWS4-HMAC-SHA256 Credential=" + kKeyId + "/"));
        // No session token was configured, so none may be sent.
        EXPECT_FALSE(r["headers"].contains("x-amz-security-token"));
        auto body = json::parse(r["body"].get<std::string>());
        json want = {{"Path", "/ks/agent/"}, {"WithDecryption", true}};
        if (tokens[i]) want["NextToken"] = tokens[i];
        EXPECT_EQ(body, want);
        // The secret must not appear anywhere in what reached the server, signature and headers
        // included.
        EXPECT_EQ(r.dump().find(kSecret), std::string::npos);
    }
}

TEST_F(ParameterStoreStandin, SessionTokenIsSentAndSigned) {
    StandinOptions o;
    o.params = json::array({param("/p/x", "1")});
    o.sessionToken = "FQoGZXIvYXdzEXAMPLESESSION";
    Standin s(o);
    ASSERT_TRUE(s.up());

    auto st = settingsFor(s);
    st.sessionToken = o.sessionToken;
    auto got = (*NewParameterStore(st))->GetParametersByPath("/p/");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), 1u);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["x-amz-security-token"], o.sessionToken);
    // The token's header name inside the Authorization header shows that the token is among the
    // signed headers.
    EXPECT_NE(reqs[0]["headers"]["authorization"].get<std::string>().find("x-amz-security-token"), std::string::npos);

    // Without the token the stand-in refuses, as the real service does.
    auto none = (*NewParameterStore(settingsFor(s)))->GetParametersByPath("/p/");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("UnrecognizedClientException"), std::string::npos) << none.error().text();
}

TEST_F(ParameterStoreStandin, FaultsAreReportedWithoutSecrets) {
    StandinOptions o;
    o.params = json::array({param("/p/x", "1")});
    Standin s(o);
    ASSERT_TRUE(s.up());

    // Each copy differs from the working settings in one field only, so each failure has a single
    // cause.
    auto wrongSecret = settingsFor(s);
    wrongSecret.secretAccessKey = "notTheRightSecretKeyAtAllXXXXXXXXXXXXXXX";
    auto wrongId = settingsFor(s);
    wrongId.accessKeyId = "AKIDSOMEONEELSE";
    auto wrongRegion = settingsFor(s);
    wrongRegion.region = "us-west-1";
    auto unknownCa = settingsFor(s);
    unknownCa.caBundle = "";  // the system's roots do not know the test CA
    auto closed = settingsFor(s);
    // A loopback port that the test expects to refuse the connection.
    closed.endpoint = "https://127.0.0.1:1";

    struct Case {
        const char* name;
        ParameterStoreSettings settings;
        std::vector<std::string> expect;  // parts of the error text
        const char* verdict;              // what the stand-in recorded; null when nothing reached it
    } cases[] = {
        {"wrong secret",
         wrongSecret,
         {"parameter store: GetParametersByPath /p/: 400 Bad Request: InvalidSignatureException: The request "
          "signature we calculated does not match"},
         "InvalidSignatureException"},
        {"wrong key id", wrongId, {"400 Bad Request: UnrecognizedClientException"}, "UnrecognizedClientException"},
        {"wrong region",
         wrongRegion,
         {"400 Bad Request: InvalidSignatureException: Credential scope"},
         "InvalidSignatureException"},
        {"unknown CA", unknownCa, {"parameter store: GetParametersByPath /p/: ", "certificate"}, nullptr},
        {"closed port", closed, {"parameter store: GetParametersByPath /p/: ", "onnect"}, nullptr},
    };
    // seen is the log's length after the previous case, so each case checks for exactly one new
    // entry, or for none when the request never reached the server.
    size_t seen = 0;
    for (const auto& c : cases) {
        auto got = (*NewParameterStore(c.settings))->GetParametersByPath("/p/");
        ASSERT_FALSE(got) << c.name;
        for (const auto& part : c.expect) {
            EXPECT_NE(got.error().text().find(part), std::string::npos) << c.name << ": " << got.error().text();
        }
        // Checked against each case's own secret, wrong ones included.
        EXPECT_EQ(got.error().text().find(c.settings.secretAccessKey), std::string::npos) << c.name;
        auto reqs = s.requests();
        if (c.verdict) {
            ASSERT_EQ(reqs.size(), seen + 1) << c.name;
            EXPECT_EQ(reqs.back()["verdict"], c.verdict) << c.name;
        } else {
            EXPECT_EQ(reqs.size(), seen) << c.name;
        }
        seen = reqs.size();
    }
}

// ---- as the registry's source ---------------------------------------------------

struct Registry {
    ks::config::Config c;
    std::ostringstream out;
    // The config file doesn't exist, so only the environment, the flags and the parameter store
    // set values; the prefix "KS" maps KS_LOG_LEVEL onto log-level; Init runs before the options
    // are declared.
    explicit Registry(std::vector<std::string> env) {
        c.Name = "ks-mysql-query";
        c.Version = "1.7.914";
        c.ConfigFile = "/nonexistent/ks-ps-test.conf";
        c.EnvPrefix = "KS";
        c.SetEnviron(env);
        c.SetOutput(&out);
        // env is moved only after SetEnviron has been given it.
        c.SetParameterStoreFactory(ks::api::ParameterStoreFactoryFromEnvironment(std::move(env)));
        c.Init();
        c.String("binding", "", "bindings");
        c.String("api-token", "", "token");
        c.MarkSensitive({"api-token"});
        c.Int("max-conn", 8000, "connections");
        c.Int("log-level", 4, "level");
    }
};

// Environment that points the client at the given Standin, with its credentials, region and CA.
std::vector<std::string> envFor(const Standin& s, std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + kKeyId, "AWS_SECRET_ACCESS_KEY=" + kSecret,
                                    "AWS_REGION=" + kRegion,       "AWS_ENDPOINT_URL_SSM=" + s.url(),
                                    "AWS_CA_BUNDLE=" + pki().ca(), "PATH=/usr/bin"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Seven parameters over two prefixes, served one per page: /ks/a/ holds three and /ks/b/ four, so
// seven requests in all.
TEST_F(ParameterStoreStandin, RegistrySourceAndPrecedence) {
    StandinOptions o;
    o.params =
        json::array({param("/ks/a/binding", "from-a"), param("/ks/a/api-token", "tok-a", "SecureString"),
                     param("/ks/b/binding", "from-b"), param("/ks/b/max-conn", "123"), param("/ks/b/log-level", "6"),
                     param("/ks/b/max-conn-typo", "1"), param("/ks/a/log-level", "not-a-number")});
    o.pageSize = 1;
    Standin s(o);
    ASSERT_TRUE(s.up());

    Registry r(envFor(s, {"KS_LOG_LEVEL=2"}));
    auto err = r.c.Parse({{"-parameter-store-prefix=/ks/a,/ks/b"}});
    // Parse succeeds even with max-conn-typo, which names no option, and the non-numeric
    // /ks/a/log-level in the store.
    ASSERT_FALSE(err) << err.text();
    // /ks/b/binding is read but ignored.
    EXPECT_EQ(r.c.Get<std::string>("binding"), "from-a");  // the first prefix wins
    EXPECT_EQ(r.c.Source("binding"), "awsps");
    EXPECT_EQ(r.c.Get<std::string>("api-token"), "tok-a");  // decrypted
    EXPECT_EQ(r.c.Get<std::int64_t>("max-conn"), 123);
    EXPECT_EQ(r.c.Source("max-conn"), "awsps");
    EXPECT_EQ(r.c.Get<std::int64_t>("log-level"), 2);  // the environment is above the store
    EXPECT_EQ(r.c.Source("log-level"), "environ");
    // The current config keeps both the source and the sensitive mark set by MarkSensitive.
    auto cur = r.c.CurrentConfig();
    EXPECT_EQ(cur["api-token"].Source, "awsps");
    EXPECT_TRUE(cur["api-token"].Sensitive);

    // Both prefixes were read page by page, and only those two.
    std::vector<std::string> paths;
    // Each logged request's body is parsed to see which Path it asked for.
    for (const auto& q : s.requests()) paths.push_back(json::parse(q["body"].get<std::string>())["Path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/ks/a/", "/ks/a/", "/ks/a/", "/ks/b/", "/ks/b/", "/ks/b/", "/ks/b/"}));
}

TEST_F(ParameterStoreStandin, RegistryReportsStoreAndClientFailures) {
    StandinOptions o;
    o.params = json::array({param("/ks/a/binding", "from-a")});
    Standin s(o);
    ASSERT_TRUE(s.up());

    std::mutex mu;
    std::vector<std::string> lines;
    // The sink captures log lines from any thread under mu, so the ERROR line written for the
    // failed client can be checked.
    ks::log::SetSink([&](std::string_view l) {
        std::lock_guard<std::mutex> lk(mu);
        lines.emplace_back(l);
    });

    // The first entry of a name wins in the environment map, so put the wrong one first.
    auto env = envFor(s);
    // Index 1 is the correct secret from envFor; it is removed, and the wrong one goes in first.
    env.erase(env.begin() + 1);
    env.insert(env.begin(), "AWS_SECRET_ACCESS_KEY=theWrongSecretKeyForThisStandinXXXXXXXXX");
    Registry wrong(env);
    auto err = wrong.c.Parse({{"-parameter-store-prefix=/ks/a"}});
    ASSERT_TRUE(err);
    // rfind at position 0 returns 0 only when the text starts with this prefix.
    EXPECT_EQ(err.text().rfind("parameter store: GetParametersByPath /ks/a/: 400 Bad Request: "
                               "InvalidSignatureException: ",
                               0),
              0u)
        << err.text();
    EXPECT_EQ(err.text().find("theWrongSecretKey"), std::string::npos);
    // After the failed read, binding keeps its declared default of "".
    EXPECT_EQ(wrong.c.Get<std::string>("binding"), "");

    // Only the region is set, so no client can be made.
    Registry noCreds({"AWS_REGION=" + kRegion});
    err = noCreds.c.Parse({{"-parameter-store-prefix=/ks/a"}});
    // The error is fixed and generic; the missing variables are named only in the ERROR log line.
    EXPECT_EQ(err.text(), "Failed to create ssm client");
    // Reset before the lines are read, because the sink refers to mu and lines, which end with
    // this test.
    ks::log::ResetSink();
    bool logged = false;
    for (const auto& l : lines) {
        logged |= l.find("[ERROR]") != std::string::npos &&
                  l.find("parameter store: not set in the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY") !=
                      std::string::npos;
        EXPECT_EQ(l.find("theWrongSecretKey"), std::string::npos) << l;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
