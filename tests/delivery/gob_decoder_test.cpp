// The generic decoder keeps working buffers from one message to the next; a message that
// fails halfway must leave nothing behind that a later message would pick up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/gob_decoder.h"

namespace ks::gob {
namespace {

std::vector<std::string> FixtureMessages(const char* name) {
    std::ifstream f(std::string(KS_TEST_DATA) + "/gob/" + name, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    MessageReader reader([&](char* buf, size_t n) -> Result<size_t> {
        if (pos >= data.size()) return Error::Eof();
        const size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
    });
    std::vector<std::string> out;
    for (;;) {
        auto m = reader.Next();
        if (!m) break;
        out.emplace_back(*m);
    }
    return out;
}

TEST(GobDecoder, MessageCutShortLeavesTheNextOnesIntact) {
    const auto msgs = FixtureMessages("metric_agent_data.gob");
    ASSERT_GT(msgs.size(), 1u);
    Decoder d;
    std::vector<std::string> values;
    for (const auto& m : msgs) {
        auto v = d.Message(m);
        ASSERT_TRUE(v.ok()) << v.error().text();
        if (v->has_value()) values.push_back(m);
    }
    ASSERT_EQ(values.size(), 6u);
    // Every prefix of a record fails somewhere inside it; the records after it decode as
    // they would have without it.
    const std::string& first = values.front();
    for (size_t cut = 1; cut < first.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(d.Message(std::string_view(first).substr(0, cut)).ok());
        std::vector<std::string> got;
        for (const auto& m : values) {
            auto v = d.Message(m);
            ASSERT_TRUE(v.ok() && v->has_value());
            auto rec = ToMetricAgentData(**v, d);
            ASSERT_TRUE(rec.ok()) << rec.error().text();
            got.push_back(std::to_string(rec->Type) + "|" + rec->Name + "|" + rec->Value);
        }
        EXPECT_EQ(got, (std::vector<std::string>{
                           "1|sql_mode|STRICT_TRANS_TABLES,ANSI_QUOTES",
                           "1|version|10.11.19-MariaDB",
                           "2|127.0.0.1:50312|42\napp\nshop\n12345678901234567890\n31",
                           "2|[::1]:50400|7\nreport\n\n0\n0",
                           "9|future|kind",
                           "1|sql_mode|STRICT_TRANS_TABLES",
                       }));
    }
}

}  // namespace
}  // namespace ks::gob
