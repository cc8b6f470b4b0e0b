#include "core/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A pipe whose read end collects what the writer wrote.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string ReadAvailable() {
        std::string out;
        char buf[4096];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fds[0], &set);
            timeval tv{0, 0};
            if (select(fds[0] + 1, &set, nullptr, nullptr, &tv) <= 0) break;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

}  // namespace

TEST(Csv, FieldQuoting) {
    const struct {
        std::string field;
        std::string want;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" leading", "\" leading\""},
        {"\tleading", "\"\tleading\""},
        {"trailing ", "trailing "},
        {"\\.", "\"\\.\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Pipe p;
        ks::CsvWriter w(p.fds[1], 4096);
        ASSERT_FALSE(w.Write({c.field}));
        ASSERT_FALSE(w.Flush());
        EXPECT_EQ(p.ReadAvailable(), c.want + "\n") << c.field;
    }
}

TEST(Csv, RowsAreBufferedUntilFlushOrFull) {
    Pipe p;
    ks::CsvWriter w(p.fds[1], 16);
    ASSERT_FALSE(w.Write({"a", "b"}));  // 4 bytes
    EXPECT_EQ(p.ReadAvailable(), "");
    ASSERT_FALSE(w.Write({"0123456789", "x"}));  // 13 more: does not fit, the first row goes out
    EXPECT_EQ(p.ReadAvailable(), "a,b\n");
    ASSERT_FALSE(w.Write({std::string(40, 'z')}));  // larger than the buffer: straight through
    EXPECT_EQ(p.ReadAvailable(), "0123456789,x\n" + std::string(40, 'z') + "\n");
    ASSERT_FALSE(w.Write({"tail"}));
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(p.ReadAvailable(), "tail\n");
}

TEST(Csv, WriteErrorIsReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    ks::CsvWriter w(fds[1], 64);
    ASSERT_FALSE(w.Write({"x"}));
    const ks::Error e = w.Flush();
    EXPECT_TRUE(e);
    EXPECT_EQ(e.text().rfind("write: ", 0), 0u) << e.text();
    close(fds[1]);
}

// The query log's reader may look at the file at any time (and the agent may stop
// between flushes): what reached the file must always end at a row boundary, whatever
// the sizes of the rows relative to the buffer.
TEST(Csv, FileOnlyEverHoldsWholeRows) {
    Pipe p;
    ks::CsvWriter w(p.fds[1], 32);
    std::string all, expect;
    for (size_t n : {1, 5, 30, 31, 32, 33, 7, 64, 2, 100, 15, 16, 17}) {
        const std::string field(n, 'r');
        ASSERT_FALSE(w.Write({field, "x,y"}));
        expect += field + ",\"x,y\"\n";
        all += p.ReadAvailable();
        ASSERT_TRUE(all.empty() || all.back() == '\n') << "after a row of " << n << ": " << all;
        ASSERT_EQ(expect.compare(0, all.size(), all), 0);
    }
    ASSERT_FALSE(w.Flush());
    all += p.ReadAvailable();
    EXPECT_EQ(all, expect);
}
