// The agent binary run as a user would run it: exit codes and messages of start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../delivery/receivers.h"
#include "agent_process.h"
#include "core/version.h"
#include "platform/process_lock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A service address nobody answers at: runs that are not about the service neither
// fetch their configuration nor wait for it (check-ins and events fail at once).
const std::string kNoService = "--api-uri=https://127.0.0.1:1";
// Turns off the configuration fetch at start-up. Cases after 'config fetch' pass it so they get
// past that step and reach the check they are about.
const std::string kNoFetch = "--fetch-config=false";

using Agent = ks::testing::AgentProcess;

// A scratch directory under the system temp path, named by process id and a counter so several in
// one run do not collide. It is removed with its contents when it goes out of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        // Counts directories made in this process: pid 4242 gives ks_entry_4242_0, then
        // ks_entry_4242_1.
        static int n = 0;
        path = fs::temp_directory_path() / ("ks_entry_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::create_directories(path);
        fs::permissions(path, fs::perms::all);  // reachable by an unprivileged run
    }
    ~TempDir() { fs::remove_all(path); }
    // Joins a relative name onto the directory and returns a string, so it can be concatenated
    // straight into an option such as --lock-dir=.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A capture file from the test data. Passed as --dump-file, it lets a run read packets from the
// file; the run as nobody below shows this needs no rights.
const std::string kPcap = std::string(KS_TEST_DATA) + "/mysql/cli_basic.pcap";

}  // namespace

// Each case adds just enough valid options to pass every earlier check. The expected exit code and
// message therefore pin the order of start-up checks: options and config files first (1), then the
// token (3), proxy (4), the service fetch (7), logging, binding, patterns and finally the lock
// folder.
TEST(Entry, FatalConditionsInTheirOrder) {
    TempDir t;
    { std::ofstream(t / "broken.conf") << R"({"binding": )"; }
    // Host id 7 reappears in the URL that the 'config fetch' case expects.
    const std::string base = "--host-id=7";
    // The token value is checked for each case never to appear on standard error.
    const std::string token = "--api-token=secret-token-value";
    const std::string file = "--dump-file=" + kPcap;
    const std::string lock = "--lock-dir=" + (t / "lock");
    const std::string noService = kNoFetch;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string message;  // on standard error
    };
    // 'host id 0' shows that zero counts as no host id, even with a token and a file.
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. Lines ending in ":
    // " match only the start of a message whose rest comes from the system.
    const std::vector<Case> cases = {
        {"no host id", {}, 1, "host-id flag required."},
        {"host id 0", {"--host-id=0", token, file}, 1, "host-id flag required."},
        {"no token", {base, file}, 3, "api-token flag required."},
        {"unknown option", {"--no-such-option"}, 1, "flag provided but not defined: -no-such-option"},
        {"wrong kind", {base, "--max-conn=many"}, 1, "invalid value \"many\" for flag -max-conn: parse error"},
        {"out of range",
         {base, "--host-id=18446744073709551616"},
         1,
         "invalid value \"18446744073709551616\" for flag -host-id: value out of range"},
        {"choice",
         {base, "--ansi-quotes=sometimes"},
         1,
         "invalid value \"sometimes\" for flag -ansi-quotes: value not allowed"},
        {"malformed file", {"--config-file=" + (t / "broken.conf"), base}, 1, "broken.conf"},
        {"missing file", {"--config-file=" + (t / "none.conf"), base}, 1, "none.conf"},
        // The service comes next: network set-up, then the configuration it holds.
        {"bad proxy", {base, token, file, "--proxy-uri=ftp://proxy.example:21"}, 4, "bad proxy: unknown scheme ftp"},
        {"proxy port",
         {base, token, file, "--proxy-uri=socks5://127.0.0.1:0"},
         4,
         "bad proxy: proxy: invalid port in 127.0.0.1:0"},
        {"config fetch",
         {base, token, file, kNoService},
         7,
         "failed to get config from the API: Get \"https://127.0.0.1:1/v2/hosts/7/agents/ks-mysql-query/config\": "},
        {"syslog", {base, token, noService, file, "--log-type=syslog"}, 1, "syslog unsupported"},
        {"bad log type",
         {base, token, noService, file, "--log-type=journal"},
         1,
         "illegal value for --log-type:journal"},
        {"log dir", {base, token, noService, file, "--log-dir=" + (t / "no/such/dir")}, 1, "no/such/dir"},
        {"no binding", {base, token, noService, file, "--log-type=stderr"}, 1, "binding flag required."},
        {"bad binding",
         {base, token, noService, file, "--log-type=stderr", "--binding=not a binding"},
         1,
         "invalid binding not a binding"},
        {"namespace",
         {base, token, noService, file, "--log-type=stderr", "--binding=ns1@(127.0.0.1:3306)"},
         1,
         "invalid binding namespace ns1@(127.0.0.1:3306)"},
        {"capture mode",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306", "--capture-mode=fast"},
         1,
         "Unknown capture mode"},
        {"comment pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306", "--query-comment-pattern=a(b"},
         1,
         "Invalid query-comment-pattern regexp \"a(b\" : "},
        {"strip pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306", "--strip-columns-regexp=[x"},
         1,
         "Invalid strip-columns-regexp regexp \"[x\" : "},
        {"where pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306",
          "--collapse-where-cond-regexp=(?P<"},
         1,
         "Invalid collapse-where-condition-regexp regexp \"(?P<\" : "},
        {"blacklist pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306",
          "--digest-blacklist-pattern=*x"},
         1,
         "Invalid blacklist regex. Regex failed to compile"},
        {"audit pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306", "--query-audit-pattern=(?P<"},
         1,
         "Invalid audit pattern: "},
        {"whitelist pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306",
          "--query-whitelist-pattern=a("},
         1,
         "Invalid whitelist pattern: missing ): a("},
        {"sample blacklist pattern",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306",
          "--query-blacklist-pattern=*x"},
         1,
         "Invalid blacklist pattern: "},
        {"trigger flags",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306", "--trigger-flags=weird"},
         1,
         "invalid value \"weird\" for flag -trigger-flags: value not allowed"},
        // A lock folder that cannot be made is not another instance.
        {"lock folder",
         {base, token, noService, file, "--log-type=stderr", "--binding=127.0.0.1:3306",
          "--lock-dir=" + (t / "broken.conf") + "/lock"},
         1,
         "error creating locking directory (" + (t / "broken.conf") + "/lock): "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // wait gives the exit code, or nothing while the process still runs after the limit.
        Agent a(k.args);
        auto code = a.wait(20s);
        // A hang ends the whole test here, not only this case, because ASSERT returns from the
        // test body.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, k.code) << a.err();
        EXPECT_NE(a.err().find(k.message), std::string::npos) << a.err();
        // Exactly one FATAL line, with the process id.
        const auto first = a.err().find("[FATAL] pid[");
        EXPECT_NE(first, std::string::npos) << a.err();
        EXPECT_EQ(a.err().find("[FATAL]", first + 1), std::string::npos) << a.err();
        EXPECT_EQ(a.err().find("secret-token-value"), std::string::npos);
        // Fatal start-up reports go only to standard error; standard output must stay empty.
        EXPECT_TRUE(a.out().empty()) << a.out();
    }
}

// Options that print something must exit 0 and print to standard output. notWant checks that plain
// help leaves out hidden options such as robust-rate, which --help-secret shows.
TEST(Entry, PrintingOptionsExitZero) {
    struct Case {
        std::vector<std::string> args;
        std::string want;     // in standard output
        std::string notWant;  // not in standard output
    };
    // In the second case the unknown option follows 'rest', so it is never parsed and causes no
    // error. '--build-version' is checked only to print a line that lacks the word version.
    const std::vector<Case> cases = {
        {{"--version"}, std::string("ks-mysql-query version ") + ks::kVersion + "\n", "Usage"},
        // parsing stops at the first non-option argument
        {{"-version", "rest", "--no-such-option"}, std::string("ks-mysql-query version ") + ks::kVersion + "\n", ""},
        {{"--help"}, "  -host-id=\"0\"", "robust-rate"},
        {{"-h"}, "  -binding=\"\"", "strip-select-columns"},
        {{"--help-secret"}, "  -robust-rate=\"1\"", ""},
        {{"--help-secret"}, "  -strip-select-columns=\"false\"", ""},
        {{"--license"}, "Kestrune", ""},
        {{"--build-version"}, "\n", "version"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.front());
        Agent a(k.args);
        auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << a.err();
        EXPECT_NE(a.out().find(k.want), std::string::npos) << a.out();
        // An empty notWant means nothing is forbidden; finding an empty string would always match
        // at 0.
        if (!k.notWant.empty()) {
            EXPECT_EQ(a.out().find(k.notWant), std::string::npos);
        }
    }
    // The loop checks only containment; this checks that --version prints exactly one line and
    // nothing else.
    Agent v({"--version"});
    ASSERT_EQ(v.wait(20s), 0);
    EXPECT_EQ(v.out(), std::string("ks-mysql-query version ") + ks::kVersion + "\n");

    Agent j({"--help-json"});
    ASSERT_EQ(j.wait(20s), 0);
    // parse throws on anything that is not JSON, which fails the test.
    const auto doc = nlohmann::json::parse(j.out());
    EXPECT_EQ(doc.at("name"), "ks-mysql-query");
    EXPECT_EQ(doc.at("version"), ks::kVersion);
    bool sawHostId = false;
    // Hidden options are left out of the JSON help too, while public ones such as host-id are in
    // it.
    for (const auto& o : doc.at("options")) {
        EXPECT_NE(o.at("name"), "robust-rate");
        sawHostId = sawHostId || o.at("name") == "host-id";
    }
    EXPECT_TRUE(sawHostId);
}

// A run as nobody with no inherited capabilities and a live binding exits 9. The same drop with a
// capture file gets further and stops at the missing token.
TEST(Entry, LiveCaptureWithoutRightsExits9) {
    // Only root can switch to nobody, so other users skip.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as user nobody";
    TempDir t;
    Agent a({"--host-id=7", "--api-token=t", kNoFetch, kNoService, "--log-type=stderr", "--binding=127.0.0.1:3306"},
            {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all"});
    auto code = a.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 9) << a.err();
    EXPECT_NE(a.err().find("[FATAL] pid["), std::string::npos) << a.err();
    EXPECT_NE(a.err().find("need to run as root / elevated admin"), std::string::npos) << a.err();

    // Reading a capture file needs no rights: the run goes past that check.
    Agent f({"--host-id=7", "--log-type=stderr", "--dump-file=" + kPcap},
            {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all"});
    // 3 is the missing-token exit code from the first test, so reaching it shows the rights check
    // was passed.
    ASSERT_EQ(f.wait(20s), 3) << f.err();
}

// A forked child holds the lock named for host 7. A second agent with host id 7 and the same lock
// directory must exit 5, while host 8 in the same directory runs normally.
TEST(Entry, SecondInstanceWithSameLockExits5) {
    TempDir t;
    const std::string lockDir = t / "locks";
    // Another process holds the lock of host 7 in this directory.
    int ready[2];
    // ready carries one byte from child to parent. release carries one byte from parent to child,
    // so the child holds the lock until both agent runs are done.
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child reports LockProcess's result as one byte: a false return is sent as 'L', and
        // the parent requires 'L' before going on.
        const char c = ks::platform::LockProcess(lockDir, "ks-mysql-query_7") ? 'E' : 'L';
        (void)!write(ready[1], &c, 1);
        char x;
        (void)!read(release[0], &x, 1);
        _exit(0);
    }
    char c = 0;
    // No agent starts before the child has reported on the lock.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    // Every option except the host id, so the two runs differ only in the lock name they take.
    const std::vector<std::string> common = {"--api-token=t",
                                             kNoFetch,
                                             kNoService,
                                             "--log-type=stderr",
                                             "--binding=127.0.0.1:3306",
                                             "--dump-file=" + kPcap,
                                             "--lock-dir=" + lockDir,
                                             "--dry-run",
                                             "--fetch-config=false",
                                             "--aggr-uri=127.0.0.1:9"};
    {
        auto args = common;
        args.push_back("--host-id=7");
        Agent a(args);
        auto code = a.wait(20s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 5) << a.err();
        EXPECT_NE(a.err().find("another instance appears to be running\n"), std::string::npos) << a.err();
    }
    {
        // Another host id takes another lock and runs to the end of the file.
        auto args = common;
        args.push_back("--host-id=8");
        Agent a(args);
        // A longer limit, because this run reads the whole capture file.
        auto code = a.wait(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << a.err();
        // The start-up line names the version and the host id, which tells the two runs apart.
        EXPECT_NE(a.err().find(std::string("ks-mysql-query version ") + ks::kVersion + " (sync/1) on host 8 starting"),
                  std::string::npos)
            << a.err();
    }
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(holder, &status, 0);
}

// An interrupt while start-up waits (here for a configuration file that is a FIFO
// nobody writes) ends the process at once, like an interrupt later on.
TEST(Entry, InterruptDuringStartUpEndsTheProcess) {
    TempDir t;
    const std::string fifo = t / "config.fifo";
    // Opening a FIFO for reading blocks until a writer opens it. None ever does, so the agent
    // stays stuck reading its config file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Agent a({"--config-file=" + fifo, "--host-id=7"});
    // The agent must still be alive after 300ms, that is, really blocked, before it is signalled.
    EXPECT_FALSE(a.wait(300ms).has_value()) << "start-up should be waiting on the FIFO: " << a.err();
    a.signal(SIGINT);
    auto code = a.wait(5s);
    ASSERT_TRUE(code.has_value()) << "still running after the interrupt";
    // Exit 0, as for an interrupt of a running agent in the last test.
    EXPECT_EQ(*code, 0) << a.err();
    EXPECT_NE(a.err().find(" exiting on interrupt [event:none]"), std::string::npos) << a.err();
}

// Hang-up, the user signals and a broken pipe do not end the agent; the interrupt
// that follows does, in the usual way.
TEST(Entry, OtherSignalsAreLoggedAndIgnored) {
    TempDir t;
    Agent a({"--host-id=7", "--api-token=t", kNoFetch, kNoService, "--log-type=stderr", "--binding=127.0.0.1:3306",
             "--dump-file=" + kPcap, "--lock-dir=" + (t / "locks"), "--dry-run", "--fetch-config=false",
             "--config-file=" + (t / "config.fifo")});
    const std::string fifo = t / "config.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The agent holds in start-up on the FIFO, so it is alive for as long as needed.
    EXPECT_FALSE(a.wait(300ms).has_value()) << a.err();
    // Each signal in turn, with a 200ms window in which the agent must stay alive.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
        a.signal(sig);
        EXPECT_FALSE(a.wait(200ms).has_value()) << "signal " << sig << " ended the agent: " << a.err();
    }
    // Signals are named in the log by description, not number; only two of the four are checked by
    // text.
    EXPECT_NE(a.err().find("ignoring signal hangup"), std::string::npos) << a.err();
    EXPECT_NE(a.err().find("ignoring signal user defined signal 2"), std::string::npos) << a.err();
    // SIGTERM then ends the agent with 0, as SIGINT does.
    a.signal(SIGTERM);
    auto code = a.wait(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << a.err();
}

// What was counted since the last tick still reaches the aggregator when the agent is
// interrupted: the interrupt stops the capture and lets the driver shut down.
TEST(Entry, InterruptStillReportsThePartialSecond) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    if (std::system("mariadb-admin --protocol=tcp -h 127.0.0.1 -u kstest -pkstest ping >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "MariaDB is not reachable on 127.0.0.1:3306 (run scripts/start-services)";
    }
    TempDir t;
    // The receiver stands in for the aggregator. With --aggr-bin-proto=false, and no --dry-run,
    // the agent sends it the text lines parsed below.
    ks::testing::UdpReceiver rx;
    Agent a({"--host-id=7", "--api-token=t", kNoFetch, kNoService, "--log-type=stderr", "--binding=127.0.0.1:3306",
             "--capture-device=lo", "--lock-dir=" + (t / "locks"), "--fetch-config=false", "--aggr-uri=" + rx.Address(),
             "--aggr-bin-proto=false"});
    // Waiting for both lines means the filter is applied and the aggregator is chosen before the
    // client runs, so its queries are captured.
    ASSERT_TRUE(a.waitFor("Applying filter", 20s)) << a.err();
    ASSERT_TRUE(a.waitFor("Using aggregator URI", 20s)) << a.err();
    // One client connection sends the same statement three times; its error output goes to a file
    // shown if the client fails.
    const std::string client =
        "mariadb --skip-ssl --protocol=tcp -h 127.0.0.1 -u kstest -pkstest kstest -e \""
        "SELECT 'x' AS interrupt_marker_col; SELECT 'x' AS interrupt_marker_col; "
        "SELECT 'x' AS interrupt_marker_col;\" >/dev/null 2>" +
        (t / "client.err");
    const int rc = std::system(client.c_str());
    ASSERT_EQ(rc, 0) << std::ifstream(t / "client.err").rdbuf();
    // At once: what the kernel has captured but not yet handed over when the capture
    // stops is still read.
    a.signal(SIGINT);
    auto code = a.wait(10s);
    ASSERT_TRUE(code.has_value()) << a.err();
    EXPECT_EQ(*code, 0) << a.err();
    // The statement's query id, as ks-sql-digest prints it for "SELECT 'x' AS interrupt_marker_col".
    const std::string name = "host.queries.q.1aa9ef87e2fc62b7.tput";
    double seen = 0;
    // Each datagram holds lines of four whitespace-separated fields: timestamp, metric, value and
    // type.
    for (const std::string& d : rx.WaitFor(1, 2s)) {
        std::istringstream lines(d);
        std::string ts, metric, value, type;
        // Values are summed over all datagrams and lines. The three statements must total 3
        // however they were split, for example 2 in one tick and 1 in the partial second sent
        // after the interrupt.
        while (lines >> ts >> metric >> value >> type) {
            if (metric == name) seen += std::stod(value);
        }
    }
    EXPECT_EQ(seen, 3) << a.err();
}

// SIGINT and SIGTERM each end a live capture with exit 0 within 6 seconds, and the exit line names
// the signal.
TEST(Entry, InterruptEndsLiveAgentWithZero) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture on the loopback device needs root";
    TempDir t;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Agent a({"--host-id=7", "--api-token=t", kNoFetch, kNoService, "--log-type=stderr", "--binding=127.0.0.1:3306",
                 "--capture-device=lo", "--lock-dir=" + (t / "locks"), "--dry-run", "--fetch-config=false",
                 "--aggr-uri=127.0.0.1:9"});
        ASSERT_TRUE(a.waitFor("starting", 20s)) << a.err();
        // Lets the agent run past its start line before it is signalled.
        std::this_thread::sleep_for(300ms);
        const auto sent = std::chrono::steady_clock::now();
        a.signal(sig);
        auto code = a.wait(10s);
        ASSERT_TRUE(code.has_value()) << a.err();
        // Measured from the moment of signalling, so a shutdown slower than 6s fails even though
        // it ends within the 10s wait.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s);
        EXPECT_EQ(*code, 0) << a.err();
        // The exit line says interrupt for SIGINT and terminated for SIGTERM.
        const std::string name = sig == SIGINT ? "interrupt" : "terminated";
        EXPECT_NE(a.err().find("[INFO] pid["), std::string::npos) << a.err();
        EXPECT_NE(
            a.err().find(std::string("ks-mysql-query version ") + ks::kVersion + " exiting on " + name + " [event:"),
            std::string::npos)
            << a.err();
    }
}
