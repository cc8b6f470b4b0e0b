/*
 * Tests the gob codec shared with a Go peer. Decoding runs through MetricAgentDataReader, or
 * through MessageReader plus Decoder, and all of them pull bytes from a Reader callback.
 * QuerySampleEncoder and MetricAgentDataEncoder push each finished piece to a writer callback that
 * returns an Error. Inputs come from fixture files, from streams hand-built with PutUint, PutInt
 * and PutBytes, and, when KS_REQUIRE_GOPEER yields the peer, from the peer itself over files and
 * Unix sockets. Query samples are compared as JSON strings built by Json, so our decoder, the
 * fixtures and the peer's output meet in one form.
 */
#include "delivery/gob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "delivery/gob_decoder.h"
#include "delivery/gob_wire.h"
#include "gopeer.h"

// posix_spawn is handed this, so the peer runs with the test's own environment.
extern char** environ;

namespace ks::gob {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits the peer's JSON-lines output into lines without their newline characters. A missing file
// gives no lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Loads a file from the gob folder under the KS_TEST_DATA directory.
std::string Fixture(const char* name) { return ReadFile(std::string(KS_TEST_DATA) + "/gob/" + name); }

// A Reader over bytes in memory handing out at most `chunk` bytes per call, so that
// messages straddle reads.
Reader MemReader(std::string data, size_t chunk) {
    // Position and data sit behind shared pointers, so every copy of the returned Reader advances
    // the same cursor.
    auto pos = std::make_shared<size_t>(0);
    auto buf = std::make_shared<std::string>(std::move(data));
    return [pos, buf, chunk](char* out, size_t n) -> Result<size_t> {
        // Once every byte has been handed out, each further call reports Eof.
        if (*pos >= buf->size()) return Error::Eof();
        // Example: with n = 4096, chunk = 7 and 10 bytes left, k = 7, and the next call gets the
        // last 3.
        const size_t k = std::min({n, chunk, buf->size() - *pos});
        std::memcpy(out, buf->data() + *pos, k);
        *pos += k;
        return k;
    };
}

// The result of draining a MetricAgentDataReader: the records in stream order and the error that
// stopped it.
struct ReadAll {
    std::vector<MetricAgentData> records;
    Error end;  // what ended the stream
};

// Calls Next until it fails, so end is always set. Callers use is_eof to tell a clean end between
// records from a failure.
ReadAll ReadAgentData(std::string data, size_t chunk = 4096) {
    MetricAgentDataReader r(MemReader(std::move(data), chunk));
    ReadAll out;
    for (;;) {
        auto d = r.Next();
        if (!d) {
            out.end = d.error();
            return out;
        }
        out.records.push_back(*d);
    }
}

// Compact Type|Name|Value form used to compare records. Newlines inside Value are kept as they
// are.
std::string Quote(const MetricAgentData& d) { return std::to_string(d.Type) + "|" + d.Name + "|" + d.Value; }

// The six records of metric_agent_data.gob in stream order, in Quote form.
const std::vector<std::string> kFixtureRecords = {
    "1|sql_mode|STRICT_TRANS_TABLES,ANSI_QUOTES",
    "1|version|10.11.19-MariaDB",
    "2|127.0.0.1:50312|42\napp\nshop\n12345678901234567890\n31",
    "2|[::1]:50400|7\nreport\n\n0\n0",
    "9|future|kind",
    "1|sql_mode|STRICT_TRANS_TABLES",
};

std::vector<std::string> Quoted(const std::vector<MetricAgentData>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(Quote(d));
    return out;
}

TEST(GobMetricAgentData, FixtureInChunksOfAnySize) {
    // Chunk sizes from one byte up to a full read place the split points inside length prefixes
    // and bodies alike. The records and the clean end must not depend on them.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        auto got = ReadAgentData(Fixture("metric_agent_data.gob"), chunk);
        EXPECT_EQ(Quoted(got.records), kFixtureRecords);
        EXPECT_TRUE(got.end.is_eof()) << got.end.text();
    }
}

// Cutting the stream anywhere yields the records before the cut, then EOF when the cut
// falls between records and an error everywhere else.
TEST(GobMetricAgentData, FixtureCutAtEveryByte) {
    const std::string full = Fixture("metric_agent_data.gob");
    // Message ends, from the length prefixes (all one byte in this stream); the first
    // message defines the type, every later one is a record.
    std::vector<size_t> ends;
    // Each step skips the length byte plus the body it counts. A first byte of 5 puts the next
    // message at offset 6.
    for (size_t p = 0; p < full.size();) {
        p += 1 + static_cast<uint8_t>(full[p]);
        ends.push_back(p);
    }
    // Seven messages means one type definition and six records. The last one ending exactly at the
    // end of the file confirms the one-byte-length assumption for this fixture.
    ASSERT_EQ(ends.size(), 7u);
    ASSERT_EQ(ends.back(), full.size());
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto got = ReadAgentData(full.substr(0, cut));
        size_t complete = 0;
        // A cut at zero is an empty stream, which counts as a clean end.
        bool atBoundary = cut == 0;
        // k starts at 1 because the type message ends no record. A cut right after it is not a
        // boundary either, since types without a value are reported as an error.
        for (size_t k = 1; k < ends.size(); ++k) {
            if (ends[k] <= cut) ++complete;
            if (ends[k] == cut) atBoundary = true;
        }
        EXPECT_EQ(got.records.size(), complete);
        EXPECT_EQ(got.end.is_eof(), atBoundary) << got.end.text();
        // Every run ends with a set error, EOF included, because the reader only stops when Next
        // fails.
        EXPECT_TRUE(static_cast<bool>(got.end));
    }
}

// The Go-side record, printed the way the peer prints samples (encoding/json of the Go
// type): byte slices in base64, absent slices, maps and pointers as null. Strings here
// are plain ASCII, which JSON leaves as they are.
std::string Base64(std::string_view in) {
    // Standard base64 alphabet with padding, the form Go's encoding/json uses for byte slices.
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each whole group of three input bytes becomes four characters. The loop stops with zero, one
    // or two bytes left.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<uint8_t>(in[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(in[i + 1])} << 8) | static_cast<uint8_t>(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One leftover byte gives two characters and two pads, e.g. "a" becomes "YQ==". Two leftover
    // bytes give three characters and one pad.
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v =
            (uint32_t{static_cast<uint8_t>(in[i])} << 16) | (uint32_t{static_cast<uint8_t>(in[i + 1])} << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

std::string Str(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Only the quote and the backslash are escaped; every other byte is copied as is.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Num(double f) {  // the values used here print the same in Go's JSON
    char buf[64];
    // Fixed notation with the shortest digits that round-trip, e.g. 2.5 gives "2.5" and
    // 1234567.875 gives "1234567.875".
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string Json(const QuerySample& s) {
    // The result is compared with the peer's lines character for character, so field names, their
    // order and the null cases must agree with what the peer prints.
    std::string o = "{\"Query\":" + std::to_string(s.Query) + ",\"Database\":" + Str(s.Database) +
                    ",\"User\":" + Str(s.User) + ",\"Origin\":" + Str(s.Origin) +
                    ",\"ApplicationName\":" + Str(s.ApplicationName) + ",\"Host\":" + std::to_string(s.Host) +
                    ",\"Ts\":" + std::to_string(s.Ts) + ",\"Latency\":" + Num(s.Latency) +
                    ",\"Text\":" + (s.Text.empty() ? "null" : "\"" + Base64(s.Text) + "\"") +
                    ",\"Truncated\":" + (s.Truncated ? "true" : "false") + ",\"SampleError\":" + Str(s.SampleError) +
                    ",\"SampleWarnings\":" + std::to_string(s.SampleWarnings) + ",\"Plan\":null,\"FailedRules\":";
    // An empty FailedRules prints as null, as Go prints a nil slice, so an empty list and an
    // absent list look the same.
    if (s.FailedRules.empty()) {
        o += "null";
    } else {
        o += "[";
        for (size_t k = 0; k < s.FailedRules.size(); ++k) {
            o += (k ? "," : "") + std::string("{\"Id\":") + Str(s.FailedRules[k].Id) +
                 ",\"Message\":" + Str(s.FailedRules[k].Message) + "}";
        }
        o += "]";
    }
    o += ",\"ExplainError\":";
    // A set ExplainErr prints as an object even when all its fields are zero, which keeps a set
    // pointer to a zero record apart from an unset one.
    if (s.ExplainErr) {
        o += "{\"Code\":" + std::to_string(s.ExplainErr->Code) + ",\"CodeStr\":" + Str(s.ExplainErr->CodeStr) +
             ",\"Message\":" + Str(s.ExplainErr->Message) + "}";
    } else {
        o += "null";
    }
    o += ",\"ConnectionId\":" + Str(s.ConnectionId) + ",\"Internal\":";
    // Each Internal value is base64 like Text, and entries follow the container's iteration order.
    if (s.Internal.empty()) {
        o += "null";
    } else {
        o += "{";
        bool first = true;
        for (const auto& [k, v] : s.Internal) {
            o += (first ? "" : ",") + Str(k) + ":\"" + Base64(std::string(v.begin(), v.end())) + "\"";
            first = false;
        }
        o += "}";
    }
    return o + ",\"TextEmptyReason\":" + Str(s.TextEmptyReason) + "}";
}

// The samples expected from query_samples.gob, in order. They also serve as encoder input and as
// the payload sent to the peer over sockets.
std::vector<QuerySample> FixtureSamples() {
    QuerySample a;
    a.Query = 0x8f3a1c2d4e5f6071;
    a.Database = "shop";
    a.User = "app";
    a.Origin = "127.0.0.1:50312";
    a.Host = 7;
    a.Ts = 1765000000;
    a.Latency = 0.000123;
    a.Text = "SELECT * FROM t WHERE id = 42";
    a.ConnectionId = "42";
    QuerySample b;
    // The largest uint64 must survive decoding unchanged.
    b.Query = std::numeric_limits<uint64_t>::max();
    b.Database = "inventory";
    b.User = "other";
    b.Origin = "[::1]:50400";
    b.Host = 7;
    b.Ts = 1765000001;
    b.Latency = 2.5;
    // The explicit length of three keeps the trailing NUL byte in Text.
    b.Text = std::string("\xC3\xA9\x00", 3);
    b.Truncated = true;
    b.SampleError = "1064";
    b.SampleWarnings = 3;
    b.Internal["k"] = {'v'};
    QuerySample c;
    c.Query = 1;
    c.Host = 7;
    c.Ts = 1765000002;
    // c has no Text, so Json prints null for it, and it carries only the reason Text is empty.
    c.TextEmptyReason = "sampling-disabled";
    return {a, b, c};
}

TEST(GobQuerySample, FixtureDecodesExactly) {
    // DecodeAll gives the raw values. The loop below decodes again message by message so that the
    // Decoder keeps the type table for the checks at the end.
    auto values = DecodeAll(Fixture("query_samples.gob"));
    ASSERT_TRUE(values.ok()) << values.error().text();
    ASSERT_EQ(values->size(), 3u);
    // The types as Go described them: the record's own type id is reused by each value.
    Decoder types;
    std::vector<std::string> got;
    const std::string stream = Fixture("query_samples.gob");
    size_t pos = 0;
    MessageReader msgs(MemReader(stream, 4096));
    for (;;) {
        auto m = msgs.Next();
        if (!m) {
            ASSERT_TRUE(m.error().is_eof()) << m.error().text();
            break;
        }
        // The callback lets Message pull further messages when a value continues past the current
        // one. A message that only defines types yields an empty optional and is skipped.
        auto v = types.Message(*m, [&] { return msgs.Next(); });
        ASSERT_TRUE(v.ok()) << v.error().text();
        if (!v->has_value()) continue;
        auto s = ToQuerySample(**v, types);
        ASSERT_TRUE(s.ok()) << s.error().text();
        got.push_back(Json(*s));
        ++pos;
    }
    std::vector<std::string> want;
    for (const auto& s : FixtureSamples()) want.push_back(Json(s));
    EXPECT_EQ(got, want);
    // Plan is an interface, FailedRules a slice of structs, ExplainError a (pointed-to)
    // struct, Internal a map of byte slices.
    const WireType* rec = types.Type((*values)[0].type_id);
    ASSERT_NE(rec, nullptr);
    // Maps each field name to its type id; the record has 18 fields.
    std::map<std::string, int64_t> fields(rec->fields.begin(), rec->fields.end());
    ASSERT_EQ(fields.size(), 18u);
    // An interface field carries the fixed interface id instead of a defined type.
    EXPECT_EQ(fields["Plan"], kInterfaceId);
    const WireType* rules = types.Type(fields["FailedRules"]);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->form, WireType::Form::Slice);
    const WireType* rule = types.Type(rules->elem);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->form, WireType::Form::Struct);
    const WireType* explain = types.Type(fields["ExplainError"]);
    ASSERT_NE(explain, nullptr);
    EXPECT_EQ(explain->name, "ExplainError");
    // The first field of ExplainError is Code, typed as a signed integer.
    EXPECT_EQ(explain->fields.front(), (std::pair<std::string, int64_t>{"Code", kIntId}));
    const WireType* internal = types.Type(fields["Internal"]);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->form, WireType::Form::Map);
    EXPECT_EQ(internal->key, kStringId);
    EXPECT_EQ(internal->elem, kBytesId);
}

TEST(GobDecoder, InterfaceValuesWithTypesDefinedInside) {
    auto values = DecodeAll(Fixture("interfaces.gob"));
    ASSERT_TRUE(values.ok()) << values.error().text();
    ASSERT_EQ(values->size(), 3u);
    // An interface value names its concrete type in str and holds the value itself as the single
    // element of elems.
    const Value* any = (*values)[0].Field("Any");
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->kind, Kind::Interface);
    EXPECT_EQ(any->str, "int");
    ASSERT_EQ(any->elems.size(), 1u);
    EXPECT_EQ(any->elems[0].i, 42);

    any = (*values)[1].Field("Any");
    ASSERT_NE(any, nullptr);
    // A struct type defined inside the stream for the interface decodes with its fields reachable
    // by name.
    EXPECT_EQ(any->str, "main.P");
    ASSERT_EQ(any->elems.size(), 1u);
    const Value* x = any->elems[0].Field("X");
    const Value* y = any->elems[0].Field("Y");
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->i, 3);
    EXPECT_EQ(y->i, 4);

    any = (*values)[2].Field("Any");
    ASSERT_NE(any, nullptr);
    // For a slice, the one element is the slice itself, whose own elems are the strings.
    EXPECT_EQ(any->str, "[]string");
    ASSERT_EQ(any->elems.size(), 1u);
    ASSERT_EQ(any->elems[0].elems.size(), 1u);
    EXPECT_EQ(any->elems[0].elems[0].str, "a");

    // Only Type is shared with MetricAgentData; the interface field is skipped.
    auto got = ReadAgentData(Fixture("interfaces.gob"));
    ASSERT_EQ(got.records.size(), 3u) << got.end.text();
    // The second record keeps its Type of 2 even though its interface field was skipped.
    EXPECT_EQ(got.records[1].Type, 2);
    EXPECT_TRUE(got.end.is_eof());
}

// A sample with every field set and several values at the limits of their types.
QuerySample FullSample() {
    QuerySample s;
    s.Query = std::numeric_limits<uint64_t>::max();
    s.Database = "shop";
    s.User = "app";
    s.Origin = "127.0.0.1:50312";
    s.ApplicationName = "billing";
    s.Host = 1234567890123;
    s.Ts = std::numeric_limits<uint32_t>::max();
    s.Latency = 0.000123;
    // Fifteen bytes, given explicitly so the embedded NUL and the bytes after it stay in Text.
    s.Text = std::string("\xff\xfeSEL\0ECT \xc3\xa9 'x'\n", 15);
    s.Truncated = true;
    s.SampleError = "1064";
    s.SampleWarnings = std::numeric_limits<uint32_t>::max();
    // Includes a rule whose fields are both empty, which must still keep its slot in the list.
    s.FailedRules = {{"r1", "too slow"}, {"", ""}, {"r3", ""}};
    s.ExplainErr = ExplainError{-42, "E42", "no plan"};
    s.ConnectionId = "42";
    s.Internal = {{"k", {0, 1, 255}}, {"stmt", {'s', 0}}};
    s.TextEmptyReason = "why";
    return s;
}

// Samples covering every field, zero values, and a set pointer to a zero record.
std::vector<QuerySample> EncoderCases() {
    std::vector<QuerySample> v;
    v.push_back(FullSample());
    v.push_back(QuerySample{});  // every field zero: only the end mark is sent
    QuerySample zeroExplain;
    // A set pointer to a zero ExplainError must come back set, so Json prints an object rather
    // than null.
    zeroExplain.ExplainErr = ExplainError{};
    zeroExplain.Latency = 2.5;
    v.push_back(zeroExplain);
    QuerySample nul;
    // A Text of one NUL byte is not empty, so it must come back as base64 rather than null.
    nul.Text = std::string(1, '\0');
    nul.Query = 1;
    nul.Ts = 1;
    v.push_back(nul);
    QuerySample neg;
    // The most negative int64 exercises the extreme of the signed encoding.
    neg.ExplainErr = ExplainError{std::numeric_limits<int64_t>::min(), "", ""};
    neg.Latency = 1234567.875;
    v.push_back(neg);
    for (const auto& s : FixtureSamples()) v.push_back(s);
    return v;
}

std::string EncodeAll(const std::vector<QuerySample>& samples) {
    // Appends every write the encoder makes to one string. Each Encode must return no error.
    std::string out;
    QuerySampleEncoder enc([&](std::string_view b) {
        out.append(b);
        return Error();
    });
    for (const auto& s : samples) {
        auto e = enc.Encode(s);
        EXPECT_FALSE(e) << e.text();
    }
    return out;
}

// Decodes a stream with our own MessageReader and Decoder into Json lines. On any failure it
// records the failure and returns the lines so far, so the comparison shows where decoding
// stopped.
std::vector<std::string> DecodeOurs(const std::string& stream) {
    Decoder types;
    MessageReader msgs(MemReader(stream, 4096));
    std::vector<std::string> got;
    for (;;) {
        auto m = msgs.Next();
        if (!m) {
            EXPECT_TRUE(m.error().is_eof()) << m.error().text();
            return got;
        }
        auto v = types.Message(*m, [&] { return msgs.Next(); });
        if (!v) {
            ADD_FAILURE() << v.error().text();
            return got;
        }
        // Messages that only define types carry no sample.
        if (!v->has_value()) continue;
        auto s = ToQuerySample(**v, types);
        if (!s) {
            ADD_FAILURE() << s.error().text();
            return got;
        }
        got.push_back(Json(*s));
    }
}

TEST(GobQuerySampleEncoder, OwnDecoderReadsBack) {
    const auto cases = EncoderCases();
    std::vector<std::string> want;
    for (const auto& s : cases) want.push_back(Json(s));
    // Every case, zero and extreme values included, must read back to the same Json line.
    EXPECT_EQ(DecodeOurs(EncodeAll(cases)), want);
}

TEST(GobQuerySampleEncoder, TypesOnceThenOneMessagePerSample) {
    std::vector<std::string> writes;
    QuerySampleEncoder enc([&](std::string_view b) {
        writes.emplace_back(b);
        return Error();
    });
    ASSERT_FALSE(enc.Encode(QuerySample{}));
    ASSERT_FALSE(enc.Encode(QuerySample{}));
    // One writer call per Encode, with the first call carrying the type definitions together with
    // its sample.
    ASSERT_EQ(writes.size(), 2u);
    // A zero sample: length 3, type id 65, end mark.
    EXPECT_EQ(writes[1], std::string("\x03\xff\x82\x00", 4));
    EXPECT_GT(writes[0].size(), writes[1].size());
    // The first write ends with the same four bytes as the second, so the type definitions come
    // before the first sample and are not repeated.
    EXPECT_EQ(writes[0].substr(writes[0].size() - 4), writes[1]);
}

TEST(GobQuerySampleEncoder, WriteErrorBreaksTheStream) {
    int calls = 0;
    QuerySampleEncoder enc([&](std::string_view) {
        ++calls;
        return Error("broken pipe");
    });
    // The writer's error comes back unchanged from the first Encode.
    EXPECT_EQ(enc.Encode(QuerySample{}).text(), "broken pipe");
    // Type descriptions may be half-written: nothing more goes onto this stream.
    EXPECT_TRUE(static_cast<bool>(enc.Encode(QuerySample{})));
    // The second Encode fails without calling the writer at all.
    EXPECT_EQ(calls, 1);
}

TEST(GobQuerySampleEncoder, OversizedSampleRefusedStreamGoesOn) {
    std::string out;
    QuerySampleEncoder enc([&](std::string_view b) {
        out.append(b);
        return Error();
    });
    QuerySample big;
    big.Text.assign(kMaxMessageSize, 'x');  // with the other fields, over the cap
    const auto err = enc.Encode(big);
    // The sample is refused before anything is written, not even the type definitions.
    EXPECT_NE(err.text().find("too large"), std::string::npos) << err.text();
    EXPECT_TRUE(out.empty());
    const auto samples = FixtureSamples();
    // Later samples go through normally, and the stream decodes as if the big one had never been
    // offered.
    for (const auto& s : samples) ASSERT_FALSE(enc.Encode(s));
    std::vector<std::string> want;
    for (const auto& s : samples) want.push_back(Json(s));
    EXPECT_EQ(DecodeOurs(out), want);
}

// Runs the peer to completion and returns its exit status.
int RunPeer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is used as a path with no PATH search. A failed spawn returns -1.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    // Blocks until the peer exits. A peer ended by a signal also yields -1.
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/ks-gob-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // Errors while removing the tree are ignored, so the destructor never throws.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(GobQuerySampleEncoder, GoDecodesWhatWeWrite) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    const auto cases = EncoderCases();
    const std::string file = (dir.path / "samples.gob").string();
    std::ofstream(file, std::ios::binary) << EncodeAll(cases);
    const std::string out = (dir.path / "out.jsonl").string();
    // The peer decodes the file and writes one JSON line per sample.
    ASSERT_EQ(RunPeer({peer, "-decode", file, "-out", out}), 0);
    std::vector<std::string> want;
    for (const auto& s : cases) want.push_back(Json(s));
    EXPECT_EQ(ReadLines(out), want);
}

TEST(GobQuerySampleEncoder, GoDecodesALongStream) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    std::vector<QuerySample> cases;
    for (uint32_t k = 0; k < 5000; ++k) {
        // Every seventh sample starts full and the rest start from zero. Query, Ts, Latency and
        // Text then vary with k, Text by up to 299 padding characters.
        QuerySample s = k % 7 == 0 ? FullSample() : QuerySample{};
        s.Query = uint64_t{k} * 0x9e3779b97f4a7c15ULL;
        s.Ts = 1765000000 + k;
        s.Latency = k * 0.5;
        s.Text = "SELECT " + std::to_string(k) + std::string(k % 300, 'x');
        cases.push_back(s);
    }
    const std::string file = (dir.path / "samples.gob").string();
    std::ofstream(file, std::ios::binary) << EncodeAll(cases);
    const std::string out = (dir.path / "out.jsonl").string();
    ASSERT_EQ(RunPeer({peer, "-decode", file, "-out", out}), 0);
    const auto lines = ReadLines(out);
    ASSERT_EQ(lines.size(), cases.size());
    // The ASSERT stops at the first differing line and reports its index.
    for (size_t k = 0; k < cases.size(); ++k) ASSERT_EQ(lines[k], Json(cases[k])) << k;
}

// A real Unix socket: the Go peer dials, sends agent data with its own encoder and at the
// same time reads the samples we send back.
TEST(GobMetricAgentData, FromGoPeerOverUnixSocket) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    const std::string sock = (dir.path / "ipc").string();
    const std::string recs = (dir.path / "recs.jsonl").string();
    // Includes an all-zero record and a Type of 255 whose name is given as a JSON escape. The peer
    // sends that name as UTF-8 bytes, hence the two-byte ending in the expected Quote.
    std::ofstream(recs) << R"({"Type":1,"Name":"sql_mode","Value":"STRICT_TRANS_TABLES,ANSI_QUOTES"})"
                           "\n"
                        << R"({"Type":2,"Name":"127.0.0.1:50312","Value":"42\napp\nshop\n0\n1"})"
                           "\n"
                        << R"({"Type":0,"Name":"","Value":""})"
                           "\n"
                        << R"({"Type":255,"Name":"caf\u00e9","Value":"x"})"
                           "\n";
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of one suffices because the peer makes a single connection.
    ASSERT_EQ(::listen(lfd, 1), 0);

    const std::string out = (dir.path / "out.jsonl").string();
    std::vector<std::string> args = {peer, "-dial", sock, "-send", recs, "-out", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // If the test returns early while the peer still runs, WNOHANG reports 0, and the peer is then
    // killed and reaped so it does not outlive the test.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};

    // Blocks until the spawned peer dials in. The listening socket is closed right after, since no
    // second connection is expected.
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};  // a stuck peer fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A read of zero bytes is the peer's end of stream. A failure, the receive timeout included,
    // becomes an error carrying the errno text.
    MetricAgentDataReader reader([fd](char* buf, size_t n) -> Result<size_t> {
        const ssize_t r = ::read(fd, buf, n);
        if (r == 0) return Error::Eof();
        if (r < 0) return Error(std::strerror(errno));
        return static_cast<size_t>(r);
    });
    std::vector<std::string> got;
    // Reads exactly the four records from recs; the connection stays open for the samples sent
    // back.
    for (int k = 0; k < 4; ++k) {
        auto d = reader.Next();
        ASSERT_TRUE(d.ok()) << d.error().text();
        got.push_back(Quote(*d));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1|sql_mode|STRICT_TRANS_TABLES,ANSI_QUOTES",
                                             "2|127.0.0.1:50312|42\napp\nshop\n0\n1", "0||", "255|caf\xc3\xa9|x"}));

    QuerySampleEncoder enc([fd](std::string_view b) {
        while (!b.empty()) {
            // send may write only part of the buffer, so the loop sends the rest. MSG_NOSIGNAL
            // turns a closed peer into an error instead of SIGPIPE.
            const ssize_t w = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
            if (w < 0) return Error(std::strerror(errno));
            b.remove_prefix(static_cast<size_t>(w));
        }
        return Error();
    });
    const auto samples = FixtureSamples();
    // After the samples, the write side is shut down so the peer sees our end while we can still
    // read its close.
    for (const auto& s : samples) ASSERT_FALSE(enc.Encode(s));
    ::shutdown(fd, SHUT_WR);
    // The peer prints the samples, sees our end and closes: a clean end for us.
    auto end = reader.Next();
    EXPECT_TRUE(end.error().is_eof()) << end.error().text();
    ::close(fd);
    int st = 0;
    // The peer must exit on its own with status 0 once both directions are done.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::vector<std::string> want;
    for (const auto& s : samples) want.push_back(Json(s));
    EXPECT_EQ(ReadLines(out), want);
}

// Many records from Go's encoder, some longer than the read buffer.
TEST(GobMetricAgentData, LongStreamFromGo) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    const std::string recs = (dir.path / "recs.jsonl").string();
    std::vector<std::string> want;
    {
        std::ofstream f(recs);
        for (int k = 0; k < 300; ++k) {
            // Values run from a few to nearly 9000 padding characters plus the index, so many
            // records exceed the 100-byte chunk and some exceed the 4096-byte one.
            const std::string value = std::string(static_cast<size_t>(k * 37 % 9000), 'v') + std::to_string(k);
            f << R"({"Type":)" << k % 3 << R"(,"Name":"var)" << k << R"(","Value":")" << value << "\"}\n";
            want.push_back(std::to_string(k % 3) + "|var" + std::to_string(k) + "|" + value);
        }
    }
    const std::string file = (dir.path / "data.gob").string();
    // The peer writes the records to a file with Go's encoder; no socket is involved.
    ASSERT_EQ(RunPeer({peer, "-encode-data", file, "-send", recs}), 0);
    for (size_t chunk : {size_t{100}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        auto got = ReadAgentData(ReadFile(file), chunk);
        EXPECT_EQ(Quoted(got.records), want);
        EXPECT_TRUE(got.end.is_eof()) << got.end.text();
    }
}

// The peer's listening mode, as an agent meets it: it accepts one connection after
// another, sends its records on each and prints the samples of each.
TEST(GobMetricAgentData, GoPeerListensForOneConnectionAfterAnother) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    const std::string sock = (dir.path / "run" / "ipc").string();  // folder made by the peer
    const std::string recs = (dir.path / "recs.jsonl").string();
    std::ofstream(recs) << R"({"Type":1,"Name":"sql_mode","Value":"ANSI_QUOTES"})"
                           "\n";
    const std::string out = (dir.path / "out.jsonl").string();
    std::vector<std::string> args = {peer, "-listen", sock, "-send", recs, "-out", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    struct Reap {
        pid_t pid;
        // Kills and reaps the peer unconditionally; this test never waits for it to exit on its
        // own.
        ~Reap() { ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0); }
    } reap{pid};

    const auto samples = FixtureSamples();
    for (size_t conn = 0; conn < samples.size(); ++conn) {
        SCOPED_TRACE(conn);
        int fd = -1;
        // Allows up to 200 attempts 50 ms apart, about ten seconds, for the peer to create the
        // folder and start listening.
        for (int tries = 0; tries < 200 && fd < 0; ++tries) {  // until the peer listens
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_GE(fd, 0) << "the peer never listened on " << sock;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        MetricAgentDataReader reader([fd](char* buf, size_t n) -> Result<size_t> {
            const ssize_t r = ::read(fd, buf, n);
            if (r == 0) return Error::Eof();
            if (r < 0) return Error(std::strerror(errno));
            return static_cast<size_t>(r);
        });
        auto d = reader.Next();
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(Quote(*d), "1|sql_mode|ANSI_QUOTES");
        // This writer treats a partial send as failure instead of looping.
        QuerySampleEncoder enc([fd](std::string_view b) {
            return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size())
                       ? Error()
                       : Error(std::strerror(errno));
        });
        // Each connection gets the next sample in turn, so the peer's output lists them in order.
        ASSERT_FALSE(enc.Encode(samples[conn]));
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(reader.Next().error().is_eof());  // the peer closes once it read our end
        ::close(fd);
    }
    std::vector<std::string> want;
    for (const auto& s : samples) want.push_back(Json(s));
    EXPECT_EQ(ReadLines(out), want);
}

// Hand-built streams for the failure cases.
std::string Msg(const std::string& body) {
    std::string o;
    // A message is its body prefixed by the body length.
    PutUint(o, body.size());
    return o + body;
}

std::string StructDef(int64_t id, const std::vector<std::pair<std::string, int64_t>>& fields) {
    std::string b;
    // A negative id opens a type definition for that id. Then come a fixed header, the name T, the
    // id again, the field count, and each field as a name plus a type id, closed by two zero
    // bytes.
    PutInt(b, -id);
    b += "\x03\x01\x01";
    PutBytes(b, "T");
    b += '\x01';
    PutInt(b, id);
    b += '\x00';
    b += '\x01';
    PutUint(b, fields.size());
    for (const auto& [name, type] : fields) {
        b += '\x01';
        PutBytes(b, name);
        b += '\x01';
        PutInt(b, type);
        b += '\x00';
    }
    b += std::string("\x00\x00", 2);
    return Msg(b);
}

std::string SliceDef(int64_t id, int64_t elem) {
    std::string b;
    PutInt(b, -id);
    // Same shape for a slice type: its id, then the element type id.
    b += "\x02\x01\x02";
    PutInt(b, id);
    b += '\x00';
    b += '\x01';
    PutInt(b, elem);
    b += std::string("\x00\x00", 2);
    return Msg(b);
}

// The field names MetricAgentData matches by, with the built-in type ids a well-formed definition
// gives them.
const std::vector<std::pair<std::string, int64_t>> kAgentFields = {
    {"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}};

// Builds a value message for the given type id with Type and Name set. Value is left out, so it
// reads back empty: AgentValue(65, 2, "n") decodes as 2|n|.
std::string AgentValue(int64_t id, uint64_t type, std::string_view name) {
    std::string b;
    PutInt(b, id);
    b += '\x01';
    PutUint(b, type);
    b += '\x01';
    PutBytes(b, name);
    b += '\x00';
    return Msg(b);
}

std::string Nested(int levels) {  // a slice of slices of ... each holding one element
    std::string b;
    // Each level adds one more nested slice. With 200 levels the value is refused as nested too
    // deeply.
    for (int k = 0; k < levels; ++k) b += '\x01';
    b += '\x00';
    return b;
}

TEST(GobMetricAgentData, MalformedStreams) {
    const std::string def = StructDef(65, kAgentFields);
    const std::string good = def + AgentValue(65, 1, "sql_mode");
    std::string manyTypes;
    // Builds 1100 distinct slice definitions, enough to reach the limit on type definitions.
    for (int k = 0; k < 1100; ++k) manyTypes += SliceDef(100 + k, kUintId);
    struct Case {
        const char* name;
        std::string stream;
        const char* error;  // part of the error text
        // The number of records that must come out before the error; most cases fail before the
        // first.
        size_t records = 0;
    } cases[] = {
        {"huge message length", std::string("\xfc\x7f\xff\xff\xff", 5), "message too long"},
        {"length over eight bytes", std::string("\xf0", 1), "invalid message length"},
        {"stream ends inside a length", std::string("\xfe\x01", 2), "stream ended inside a message"},
        {"stream ends inside a message", def.substr(0, def.size() - 1), "stream ended inside a message"},
        {"stream ends inside a record", good.substr(0, good.size() - 2), "stream ended inside a message"},
        {"types but no record", def, "without a value"},
        {"record of an unknown type", def + AgentValue(70, 1, "x"), "unknown type id 70"},
        {"reserved type id", StructDef(10, kAgentFields), "reserved"},
        {"type defined twice", def + def, "defined twice"},
        {"too many type definitions", manyTypes, "too many type definitions"},
        {"empty type description", Msg(std::string("\xff\x81\x00", 3)), "without a description"},
        {"description cut short",
         Msg(std::string("\xff\x81\x03\x01\x01\x05"
                         "ab",
                         8)),
         "byte count 5 exceeds"},
        {"wrong field type",
         StructDef(65, {{"Type", kStringId}, {"Name", kStringId}}) + Msg(std::string("\xff\x82\x01\x01x\x00", 6)),
         "field Type of MetricAgentData has the wrong type"},
        {"no field in common", StructDef(65, {{"Other", kUintId}}) + Msg(std::string("\xff\x82\x01\x05\x00", 5)),
         "no fields of MetricAgentData"},
        {"record not a struct", Msg(std::string("\x06\x00\x05", 3)), "MetricAgentData expected"},
        {"non-zero delta before a single value", Msg(std::string("\x06\x01\x05", 3)), "non-zero field delta"},
        {"type out of range", def + AgentValue(65, 300, "x"), "out of range"},
        {"field number out of range", def + Msg(std::string("\xff\x82\x04\x01\x00", 5)), "field number out of range"},
        {"extra data after a record", def + Msg(std::string("\xff\x82\x01\x01\x00\x07", 6)), "extra data"},
        {"bad unsigned encoding", def + Msg(std::string("\xff\x82\x01\x80\x00", 5)), "invalid unsigned integer"},
        {"string longer than the message",
         def + Msg(std::string("\xff\x82\x02\x7f"
                               "ab\x00",
                               7)),
         "exceeds the 3 bytes left"},
        // The record goes on in the next message after its interface value's types.
        {"stream ends between the parts of a record", Fixture("interfaces.gob").substr(0, 0x58),
         "stream ended inside a value", 1},
        {"good record then garbage", good + Msg(std::string("\xff\x82\x01\xfe\x01", 5)), "unexpected end of message",
         1},
        // A slice type holding itself: legal, but its values nest without bound.
        {"self-referencing slice nested deep",
         def + SliceDef(66, 66) + StructDef(67, {{"Type", kUintId}, {"Loop", 66}}) +
             Msg(std::string("\xff\x86\x02", 3) + Nested(200) + std::string(1, '\0')),
         "nested too deeply"},
        {"self-referencing struct nested deep",
         StructDef(65, {{"Type", kUintId}, {"Self", 65}}) +
             Msg("\xff\x82" + std::string(200, '\x02') + std::string(201, '\0')),
         "nested too deeply"},
        {"element count beyond the message",
         def + SliceDef(66, kUintId) + StructDef(67, {{"Type", kUintId}, {"L", 66}}) +
             Msg(std::string("\xff\x86\x02\xfe\x03\xe8\x01\x00", 8)),
         "element count 1000 exceeds"},
        {"interface type name too long",
         StructDef(65, {{"Type", kUintId}, {"Any", kInterfaceId}}) +
             Msg("\xff\x82\x02\xfe\x07\xd0" + std::string(2000, 'x') + '\0'),
         "too long"},
        {"interface value longer than the message",
         StructDef(65, {{"Type", kUintId}, {"Any", kInterfaceId}}) +
             Msg(std::string("\xff\x82\x02\x03int\x04\x7f\x00", 9)),
         "interface value byte count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each stream is read one byte per call and in whole buffers, so the error must not depend
        // on how reads split it.
        for (size_t chunk : {size_t{1}, size_t{4096}}) {
            auto got = ReadAgentData(c.stream, chunk);
            EXPECT_EQ(got.records.size(), c.records);
            // None of these may end as a clean EOF.
            EXPECT_FALSE(got.end.is_eof());
            EXPECT_NE(got.end.text().find(c.error), std::string::npos) << got.end.text();
        }
    }
}

TEST(GobMetricAgentData, ErrorsStickAndEmptyStreamIsEof) {
    // An empty stream is a clean end, not an error.
    EXPECT_TRUE(ReadAgentData("").end.is_eof());
    // Empty messages carry nothing and are skipped, as Go's decoder does.
    auto got = ReadAgentData(std::string(3, '\0') + StructDef(65, kAgentFields) + std::string(1, '\0') +
                             AgentValue(65, 2, "n"));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(Quote(got.records[0]), "2|n|");
    EXPECT_TRUE(got.end.is_eof());

    // The stream of the huge-message-length case makes the first Next fail.
    MetricAgentDataReader r(MemReader(std::string("\xfc\x7f\xff\xff\xff", 5), 4096));
    const auto first = r.Next();
    const auto again = r.Next();
    ASSERT_FALSE(first.ok());
    // The second call returns the same error instead of reading on from a broken position.
    EXPECT_EQ(first.error(), again.error());
}

// Unknown fields of any shape are skipped, matching by name as Go does.
TEST(GobMetricAgentData, UnknownFieldsIgnored) {
    // The definition lists the fields in another order than MetricAgentData and adds a slice field
    // and a float field, which must be skipped by their type.
    const std::string stream =
        SliceDef(66, kStringId) +
        StructDef(65, {{"Extra", 66}, {"Value", kStringId}, {"F", kFloatId}, {"Type", kUintId}, {"Name", kStringId}}) +
        Msg(std::string("\xff\x82\x01\x01\x01x\x01\x01v\x01\xfe\xf0\x3f\x01\x02\x01\x01n\x00", 19));
    auto got = ReadAgentData(stream);
    ASSERT_EQ(got.records.size(), 1u) << got.end.text();
    // Type, Name and Value are found by name regardless of their place in the definition.
    EXPECT_EQ(Quote(got.records[0]), "2|n|v");
    EXPECT_TRUE(got.end.is_eof());
}

// What the metrics-agent side writes: records with every field set, with fields left
// at zero (not sent), with bytes a text format would trip over, and a long value.
std::vector<MetricAgentData> AgentDataCases() {
    // The fourth value holds a NUL, a byte that is not valid UTF-8, a quote and a backslash. The
    // fifth value is 70000 bytes long.
    return {
        {1, "sql_mode", "STRICT_TRANS_TABLES,ANSI_QUOTES"},
        {2, "127.0.0.1:50412", "17\nkstest\nkstest\n0\n3"},
        {0, "", ""},
        {2, "[::1]:3306", std::string("a\0b\xff\"\\", 6)},
        {1, "version", std::string(70000, 'v')},
        {250, "unknown type", "passed on"},
    };
}

std::string EncodeAgentData(const std::vector<MetricAgentData>& recs) {
    std::string out;
    // Collects every write in order. Each Encode must succeed.
    MetricAgentDataEncoder enc([&](std::string_view b) {
        out.append(b);
        return Error();
    });
    for (const auto& r : recs) EXPECT_FALSE(enc.Encode(r)) << r.Name;
    return out;
}

TEST(GobMetricAgentDataEncoder, OwnReaderReadsBack) {
    const auto cases = AgentDataCases();
    // Through a reader that hands out a few bytes at a time, so messages span reads.
    auto got = ReadAgentData(EncodeAgentData(cases), 7);
    ASSERT_TRUE(got.end.is_eof()) << got.end.text();
    ASSERT_EQ(got.records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got.records[i].Type, cases[i].Type) << i;
        EXPECT_EQ(got.records[i].Name, cases[i].Name) << i;
        EXPECT_EQ(got.records[i].Value, cases[i].Value) << i;
    }
}

TEST(GobMetricAgentDataEncoder, WriteErrorBreaksTheStream) {
    int calls = 0;
    MetricAgentDataEncoder enc([&](std::string_view) {
        ++calls;
        return Error("broken pipe");
    });
    // The first Encode returns the writer's error. The second fails without calling the writer
    // again.
    EXPECT_EQ(enc.Encode({1, "a", "b"}).text(), "broken pipe");
    EXPECT_TRUE(enc.Encode({1, "a", "b"}));
    EXPECT_EQ(calls, 1);
}

TEST(GobMetricAgentDataEncoder, GoDecodesWhatWeWrite) {
    KS_REQUIRE_GOPEER(peer);
    TempDir dir;
    const auto cases = AgentDataCases();
    const std::string file = (dir.path / "data.gob").string();
    std::ofstream(file, std::ios::binary) << EncodeAgentData(cases);
    const std::string out = (dir.path / "out.jsonl").string();
    // The peer decodes the file and prints one JSON line per record.
    ASSERT_EQ(RunPeer({peer, "-decode-data", file, "-out", out}), 0);
    const auto lines = ReadLines(out);
    ASSERT_EQ(lines.size(), cases.size());
    // encoding/json of the Go record, with its escapes for the odd bytes (invalid UTF-8
    // comes out as U+FFFD).
    EXPECT_EQ(lines[0], R"({"Type":1,"Name":"sql_mode","Value":"STRICT_TRANS_TABLES,ANSI_QUOTES"})");
    EXPECT_EQ(lines[1], R"({"Type":2,"Name":"127.0.0.1:50412","Value":"17\nkstest\nkstest\n0\n3"})");
    EXPECT_EQ(lines[2], R"({"Type":0,"Name":"","Value":""})");
    EXPECT_EQ(lines[3], R"({"Type":2,"Name":"[::1]:3306","Value":"a\u0000b\ufffd\"\\"})");
    EXPECT_EQ(lines[4], R"({"Type":1,"Name":"version","Value":")" + std::string(70000, 'v') + "\"}");
    EXPECT_EQ(lines[5], R"({"Type":250,"Name":"unknown type","Value":"passed on"})");
}

}  // namespace
}  // namespace ks::gob
