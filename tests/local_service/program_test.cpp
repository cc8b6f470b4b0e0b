// The ks-local-service program as a user runs it: its command line, exit codes, the
// start and stop of `serve`, and `top --once` on what `serve` left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using ks::local_service::testing::kProgram;
using ks::local_service::testing::ProgramRun;

// Each test gets a fresh folder from mkdtemp, so the stdout and stderr files ProgramRun writes,
// and any state a run leaves, never mix between tests.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test at once if the binary under the build folder is missing, instead of
        // letting every run fail with exit code 127 from the child's failed execve.
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram << " is not built";
        // mkdtemp rewrites the six X's in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/ks-local-service-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    // Options that keep a `serve` inside the test's folder and on free ports.
    std::vector<std::string> serveArgs() const {
        // Port 0 on each listener lets the system pick a free port, and every socket and state
        // path falls under dir_.
        return {"serve",
                "--state-dir=" + (dir_ / "state").string(),
                "--run-dir=" + (dir_ / "run").string(),
                "--aggr-socket=" + (dir_ / "run" / "aggr.sock").string(),
                "--aggr-udp=127.0.0.1:0",
                "--api-port=0",
                "--http-port=0",
                "--config-file="};
    }
    fs::path dir_;
};

// Each case must end with exit code 2 and print both its own message and the usage line on
// standard error.
TEST_F(ProgramTest, BadCommandLinesExitTwoWithAUsageLine) {
    // A string where the API port wants a number; the last case expects the error to name this
    // file.
    std::ofstream(dir_ / "bad.conf") << R"({"api-port": "not a number"})";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--no-such-option"}, {}, "flag provided but not defined: -no-such-option"},
        {{"frobnicate"}, {}, "unknown command frobnicate"},
        {{"serve", "stray"}, {}, "unexpected argument stray"},
        {{"--http-port=70000"}, {}, "invalid value 70000 for flag -http-port"},
        {{"--api-port=-1"}, {}, "invalid value -1 for flag -api-port"},
        {{"--api-port=abc"}, {}, "invalid value \"abc\" for flag -api-port"},
        {{"--log-type=syslog"}, {}, "illegal value for --log-type: syslog"},
        {{"--state-dir="}, {}, "--state-dir must not be empty"},
        {{"--mariadb-dsn=no-at-sign"}, {}, "--mariadb-dsn:"},
        {{"top", "--sort=fastest"}, {}, "fastest"},
        {{"top", "--window=0s"}, {}, "--window must be at least 1s"},
        {{"top", "--limit=0"}, {}, "--limit must be between 1 and 10000"},
        {{"top", "--window"}, {}, "flag needs an argument: -window"},
        // The environment and configuration files go through the same checks.
        {{}, {"KS_HTTP_PORT=99999"}, "invalid value 99999 for flag -http-port"},
        {{"--config-file=" + (dir_ / "bad.conf").string()}, {}, "bad.conf"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Builds a label of the arguments and bracketed environment entries, printed with any
        // failure so the failing case is known.
        for (const auto& a : c.args) shown += a + " ";
        for (const auto& e : c.env) shown += "[" + e + "] ";
        // Every run reuses dir_/stdout and dir_/stderr; ProgramRun deletes them first, so each
        // case reads only its own output.
        ProgramRun run(dir_, c.args, c.env);
        // A run still alive after ten seconds yields no code, which fails this check; the
        // destructor then kills it.
        EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 2) << shown << run.Err();
        const std::string err = run.Err();
        EXPECT_NE(err.find(c.says), std::string::npos) << shown << err;
        EXPECT_NE(err.find("usage: ks-local-service"), std::string::npos) << shown << err;
    }
}

TEST_F(ProgramTest, VersionAndHelp) {
    // The flag, the command and the flag under top must all print the same single version line to
    // standard output and exit 0.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"version"}, {"top", "--version"}}) {
        ProgramRun run(dir_, args);
        EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0);
        EXPECT_EQ(run.Out(), std::string("ks-local-service version ") + ks::kVersion + "\n") << args[0];
    }
    ProgramRun help(dir_, {"--help"});
    EXPECT_EQ(help.Wait(std::chrono::seconds(10)), 0);
    const std::string text = help.Out();
    // The help text names options with a single leading dash.
    for (const char* opt : {"-state-dir", "-http-port", "-api-port", "-aggr-socket", "-mariadb-dsn", "-sort"}) {
        EXPECT_NE(text.find(opt), std::string::npos) << opt << " missing from:\n" << text;
    }
}

// A read-only command on a folder that does not exist must exit 1, name the folder it tried, and
// leave that folder uncreated.
TEST_F(ProgramTest, TopWithoutADatabaseSaysWhereItLooked) {
    const std::string state = (dir_ / "nothing-here").string();
    ProgramRun run(dir_, {"top", "--once", "--state-dir=" + state});
    EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(run.Err().find("cannot read the database in " + state), std::string::npos) << run.Err();
    EXPECT_FALSE(fs::exists(state)) << "a read-only command made the state folder";
}

TEST_F(ProgramTest, ServeStartsEveryPartAndStopsOnSigterm) {
    // Two full start-stop cycles in the same dir_, so the SIGINT run reopens the state and run
    // folders the SIGTERM run left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        ProgramRun serve(dir_, serveArgs());
        // Waits up to 20 seconds for the ready line; if serve exits first, WaitForErr returns
        // whether the line was written before it did.
        ASSERT_TRUE(serve.WaitForErr("ks-local-service ready", std::chrono::seconds(20))) << serve.Err();
        const std::string err = serve.Err();
        for (const char* part : {"database ", "aggregator socket ", "API https://127.0.0.1:", "metrics-agent socket ",
                                 "web page http://127.0.0.1:"}) {
            EXPECT_NE(err.find(part), std::string::npos) << part << " not logged:\n" << err;
        }
        EXPECT_TRUE(fs::exists(dir_ / "state" / "tls" / "cert.pem"));
        EXPECT_TRUE(fs::exists(dir_ / "state" / "api-token"));
        // Files the service must have made under the state and run folders by the time it reports
        // ready.
        EXPECT_TRUE(fs::exists(dir_ / "run" / "ks-mysql-metrics_1" / "ipc"));
        serve.Signal(sig);
        // A clean stop on either signal is exit code 0 within eight seconds, with a stopped line
        // and the aggregator socket file removed.
        EXPECT_EQ(serve.Wait(std::chrono::seconds(8)), 0) << serve.Err();
        EXPECT_NE(serve.Err().find("stopped"), std::string::npos) << serve.Err();
        EXPECT_FALSE(fs::exists(dir_ / "run" / "aggr.sock")) << "the aggregator socket outlived the service";
    }
    // What serve left is readable by top, from another process.
    ProgramRun top(dir_, {"top", "--once", "--state-dir=" + (dir_ / "state").string(), "--sort=calls", "--window=10m",
                          "--config-file="});
    // Both serve processes have exited by now; top reads the state folder they wrote, and its
    // --once output must hold the sort heading and no escape byte 0x1b.
    EXPECT_EQ(top.Wait(std::chrono::seconds(10)), 0) << top.Err();
    EXPECT_NE(top.Out().find("sorted by calls"), std::string::npos) << top.Out();
    EXPECT_EQ(top.Out().find("\x1b"), std::string::npos) << "--once wrote escape codes";
}

// The appended --aggr-socket comes after the one serveArgs sets, and the test expects it to take
// effect: its parent is a plain file, so making that folder fails.
TEST_F(ProgramTest, ServeThatCannotStartExitsOneAndSaysWhy) {
    // The aggregator socket's folder would have to be made below a plain file.
    std::ofstream(dir_ / "a-file") << "x";
    auto args = serveArgs();
    args.push_back("--aggr-socket=" + (dir_ / "a-file" / "aggr.sock").string());
    ProgramRun serve(dir_, args);
    // A failed start must give exit code 1 within fifteen seconds, naming the part that failed and
    // saying the service did not start.
    EXPECT_EQ(serve.Wait(std::chrono::seconds(15)), 1) << serve.Err();
    EXPECT_NE(serve.Err().find("aggregator sink:"), std::string::npos) << serve.Err();
    EXPECT_NE(serve.Err().find("did not start"), std::string::npos) << serve.Err();
}

}  // namespace
