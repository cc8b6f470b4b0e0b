// The API client against the HTTPS stand-in: paths, headers and JSON of every
// operation, answers good and bad, the read-only switch and the statistics.
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/http_curl.h"
#include "standin.h"

namespace ks::api {
namespace {

using ks::testing::LogRecorder;
using ks::testing::StandIn;
using ::testing::HasSubstr;

// The token is distinctive text, so the substring checks in the failure test can detect it if it
// shows up in any error text, log line or warning.
constexpr const char* kToken = "tok-5f3c9a1e-do-not-leak";

class ClientTest : public ::testing::Test {
protected:
    // The StandIn server and the transport are created once for the whole suite and shared by
    // every test. The transport trusts the server's CA file, so TLS verification succeeds against
    // the local HTTPS server.
    static void SetUpTestSuite() {
        standin_ = new StandIn();
        TransportOptions o;
        o.osRootsFile = standin_->caFile();
        // The shared_ptr is kept behind a raw heap pointer so that static storage can hold it.
        // TearDownTestSuite deletes it before the server.
        transport_ = new std::shared_ptr<HttpTransport>(NewCurlTransport(o));
    }
    static void TearDownTestSuite() {
        delete transport_;
        delete standin_;
    }
    // Each test starts with no rules, no recorded requests and a fresh client. Warnings from the
    // client's logger are collected in warnings_, so a test can check what was or wasn't reported.
    void SetUp() override {
        standin_->SetRules(nlohmann::json::object());
        standin_->ClearRequests();
        client_ = std::make_unique<Client>(kToken, standin_->base(), *transport_);
        client_->SetLogger([this](const std::string& w) { warnings_.push_back(w); });
    }
    // Expects exactly one recorded request and returns the last one. If nothing was recorded it
    // returns an empty object, so the field checks that follow fail instead of indexing an empty
    // vector.
    nlohmann::json OnlyRequest() {
        auto reqs = standin_->Requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? nlohmann::json::object() : reqs.back();
    }

    static StandIn* standin_;
    static std::shared_ptr<HttpTransport>* transport_;
    std::unique_ptr<Client> client_;
    std::vector<std::string> warnings_;
};
StandIn* ClientTest::standin_ = nullptr;
std::shared_ptr<HttpTransport>* ClientTest::transport_ = nullptr;

TEST_F(ClientTest, EveryOperationSendsItsPathHeadersAndJson) {
    struct Case {
        std::string name;
        std::function<ApiResponse(Client&)> call;
        std::string method, path, query, body;
    };
    // The fields are filled by position, and their order must match the keys of the expected
    // checkin body: pid, version, started, sha, ts, then tasks.
    AgentStatus status{42, "1.7.914", 1700000000, "abc123", 1700000060, {{"checkin", "OK", "", 1700000059}}};
    std::vector<AgentFeature> features = {{"capture", "Packet capture", "ok", "info", "", {}, 5},
                                          {"api", "d", "error", "high", "x", {{"k", "v"}}, 6}};
    // The expected report body replaces the non-empty value of the sensitive api-token entry with
    // "secret". It also shows secret-x as "secret", although that entry is not flagged sensitive.
    // The empty secret keeps its empty value, and empty sources and false sensitive flags are left
    // out of the JSON.
    std::map<std::string, ConfigElem> config = {{"api-token", {kToken, "cmdline", true}},
                                                {"empty-secret", {"", "", true}},
                                                {"log-level", {"4", "", false}},
                                                {"secret-x", {"hidden", "env", false}}};
    Event event;
    event.Start = 1700000000;
    event.UUID = "0123456789abcdef0123456789abcdef";
    event.Host = 7;
    event.Type = "agent.start";
    event.Metric = "m";
    event.Duration = 1.5;
    event.Level = "info";
    // The maximum 64-bit value is expected as the decimal string "18446744073709551615", not as a
    // JSON number. The query ids below are encoded the same way.
    event.Digest = 18446744073709551615ull;
    // The lone 0xff byte is not valid UTF-8. The expected body carries U+FFFD (bytes ef bf bd) in
    // its place.
    event.Message = "hello \xff";
    std::vector<Query> queries = {{18446744073709551615ull, 1700000001, "mysql", "SELECT ?"}, {1, 2, "mysql", "B"}};
    // The string is built with an explicit length because it holds a NUL byte. Its base64 is
    // "AAEC/w==": the first three bytes give AAEC, and the last byte 0xff gives "/w" plus two
    // pads.
    const std::string bin("\x00\x01\x02\xff", 4);

    // Each case names the call, the expected method, path, query string and uncompressed JSON
    // body. Event fields not set above, such as group "system", score 0 and meta "", are still
    // expected in the body. The two-byte profile fb ff splits into 6-bit groups 62, 63, 60, giving
    // "+/8=". The three bytes fb ef be give four groups of 62, "++++", so both of the alphabet's
    // last letters are covered.
    const std::vector<Case> cases = {
        {"checkin", [&](Client& c) { return c.CheckIn(7, "ks-mysql-query", status); }, "POST",
         "/v2/hosts/7/agents/ks-mysql-query/checkin", "",
         R"({"pid":42,"version":"1.7.914","started":1700000000,"sha":"abc123","ts":1700000060,)"
         R"("tasks":[{"name":"checkin","status":"OK","event":"","ts":1700000059}]})"},
        {"features", [&](Client& c) { return c.PublishFeatures(7, "ks-mysql-query", features); }, "POST",
         "/v2/hosts/7/agents/ks-mysql-query/features", "",
         R"([{"name":"capture","description":"Packet capture","state":"ok","severity":"info","extra":"","ts":5},)"
         R"({"name":"api","description":"d","state":"error","severity":"high","extra":"x","attributes":{"k":"v"},"ts":6}])"},
        {"get config",
         [&](Client& c) {
             // GetConfig writes into a map that lives only for this call. The case checks only the
             // request, and its expected body is "{}".
             std::map<std::string, std::string> out;
             return c.GetConfig(7, "ks-mysql-query", out);
         },
         "GET", "/v2/hosts/7/agents/ks-mysql-query/config", "", "{}"},
        {"report config", [&](Client& c) { return c.ReportConfig(7, "ks-mysql-query", config); }, "PUT",
         "/v2/hosts/7/agents/ks-mysql-query/config/current", "version=1",
         R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
         R"("empty-secret":{"value":"","sensitive":true},"log-level":{"value":"4"},)"
         R"("secret-x":{"value":"secret","source":"env"}}})"},
        {"profile", [&](Client& c) { return c.SendProfile(7, "ks-mysql-query", "cpu", bin); }, "POST",
         "/v2/hosts/7/agents/ks-mysql-query/profiles/cpu", "", R"("AAEC/w==")"},
        // The profile's base64 with every padding length and the alphabet's last letters.
        {"empty profile", [&](Client& c) { return c.SendProfile(7, "ks-mysql-query", "heap", ""); }, "POST",
         "/v2/hosts/7/agents/ks-mysql-query/profiles/heap", "", R"("")"},
        {"profile, two bytes", [&](Client& c) { return c.SendProfile(7, "ks-mysql-query", "cpu", "\xfb\xff"); }, "POST",
         "/v2/hosts/7/agents/ks-mysql-query/profiles/cpu", "", R"("+/8=")"},
        {"profile, three bytes", [&](Client& c) { return c.SendProfile(7, "ks-mysql-query", "cpu", "\xfb\xef\xbe"); },
         "POST", "/v2/hosts/7/agents/ks-mysql-query/profiles/cpu", "", R"("++++")"},
        {"profile, five bytes",
         [&](Client& c) { return c.SendProfile(7, "ks-mysql-query", "cpu", std::string("\x00\x01\x02\xff\x10", 5)); },
         "POST", "/v2/hosts/7/agents/ks-mysql-query/profiles/cpu", "", R"("AAEC/xA=")"},
        {"event", [&](Client& c) { return c.SendEvent(event); }, "POST", "/v2/events", "",
         R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":7,"type":"agent.start",)"
         R"("group":"system","metric":"m","duration":1.5,"level":"info","score":0,)"
         R"("digest":"18446744073709551615","message":"hello )"
         "\xef\xbf\xbd"
         R"(","meta":""})"},
        {"queries", [&](Client& c) { return c.BulkCreateQueries(queries); }, "PUT", "/v2/queries", "",
         R"([{"id":"18446744073709551615","created":1700000001,"type":"mysql","digest":"SELECT ?"},)"
         R"({"id":"1","created":2,"type":"mysql","digest":"B"}])"},
    };
    // The default answer is 200 with an empty body. Any body here would trigger an
    // unexpected-payload warning and fail the check at the end.
    standin_->SetRules({{"default", {{"status", 200}, {"body", ""}}}});
    for (const auto& c : cases) {
        standin_->ClearRequests();
        ApiResponse r = c.call(*client_);
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.statusCode, 200) << c.name;
        EXPECT_EQ(r.status, "200 OK") << c.name;
        auto req = OnlyRequest();
        EXPECT_EQ(req["method"], c.method) << c.name;
        EXPECT_EQ(req["path"], c.path) << c.name;
        EXPECT_EQ(req["query"], c.query) << c.name;
        // The body recorded by the server is the decompressed JSON. The client ends it with a
        // newline.
        EXPECT_EQ(req["body"], c.body + "\n") << c.name;
        EXPECT_EQ(StandIn::Header(req, "Authorization"), std::string("Bearer ") + kToken) << c.name;
        EXPECT_EQ(StandIn::Header(req, "User-Agent"), "kestrune-api-client/v0.2.4");
        EXPECT_EQ(StandIn::Header(req, "Accept"), "application/json");
        EXPECT_EQ(StandIn::Header(req, "Cache-Control"), "no-cache, no-store");
        EXPECT_EQ(StandIn::Header(req, "Pragma"), "no-cache");
        EXPECT_EQ(StandIn::Header(req, "Content-Type"), "application/json");
        EXPECT_EQ(StandIn::Header(req, "Content-Encoding"), "gzip") << c.name;
    }
    EXPECT_TRUE(warnings_.empty());
}

// 2xx answers such as 204 are not errors. 4xx and 5xx become errors that quote the status line and
// the number of bytes sent. A 301 is refused with status code 0 rather than being followed to its
// Location.
TEST_F(ClientTest, StatusesAboveTwoNinetyNineAreErrors) {
    struct Case {
        nlohmann::json rule;
        int code;
        std::string error;  // "" none; "N" is replaced by the bytes sent
    };
    const std::vector<Case> cases = {
        {{{"status", 204}}, 204, ""},
        {{{"status", 404}, {"body", "nothing here"}}, 404, "HTTP Status Code: 404 Not Found [sending N bytes]"},
        {{{"status", 500}}, 500, "HTTP Status Code: 500 Internal Server Error [sending N bytes]"},
        {{{"status", 401}}, 401, "HTTP Status Code: 401 Unauthorized [sending N bytes]"},
        {{{"status", 301}, {"headers", {{"Location", "https://elsewhere.invalid/"}}}},
         0,
         "api-client does not follow HTTP redirects"},
    };
    for (const auto& c : cases) {
        standin_->ClearRequests();
        standin_->SetRules({{"default", c.rule}});
        Event e;
        ApiResponse r = client_->SendEvent(e);
        auto req = OnlyRequest();
        std::string want = c.error;
        // Only the single character N is replaced. For example, "[sending N bytes]" becomes
        // "[sending 37 bytes]" if the server saw 37 raw bytes.
        if (auto n = want.find("N bytes"); n != std::string::npos)
            want.replace(n, 1, std::to_string(req["raw_length"].get<int>()));
        EXPECT_EQ(r.statusCode, c.code);
        if (want.empty()) {
            EXPECT_FALSE(r.err) << r.err.text();
        } else {
            ASSERT_TRUE(r.err) << c.rule.dump();
            EXPECT_THAT(r.err.text(), HasSubstr(want));
        }
    }
    // N is the compressed length, not the JSON's.
    EXPECT_LT(standin_->Requests().back()["raw_length"].get<size_t>(),
              standin_->Requests().back()["body"].get<std::string>().size());
    EXPECT_TRUE(warnings_.empty()) << warnings_[0];
}

// A JSON null body, an empty body and an empty object all decode to an empty map, and a null value
// becomes an empty string. Any non-string value, or a top level that is not an object, is refused
// with a message naming the JSON type. Two hundred thousand opening brackets must give a type
// error, not a crash.
TEST_F(ClientTest, ConfigurationAnswersAreDecodedOrRefused) {
    struct Case {
        std::string name, body;
        std::map<std::string, std::string> want;
        std::string error;  // substring; "" none
    };
    const std::vector<Case> cases = {
        {"map",
         R"({"log-level":"6","binding":"127.0.0.1:3306"})",
         {{"log-level", "6"}, {"binding", "127.0.0.1:3306"}},
         ""},
        {"empty object", "{}", {}, ""},
        {"null", "null", {}, ""},
        {"null value", R"({"a":null})", {{"a", ""}}, ""},
        {"empty body", "", {}, ""},
        {"number value", R"({"a":1})", {}, "json: cannot decode number into the string value of \"a\""},
        {"nested", R"({"a":{"b":"c"}})", {}, "json: cannot decode object into the string value of \"a\""},
        {"array", R"(["a"])", {}, "json: cannot decode array into a map of strings"},
        {"string", R"("a")", {}, "json: cannot decode string into a map of strings"},
        {"truncated", R"({"a":"b)", {}, "unexpected EOF"},
        {"truncated after a value", R"({"a":"b",)", {}, "unexpected EOF"},
        {"invalid", "nope", {}, "json: invalid answer: "},
        {"deep nesting", std::string(200000, '['), {}, "json: cannot decode array into a map of strings"},
        {"deep in a value", "{\"a\":" + std::string(200000, '['), {}, "json: cannot decode array"},
        {"not UTF-8", "{\"a\":\"\xff\xfe\"}", {}, "json: invalid answer: "},  // sent as hex
    };
    for (const auto& c : cases) {
        std::string hex;
        // Bodies are sent as hex so the server can return bytes that are not valid UTF-8, as well
        // as a completely empty body.
        for (unsigned char ch : c.body) hex += fmt::format("{:02x}", ch);
        standin_->SetRules({{"default", {{"status", 200}, {"body_hex", hex}}}});
        std::map<std::string, std::string> out;
        ApiResponse r = client_->GetConfig(1, "a", out);
        if (c.error.empty()) {
            EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
            EXPECT_EQ(out, c.want) << c.name;
        } else {
            ASSERT_TRUE(r.err) << c.name;
            EXPECT_THAT(r.err.text(), HasSubstr(c.error)) << c.name;
        }
    }
    // Decoding is no reason to warn about the answer.
    EXPECT_TRUE(warnings_.empty());
}

// Warnings quote the method, the path without its /v2 prefix and the body's byte length. Inside
// the quotes, control and non-ASCII bytes become dots and the text is cut at 50 characters. The
// 75-byte event body (1+4+1+5+1+2+1+60) shows ".line.break .. ", which is 15 characters, plus 35
// z.
TEST_F(ClientTest, UnexpectedAnswerBodiesAreReported) {
    standin_->SetRules({{"rules",
                         {{{"path", "/v2/hosts/1/agents/a/checkin"}, {"body", "ok"}},
                          {{"path", "/v2/events"}, {"body", "\x01line\nbreak \xc3\xa9 " + std::string(60, 'z')}},
                          {{"path", "/v2/queries"}, {"status", 500}, {"body", "failed"}}}}});
    EXPECT_FALSE(client_->CheckIn(1, "a", AgentStatus{}).err);
    EXPECT_FALSE(client_->SendEvent(Event{}).err);
    // Because the 500 answer is returned as an error, its "failed" body produces no warning. That
    // is why only two warnings are expected.
    EXPECT_TRUE(client_->BulkCreateQueries({}).err);  // an error: the body is not reported
    ASSERT_EQ(warnings_.size(), 2u);
    EXPECT_EQ(warnings_[0], "POST /hosts/1/agents/a/checkin unexpected payload[2] \"ok\"");
    EXPECT_EQ(warnings_[1], "POST /events unexpected payload[75] \".line.break .. " + std::string(35, 'z') + "\"");
    // Without a logger nothing is reported (and nothing breaks).
    client_->SetLogger(nullptr);
    EXPECT_FALSE(client_->CheckIn(1, "a", AgentStatus{}).err);
    EXPECT_EQ(warnings_.size(), 2u);
}

// In read-only mode, CheckIn, ReportConfig and SendEvent return a local 200 OK without sending
// anything or counting a request. GetConfig still goes to the server and is counted.
TEST_F(ClientTest, ReadOnlyAnswersWritesLocally) {
    client_->SetReadOnly(true);
    ApiResponse r = client_->CheckIn(1, "a", AgentStatus{});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_FALSE(client_->ReportConfig(1, "a", {}).err);
    EXPECT_FALSE(client_->SendEvent(Event{}).err);
    EXPECT_TRUE(standin_->Requests().empty());
    EXPECT_EQ(client_->GetStats().requestCount, 0u);
    std::map<std::string, std::string> out;
    EXPECT_FALSE(client_->GetConfig(1, "a", out).err);
    EXPECT_EQ(standin_->Requests().size(), 1u);
    EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

// bytesSent and each area's total add up the raw, compressed lengths the server received. The area
// is the path segment after /v2, for example "hosts" for a checkin.
TEST_F(ClientTest, StatisticsPerAreaAndForTheProcess) {
    ApiStats before = GetProcessStats();
    client_->SendEvent(Event{});
    client_->SendEvent(Event{});
    client_->CheckIn(1, "a", AgentStatus{});
    client_->BulkCreateQueries({});
    auto reqs = standin_->Requests();
    ASSERT_EQ(reqs.size(), 4u);
    uint64_t events = reqs[0]["raw_length"].get<uint64_t>() + reqs[1]["raw_length"].get<uint64_t>();
    uint64_t hosts = reqs[2]["raw_length"];
    uint64_t queries = reqs[3]["raw_length"];
    ApiStats s = client_->GetStats();
    EXPECT_EQ(s.requestCount, 4u);
    EXPECT_EQ(s.bytesSent, events + hosts + queries);
    EXPECT_EQ(s.bytesPerArea,
              (std::map<std::string, uint64_t>{{"events", events}, {"hosts", hosts}, {"queries", queries}}));

    // A failed request counts as a request too.
    Client other(kToken, "https://127.0.0.1:" + std::to_string(ks::testing::FreePort()), *transport_);
    EXPECT_TRUE(other.SendEvent(Event{}).err);
    ApiStats o = other.GetStats();
    EXPECT_EQ(o.requestCount, 1u);
    ApiStats sum = GetProcessStats();
    EXPECT_EQ(sum.requestCount - before.requestCount, 5u);
    // Process-wide event bytes grow by this client's two events plus whatever the failed client
    // recorded for events.
    EXPECT_EQ(sum.bytesPerArea["events"] - before.bytesPerArea["events"], events + o.bytesPerArea["events"]);
    // A client that goes keeps its share of the sum.
    client_.reset();
    EXPECT_EQ(GetProcessStats().requestCount, sum.requestCount);
}

TEST_F(ClientTest, GzipCanBeTurnedOffAndItsLevelIsChecked) {
    client_->SetGzip(false);
    client_->SendEvent(Event{});
    auto req = OnlyRequest();
    // The StandIn helper returns "<absent>" for a missing header. Without gzip, the raw length
    // equals the JSON length, and bytesSent counts exactly those bytes.
    EXPECT_EQ(StandIn::Header(req, "Content-Encoding"), "<absent>");
    EXPECT_EQ(req["raw_length"].get<size_t>(), req["body"].get<std::string>().size());
    EXPECT_EQ(client_->GetStats().bytesSent, req["raw_length"].get<uint64_t>());

    client_->SetGzip(true);
    // Levels 0, 1 and 9 are accepted. Level 10 fails with the gzip error before any request is
    // made, which the empty request list confirms.
    for (int level : {0, 1, 9}) {
        client_->SetCompressionLevel(level);
        EXPECT_FALSE(client_->SendEvent(Event{}).err) << level;
    }
    standin_->ClearRequests();
    client_->SetCompressionLevel(10);
    ApiResponse r = client_->SendEvent(Event{});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "gzip: invalid compression level: 10");
    EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(ClientTest, FailuresKeepTheTokenOutOfEverything) {
    LogRecorder logs;
    std::vector<std::string> errors;
    // The 300 ms timeout is far shorter than the delay rule on /v2/events, so that request times
    // out.
    client_->SetTimeout(std::chrono::milliseconds(300));
    standin_->SetRules({{"rules",
                         {{{"path", "/v2/events"}, {"delay", 2}},
                          {{"path", "/v2/queries"}, {"status", 401}, {"body", kToken}},
                          {{"path_prefix", "/v2/hosts/"}, {"status", 302}, {"headers", {{"Location", "/v2/x"}}}}}}});
    errors.push_back(client_->SendEvent(Event{}).err.text());
    errors.push_back(client_->BulkCreateQueries({}).err.text());
    errors.push_back(client_->CheckIn(1, "a", AgentStatus{}).err.text());
    std::map<std::string, std::string> out;
    errors.push_back(client_->GetConfig(1, "a", out).err.text());
    Client closed(kToken, "https://127.0.0.1:" + std::to_string(ks::testing::FreePort()), *transport_);
    errors.push_back(closed.CheckIn(1, "a", AgentStatus{}).err.text());
    EXPECT_THAT(errors[0], HasSubstr("request timed out after 300ms"));
    EXPECT_THAT(errors[1], HasSubstr("401 Unauthorized"));
    EXPECT_THAT(errors[2], HasSubstr("api-client does not follow HTTP redirects"));
    EXPECT_THAT(errors[4], HasSubstr("connection refused"));
    // Every error text, including the 401 answer whose body is the token itself, must leave the
    // token out. Log lines and collected warnings must also leave it out.
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr(kToken)));
    EXPECT_FALSE(logs.Lines().empty());
    EXPECT_THAT(logs.All(), ::testing::Not(HasSubstr(kToken)));
    for (const auto& w : warnings_) EXPECT_THAT(w, ::testing::Not(HasSubstr(kToken)));
}

// A thousand identifiers must each be 32 lowercase hex characters, and all of them must differ,
// which the set size of 1000 checks.
TEST(EventIdTest, ThirtyTwoHexCharactersFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = NewEventId();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ks::api
