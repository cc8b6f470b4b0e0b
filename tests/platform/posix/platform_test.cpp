/*
 * Tests the POSIX privilege, process-lock, signal and panic helpers. Privileges are judged from an
 * effective uid and a capability bit mask. Lock contention needs a second process: a forked child
 * takes the lock and reports through one pipe, then blocks on a second pipe so the parent can
 * probe the lock while the child still holds it. Signal tests send signals to this process and
 * read the outcome through WaitForInterrupt. Panic tests run in death-test children that must exit
 * with code 125.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "platform/posix/privilege_facts.h"
#include "platform/privileges.h"
#include "platform/process_lock.h"
#include "platform/signals.h"

namespace fs = std::filesystem;
using namespace ks::platform;

namespace {

// Places capability number `cap` in the effective-capability mask; for example, bit(13) is 8192.
constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

// Gives a path unique to this pid and call (counter n), removing any leftover from an earlier run;
// the directory itself is not created here.
fs::path tempDir(const char* tag) {
    static int n = 0;
    auto p = fs::temp_directory_path() /
             (std::string("ks_platform_") + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    fs::remove_all(p);
    return p;
}

}  // namespace

TEST(Privileges, AnalysisOfUidAndCapabilities) {
    struct Case {
        unsigned euid;
        std::uint64_t capEff;
        int want;
    };
    const std::uint64_t netRaw = bit(13), netAdmin = bit(12);
    // Per these cases, euid 0 or both bits 12 and 13 give 2, only one of them gives 1, and other
    // bits such as 21 add nothing; for example, bit 12 plus bit 21 still gives 1.
    for (const Case k :
         {Case{0, 0, 2}, Case{1000, netRaw | netAdmin, 2}, Case{1000, netRaw, 1}, Case{1000, netAdmin | bit(21), 1},
          Case{1000, 0, 0}, Case{65534, bit(21), 0}, Case{0, 0x1ffffffffff, 2}}) {
        SCOPED_TRACE(k.euid);
        std::string diag;
        EXPECT_EQ(AnalyseRights({k.euid, k.capEff}, &diag), k.want);
        // The diagnostic names the euid whatever the verdict.
        EXPECT_NE(diag.find("euid=" + std::to_string(k.euid)), std::string::npos) << diag;
    }
}

TEST(Privileges, CurrentProcessMatchesItsFacts) {
    // Asking for no rights is expected to succeed for any process.
    EXPECT_TRUE(CurrentProcessHasPrivileges(0));
    const auto f = CurrentPrivilegeFacts();
    EXPECT_EQ(f.euid, geteuid());
    // Both right levels are expected to hold exactly when the analysis of this process's own facts
    // says 2.
    const bool elevated = AnalyseRights(f) == 2;
    EXPECT_EQ(CurrentProcessHasPrivileges(kElevatedAdmin), elevated);
    EXPECT_EQ(CurrentProcessHasPrivileges(kAdminRights), elevated);
    EXPECT_FALSE(OsVersion().empty());
}

TEST(ProcessLock, TwoProcessesContend) {
    const auto dir = tempDir("lock");
    const auto lockDir = dir / "nested" / "locks";
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child keeps its lock until the parent writes to toChild, since the lock lasts as long as
    // the holding process.
    if (child == 0) {
        const bool ok = !LockProcess(lockDir.string(), "ks-mysql-query_7");
        const char c = ok ? 'L' : 'E';
        (void)!write(toParent[1], &c, 1);
        char wait;
        (void)!read(toChild[0], &wait, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    // Only the innermost created directory is checked; it is expected to be 0755.
    EXPECT_EQ(fs::status(lockDir).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);

    // Same directory and name: held by the child.
    EXPECT_EQ(LockProcess(lockDir.string(), "ks-mysql-query_7").text(), "Cannot lock file");
    // Another host id is another file.
    EXPECT_FALSE(LockProcess(lockDir.string(), "ks-mysql-query_8"));

    // The lock dies with the process; the file stays and does not block.
    (void)!write(toChild[1], "x", 1);
    // Reaping the child guarantees its lock is gone before the relock below.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(lockDir / "ks-mysql-query_7"));
    EXPECT_FALSE(LockProcess(lockDir.string(), "ks-mysql-query_7"));
    // A second open of the same file in this process conflicts too.
    EXPECT_EQ(LockProcess(lockDir.string(), "ks-mysql-query_7").text(), "Cannot lock file");
    fs::remove_all(dir);
}

TEST(ProcessLock, UncreatableDirectoryIsReported) {
    const auto dir = tempDir("file");
    fs::create_directories(dir);
    const auto blocker = dir / "plainfile";
    { std::ofstream(blocker) << "x"; }
    const ks::Error e = LockProcess((blocker / "sub").string(), "x");
    const std::string want = "error creating locking directory (" + (blocker / "sub").string() + "): ";
    // rfind with position 0 tests that the text starts with `want`; the OS reason must follow the
    // colon.
    EXPECT_EQ(e.text().rfind(want, 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), want.size()) << "the reason is missing";
    fs::remove_all(dir);
}

TEST(Signals, InterruptAndTerminateReachTheQueue) {
    InstallInterruptHook();
    InstallInterruptHook();  // a second call changes nothing
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case k : {Case{SIGINT, "interrupt"}, Case{SIGTERM, "terminated"}}) {
        // The thread is joined, so the signal is already sent when the wait begins.
        std::thread([sig = k.sig] { kill(getpid(), sig); }).join();
        EXPECT_EQ(WaitForInterrupt(), k.name);
    }
    // Hang-up and the user signals are logged and passed over, SIGPIPE is ignored: the
    // process lives on and the next interrupt is the one reported.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) kill(getpid(), sig);
    // The signals sent just before must not be reported; only this one is.
    kill(getpid(), SIGTERM);
    EXPECT_EQ(WaitForInterrupt(), "terminated");
}

TEST(SignalsDeathTest, UncaughtExceptionIsAPanicWithItsStack) {
    // The throwing thread must bring down the whole process with the message, and the binary name
    // from the stack, in a FATAL line.
    EXPECT_EXIT(
        {
            ArmCatchPanic();
            std::thread([] { throw ks::ProgrammingFault("reader misuse"); }).join();
        },
        testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: reader misuse .*platform_test");
    // With logging at level 0, the panic still exits 125 but prints nothing.
    EXPECT_EXIT(
        {
            ks::log::SetLevel(0);
            ArmCatchPanic();
            std::thread([] { throw std::runtime_error("quiet"); }).join();
        },
        testing::ExitedWithCode(125), "^$");
}

TEST(SignalsDeathTest, FatalSignalsExit125) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                ArmCatchPanic();
                raise(sig);
            },
            testing::ExitedWithCode(125), "PANIC: signal " + std::to_string(sig));
    }
}

TEST(Signals, PanicText) {
    // Reason and stack are joined by a space, and exactly one trailing newline is kept even when
    // the stack already ends in one.
    EXPECT_EQ(PanicText("boom", "frame1\nframe2"), "PANIC: boom frame1\nframe2\n");
    EXPECT_EQ(PanicText("boom", "frame\n"), "PANIC: boom frame\n");
}
