#include "core/csv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// A temporary file written through one descriptor; ReadAvailable returns, through a second
// one, what reached the file since the last call: what the writer has handed to the system.
struct Pipe {
    std::filesystem::path path;
    int fds[2];
    Pipe() {
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("ks_csv_test_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fds[1] = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        fds[0] = open(path.string().c_str(), O_RDONLY);
        EXPECT_GE(fds[1], 0);
        EXPECT_GE(fds[0], 0);
    }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string ReadAvailable() {
        std::string out;
        char buf[4096];
        // A Windows C runtime remembers an end of file on the descriptor until it seeks.
        lseek(fds[0], 0, SEEK_CUR);
        for (;;) {
            const auto n = read(fds[0], buf, sizeof buf);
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
    // A descriptor open only for reading: every write to it fails.
    Pipe p;
    const int fd = open(p.path.string().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ks::CsvWriter w(fd, 64);
    ASSERT_FALSE(w.Write({"x"}));
    const ks::Error e = w.Flush();
    EXPECT_TRUE(e);
    EXPECT_EQ(e.text().rfind("write: ", 0), 0u) << e.text();
    close(fd);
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
