// ks-query-events as a user runs it: a command line it cannot run gets the reason, the
// usage line and exit code 2; a capture it cannot read to its end gets exit code 1.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kTool = std::string(KS_BUILD_DIR) + "/ks-query-events";
const std::string kCapture = std::string(KS_TEST_DATA) + "/pcap/cli_basic.pcap";

struct Ran {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

Ran run(const std::string& args) {
    Ran r;
    FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(QueryEventsTool, BadCommandLinesExitTwoWithTheUsageLine) {
    const std::string b = "--binding=127.0.0.1:3306 ";
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {b + "--bogus=1 " + kCapture, "unknown option --bogus"},
        {b + kCapture + " " + kCapture, "one capture file only"},
        {b + "--dump-file=" + kCapture + " " + kCapture, "one capture file only"},
        {b + "--capture-mode=fast " + kCapture, "Unknown capture mode fast"},
        {b + "--max-prep-stmts=abc " + kCapture, "invalid value \"abc\" for --max-prep-stmts"},
        {b + "--max-digest-length=12x " + kCapture, "invalid value \"12x\" for --max-digest-length"},
        {b + "--tag-with-conn-id-level=3 " + kCapture, "invalid value \"3\" for --tag-with-conn-id-level"},
        {b + "--disable-sampling=maybe " + kCapture, "invalid value \"maybe\" for --disable-sampling"},
        {kCapture, "binding flag required."},
        {b, "a capture file is required"},
        {b + kCapture + " --binding", "needs a value"},
    };
    for (const auto& c : cases) {
        Ran r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
        EXPECT_NE(r.output.find("usage: ks-query-events [options] FILE"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("\"action\""), std::string::npos) << "no event printed: " << c.args;
    }
}

TEST(QueryEventsTool, HelpAndAGoodRun) {
    for (const char* h : {"-h", "--help"}) {
        Ran r = run(h);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.output.find("Usage: ks-query-events [options] FILE"), std::string::npos);
    }
    Ran r = run("--binding=127.0.0.1:3306 --count --max-prep-stmts=10 " + kCapture);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Ran missing = run("--binding=127.0.0.1:3306 /nonexistent.pcap");
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    EXPECT_EQ(missing.output.find("usage:"), std::string::npos) << "a run error is not a usage error";
}

}  // namespace
