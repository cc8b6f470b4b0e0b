// Rights, the process lock and the console interrupt on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log/log.h"
#include "platform/privileges.h"
#include "platform/process_lock.h"
#include "platform/signals.h"

namespace fs = std::filesystem;
using namespace ks::platform;
using namespace std::chrono_literals;

namespace {

fs::path tempDir(const char* tag) {
    static int n = 0;
    auto p = fs::temp_directory_path() / (std::string("ks_platform_") + tag + "_" +
                                          std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n++));
    fs::remove_all(p);
    return p;
}

// Collects the log lines written while it lives.
class LogLines {
public:
    LogLines() {
        ks::log::SetLevel(ks::log::DEBUG);
        ks::log::SetSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { ks::log::ResetSink(); }
    std::vector<std::string> Matching(const std::string& part) {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace

// The analysis runs once, logs one line in the form the token gives, and the answers
// agree with it. Which answer wine's user gets is wine's business, so each is allowed.
TEST(Privileges, TokenAnalysisIsLoggedOnceAndCached) {
    LogLines log;
    EXPECT_TRUE(CurrentProcessHasPrivileges(0));
    EXPECT_TRUE(log.Matching("isAdmin:").empty()) << "nothing asked, nothing analysed";
    const bool elevated = CurrentProcessHasPrivileges(kElevatedAdmin);
    EXPECT_EQ(CurrentProcessHasPrivileges(kAdminRights), elevated);
    const auto lines = log.Matching("isAdmin:");
    ASSERT_EQ(lines.size(), 1u);
    const std::regex form(
        "isAdmin: UAC (enabled|disabled); (TokenElevationType(Default|Full|Limited)|unknown TokenElevationType|"
        "TokenElevationType failed[?]?); (elevated admin|unelevated admin|not an admin)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, form)) << lines[0];
    EXPECT_EQ(m[4] == "elevated admin", elevated) << lines[0];
    // The success line is DEBUG; the others are INFO.
    EXPECT_NE(lines[0].find(elevated ? "[DEBUG]" : "[INFO]"), std::string::npos) << lines[0];

    // The debug privilege is tried once; its outcome is logged and kept.
    const bool debug = CurrentProcessHasPrivileges(kDebugPrivilege);
    EXPECT_EQ(CurrentProcessHasPrivileges(kDebugPrivilege), debug);
    const auto tries = log.Matching("tryToGetSeDebugPrivilege: ");
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0].find("success") != std::string::npos, debug) << tries[0];
    EXPECT_EQ(CurrentProcessHasPrivileges(kDebugPrivilege | kElevatedAdmin), debug && elevated);
    EXPECT_EQ(log.Matching("isAdmin:").size(), 1u);
}

TEST(Privileges, OsVersionFromTheVersionWord) {
    const std::string v = OsVersion();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(v, m, std::regex("([0-9]+)\\.([0-9]+)\\.([0-9]+)"))) << v;
    EXPECT_GE(std::stoi(m[1]), 5) << v;
    EXPECT_LE(std::stoi(m[1]), 255) << v;
}

TEST(ProcessLock, TwoProcessesContend) {
    const auto dir = tempDir("lock");
    const auto lockDir = dir / "nested" / "locks";
    ks::platform::peer::Child peer;
    ASSERT_TRUE(peer.Start({"lock", lockDir.string(), "ks-mysql-query_7"}));
    ASSERT_EQ(peer.ReadLine(), "locked");

    // Same directory and name: held by the other process.
    EXPECT_EQ(LockProcess(lockDir.string(), "ks-mysql-query_7").text(), kLockHeldText);
    // Another host id is another file.
    EXPECT_FALSE(LockProcess(lockDir.string(), "ks-mysql-query_8"));

    // The lock dies with the process; the file stays and does not block.
    { std::ofstream(lockDir / "release") << "x"; }
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(fs::exists(lockDir / "ks-mysql-query_7"));
    EXPECT_FALSE(LockProcess(lockDir.string(), "ks-mysql-query_7"));
    // A second open of the same file in this process conflicts too.
    EXPECT_EQ(LockProcess(lockDir.string(), "ks-mysql-query_7").text(), kLockHeldText);
    // The folder stays: this process holds its files locked for good, and deleting them
    // sets wine's server opening the file over and over until it runs out of
    // descriptors, which fails every later test of this process.
}

TEST(ProcessLock, UncreatableDirectoryIsReported) {
    const auto dir = tempDir("file");
    fs::create_directories(dir);
    const auto blocker = dir / "plainfile";
    { std::ofstream(blocker) << "x"; }
    const ks::Error e = LockProcess((blocker / "sub").string(), "x");
    const std::string want = "error creating locking directory (" + (blocker / "sub").string() + "): ";
    EXPECT_EQ(e.text().rfind(want, 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), want.size()) << "the reason is missing";
    fs::remove_all(dir);
}

TEST(Signals, ConsoleBreakIsTheInterrupt) {
    InstallInterruptHook();
    InstallInterruptHook();  // a second call changes nothing
    // Ctrl-Break goes to every process of the console group; without a console there is
    // nobody to send it to.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        GTEST_SKIP() << "no console to raise Ctrl-Break in (error " << GetLastError() << ")";
    }
    auto got = std::async(std::launch::async, [] { return WaitForInterrupt(); });
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), "interrupt");
}

TEST(SignalsDeathTest, CancelEndsTheWaitWithAnEmptyName) {
    EXPECT_EXIT(
        {
            InstallInterruptHook();
            std::thread([] {
                std::this_thread::sleep_for(50ms);
                CancelInterruptWait();
            }).detach();
            std::exit(WaitForInterrupt().empty() && WaitForInterrupt().empty() ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
}

TEST(SignalsDeathTest, UncaughtExceptionIsAPanic) {
    EXPECT_EXIT(
        {
            ArmCatchPanic();
            std::thread([] { throw ks::ProgrammingFault("reader misuse"); }).join();
        },
        testing::ExitedWithCode(125), "FATAL. pid.\\d+. PANIC: reader misuse ");
    // gtest's regular expressions on Windows are its simple ones: "^$" is an empty output.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(0);
            ArmCatchPanic();
            std::thread([] { throw std::runtime_error("quiet"); }).join();
        },
        testing::ExitedWithCode(125), "^$");
}

TEST(SignalsDeathTest, FaultsAndAbortExit125) {
    EXPECT_EXIT(
        {
            ArmCatchPanic();
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        },
        testing::ExitedWithCode(125), "FATAL. pid.\\d+. PANIC: access violation 0xc0000005");
    EXPECT_EXIT(
        {
            ArmCatchPanic();
            std::abort();
        },
        testing::ExitedWithCode(125), "PANIC: aborted");
}
