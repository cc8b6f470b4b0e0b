// Runs the built ks-sql-digest as a user would: statements on standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/ids.h"

namespace {

namespace fs = std::filesystem;

// Outcome of one tool run. exitCode stays -1 unless the process exited normally; out and err hold
// the whole of standard output and standard error.
struct Ran {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads in binary mode so NUL bytes and carriage returns reach the assertions unchanged. A file
// that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a scratch directory named after the process id. run() writes the input there and
// redirects the tool's three streams to files in the same directory, so successive runs within one
// test overwrite the same files.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = fs::path(KS_BUILD_DIR) / "ks-sql-digest";
        // Skipping rather than failing lets the suite run in builds where the tool is not present
        // at KS_BUILD_DIR.
        if (!fs::exists(tool_)) GTEST_SKIP() << "ks-sql-digest is not built at " << tool_;
        dir_ = fs::temp_directory_path() / ("ks-sql-digest-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing. This matters after a skip too,
        // when dir_ is still an empty path.
        fs::remove_all(dir_, ec);
    }

    // Input goes through a file so binary content such as NUL separators reaches standard input
    // byte for byte. args is pasted into a shell command unquoted, so callers quote any option
    // that contains * or several = themselves.
    Ran run(const std::string& input, const std::string& args) {
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        std::string cmd = tool_.string() + " " + args + " < " + (dir_ / "in").string() + " > " +
                          (dir_ / "out").string() + " 2> " + (dir_ / "err").string();
        // On POSIX, std::system returns a wait status, which WIFEXITED and WEXITSTATUS unpack. A
        // tool killed by a signal reports -1.
        int status = std::system(cmd.c_str());
        Ran r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir_ / "out");
        r.err = slurp(dir_ / "err");
        return r;
    }

    // A final line without a line feed is still kept, and a trailing line feed adds no empty
    // entry.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    fs::path tool_;
    fs::path dir_;
};

// Gives the 16-digit lower-case hex form of a digest's 64-bit id, zero-padded, as used in the
// first text column and in the JSON id field. The 17th byte holds the terminating NUL.
std::string hexId(std::string_view digest) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(ks::IDFromString(digest)));
    return buf;
}

// One statement per input line. The empty line still yields a record: the id of the empty text
// followed by an empty verb and an empty digest, which is two tabs.
TEST_F(CommandTest, TextLines) {
    Ran r = run("SELECT * FROM users WHERE id = 42\n\nSHOW TABLES\n", "");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                hexId("select * from users where id=?") + "\tselect\tselect * from users where id=?",
                                hexId("") + "\t\t",
                                hexId("show tables") + "\tshow\tshow tables",
                            }));
}

// The two options use the --name=value and --name value spellings, so both forms are shown to
// reach the digester.
TEST_F(CommandTest, OptionsReachTheDigester) {
    Ran r =
        run("SELECT a, b, c, d FROM t; SELECT 2\n", "--strip-select-columns=always --truncate-multi-statements always");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, hexId("select <columns> from t;...") + "\tselect\tselect <columns> from t;...\n");

    r = run("SELECT \"abc\"\n", "--ansi-quotes=true");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, hexId("select \"abc\"") + "\tselect\tselect \"abc\"\n");
}

// With -0, statements end at NUL bytes, so the line feed stays inside the second statement. The
// route tag is blacklisted and only app survives. The comment text appears only because the
// pattern * matches it.
TEST_F(CommandTest, JsonWithNulSeparatedStatements) {
    std::string input = std::string("/* app=web route=x */SELECT 1 FROM tbl") + '\0' + "select 1;\nselect 2" + '\0';
    Ran r = run(input,
                "-0 --json '--query-comment-pattern=*' --tag-blacklist=route --max-digest-length=35 "
                "--truncate-multi-statements=always");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 2u) << r.out;

    auto first = nlohmann::json::parse(ls[0]);
    EXPECT_EQ(first["digest"], "select ? from");
    EXPECT_EQ(first["id"], hexId("select ? from"));
    EXPECT_EQ(first["verb"], "select");
    EXPECT_EQ(first["truncated"], true);
    EXPECT_EQ(first["tags"], nlohmann::json::parse(R"([{"name":"app","value":"web"}])"));
    EXPECT_EQ(first["comments"], "/*  app=web route=x */");

    auto second = nlohmann::json::parse(ls[1]);
    EXPECT_EQ(second["digest"], "select ?;...");
    EXPECT_EQ(second["truncated"], true);
    EXPECT_EQ(second["tags"], nlohmann::json::array());
    EXPECT_FALSE(second.contains("comments"));
}

TEST_F(CommandTest, StatementsAcrossReadBlocks) {
    // Input is read in blocks of about a megabyte: statements straddle blocks, one
    // is longer than a block, and the last has no line feed.
    std::string input;
    std::vector<std::string> want;
    for (int i = 0; i < 150000; ++i) {
        if (i == 70000) {
            input += "SELECT '" + std::string(2500000, 'x') + "'\n";
            want.push_back(hexId("select ?") + "\tselect\tselect ?");
        }
        input += i % 2 ? "SELECT " + std::to_string(i) + "\n" : "SHOW TABLES\n";
        want.push_back(i % 2 ? hexId("select ?") + "\tselect\tselect ?" : hexId("show tables") + "\tshow\tshow tables");
    }
    input += "SELECT 1";
    want.push_back(hexId("select ?") + "\tselect\tselect ?");
    // A limit of -1 lifts the length limit to its cap, so none of these records is cut by length,
    // not even the 2.5 MB literal.
    Ran r = run(input, "--max-digest-length=-1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), want.size());
    // ASSERT stops at the first mismatch, so a shifted block boundary reports one line number
    // instead of thousands.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

TEST_F(CommandTest, JsonEscapesAndInvalidUtf8) {
    Ran r = run(std::string("SELECT `\xC3\xA9` /* a\"b\\c\x01\xFF */\n"), "--json '--query-comment-pattern=*'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\\u0001"), std::string::npos) << r.out;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["digest"], "select `\xC3\xA9`");
    EXPECT_EQ(j["comments"], "/*  a\"b\\c\x01\xEF\xBF\xBD */");
}

// Every bad command line must exit with 2 and print the problem and the usage line on standard
// error. Nothing may appear on standard output, even though a valid statement is waiting on input.
TEST_F(CommandTest, BadCommandLinesExitTwoWithTheUsageLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--bogus=1", "unknown option"},
        {"--strip-select-columns=sometimes", "value not allowed"},
        {"--ansi-quotes=sometimes", "value not allowed"},
        {"'--tag-delimiters==;,'", "too many delimiters provided"},
        {"'--strip-columns-regexp-select=('", "Invalid strip-columns-regexp-select regexp \"(\" : "},
        {"--max-digest-length=abc", "max-digest-length"},
        {"--max-digest-length", "needs a value"},
        {"statements.sql", "unexpected argument \"statements.sql\""},
        {"--json=maybe", "invalid value \"maybe\" for option json"},
    };
    for (const auto& [args, message] : cases) {
        Ran r = run("SELECT 1\n", args);
        EXPECT_EQ(r.exitCode, 2) << args;
        EXPECT_NE(r.err.find(message), std::string::npos) << args << ": " << r.err;
        EXPECT_NE(r.err.find("usage: ks-sql-digest"), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.out, "") << args;
    }
}

}  // namespace
