/*
 * Tests the profiling hook. ParseProfileOption turns a 'kind/interval' option into a kind and a
 * duration. Profile runs the profiler in a loop and hands each finished profile to an uploader
 * callback until a stop channel is closed. Uploads stands in for the API client: it records each
 * call, fails the first few and closes a channel after a set count so the test knows when to stop
 * the loop. LogLines captures log output so the test can check what the loop reported. Heap
 * profiling runs in a re-executed child with tcmalloc preloaded, because it needs that allocator
 * in the process.
 */
#include "app/profiling.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

using ks::Channel;
using ks::Error;
using ks::Unit;
using ks::app::ParseProfileOption;
using ks::app::Profile;
using namespace std::chrono_literals;

namespace {

// Errors are compared by exact text. 'cpu/1m30s' parses to 90s, 'cpu/10' lacks a unit, and zero or
// negative intervals are refused. Whether 'heap' is a valid kind depends on HeapProfilesAvailable
// at run time.
TEST(ProfileOption, Table) {
    const bool heap = ks::app::HeapProfilesAvailable();
    struct Case {
        std::string option;
        std::string error;  // empty: accepted
        // Error cases leave the kind empty and the interval zero.
        std::string kind = {};
        std::chrono::nanoseconds interval{0};
    } cases[] = {
        {"cpu/30s", "", "cpu", 30s},
        {"cpu/1m30s", "", "cpu", 90s},
        {"cpu/250ms", "", "cpu", 250ms},
        {"heap", "prof: option 'heap' isn't type/duration"},
        {"", "prof: option '' isn't type/duration"},
        {"cpu/10s/x", "prof: option 'cpu/10s/x' isn't type/duration"},
        {"cpu/often", "prof: bad duration in option 'cpu/often': time: invalid duration \"often\""},
        {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
        {"cpu/10", "prof: bad duration in option 'cpu/10': time: missing unit in duration \"10\""},
        {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval must be positive"},
        {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': interval must be positive"},
        // The kind is looked at only once the interval parses.
        {"disk/often", "prof: bad duration in option 'disk/often': time: invalid duration \"often\""},
        {"disk/10s", "prof: bad profile type in option 'disk/10s'"},
        {"CPU/10s", "prof: bad profile type in option 'CPU/10s'"},
        {"/10s", "prof: bad profile type in option '/10s'"},
        // Kinds the profiler here does not have.
        {"block/10s", "prof: bad profile type in option 'block/10s'"},
        {"mutex/10s", "prof: bad profile type in option 'mutex/10s'"},
        {"goroutine/10s", "prof: bad profile type in option 'goroutine/10s'"},
        {"threadcreate/10s", "prof: bad profile type in option 'threadcreate/10s'"},
        // A heap profile needs tcmalloc in the process.
        {"heap/10s", heap ? "" : "prof: bad profile type in option 'heap/10s'", "heap", 10s},
    };
    for (const auto& c : cases) {
        auto r = ParseProfileOption(c.option);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.option << ": " << r.error().text();
            EXPECT_EQ(r->kind, c.kind) << c.option;
            EXPECT_EQ(r->interval, c.interval) << c.option;
        } else {
            ASSERT_FALSE(r) << c.option;
            EXPECT_EQ(r.error().text(), c.error) << c.option;
        }
    }
}

// Collects log lines for the life of a test.
struct LogLines {
    // The hook's thread can log while the test reads, so the sink and has both lock mu.
    std::mutex mu;
    std::vector<std::string> lines;
    LogLines() {
        ks::log::SetSink([this](std::string_view l) {
            std::lock_guard<std::mutex> lk(mu);
            lines.emplace_back(l);
        });
    }
    // Puts the log sink back, so lines from later tests are not collected into a destroyed object.
    ~LogLines() { ks::log::ResetSink(); }
    // A line matches when it holds the level in square brackets, such as [WARN], and the given
    // text anywhere.
    bool has(const std::string& level, const std::string& text) {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& l : lines) {
            if (l.find("[" + level + "]") != std::string::npos && l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Uploads as the API client would, failing the calls the test asks to fail, and
// wakes the test after the wanted number of calls.
struct Uploads {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;
    // Calls numbered up to failFirst return an error: with 1, the first call fails and later ones
    // succeed.
    size_t failFirst = 0;
    // enough is closed on the call that brings the count to wanted, waking the test; with 0 it is
    // never closed.
    size_t wanted = 0;
    Channel<Unit> enough{1};
    ks::app::ProfileUploader fn() {
        return [this](const std::string& kind, const std::string& bytes) {
            std::lock_guard<std::mutex> lk(mu);
            got.emplace_back(kind, bytes);
            if (got.size() == wanted) enough.close();
            return got.size() <= failFirst ? Error("503 Service Unavailable") : Error();
        };
    }
};

// The i-th 64-bit word of a profile in native byte order. memcpy avoids alignment assumptions. The
// caller must ensure the bytes reach that far.
std::uint64_t word(const std::string& b, size_t i) {
    std::uint64_t w = 0;
    std::memcpy(&w, b.data() + i * sizeof w, sizeof w);
    return w;
}

// With a 300ms interval, the first upload fails and the loop must go on until a third upload.
// Every upload is then checked for the profiler's binary header.
TEST(Profile, CpuProfilesAreUploadedAndAFailedUploadDoesNotStopTheLoop) {
    ks::log::SetLevel(ks::log::INFO);
    LogLines logs;
    Uploads up;
    up.failFirst = 1;
    up.wanted = 3;
    Channel<Unit> stop;

    // Something to sample while the profiler runs.
    std::atomic<bool> spinning{true};
    // The spinning thread keeps a CPU busy so samples are taken; volatile keeps the loop from
    // being optimised away.
    std::thread busy([&] {
        volatile std::uint64_t x = 0;
        while (spinning.load(std::memory_order_relaxed)) x = x * 31 + 7;
    });
    Error result("not returned");
    std::thread hook([&] { result = Profile(up.fn(), "cpu/300ms", stop); });
    (void)up.enough.receive();  // closed after the third upload
    // The stop channel is closed only after the third upload, and the busy thread stops only after
    // the hook has returned, so sampling runs for the whole loop.
    stop.close();
    hook.join();
    spinning = false;
    busy.join();

    EXPECT_FALSE(result) << result.text();
    ASSERT_GE(up.got.size(), 3u);
    EXPECT_TRUE(logs.has("INFO", "will send cpu profile every 300ms"));
    EXPECT_TRUE(logs.has("WARN", "error sending cpu profile: 503 Service Unavailable"));
    EXPECT_TRUE(logs.has("INFO", "sent cpu profile"));

    for (const auto& [kind, bytes] : up.got) {
        EXPECT_EQ(kind, "cpu");
        // The profiler's binary header: words 0, 3 (header length), 0 (version),
        // the sampling period in microseconds, 0.
        ASSERT_GT(bytes.size(), 5 * sizeof(std::uint64_t));
        EXPECT_EQ(word(bytes, 0), 0u);
        EXPECT_EQ(word(bytes, 1), 3u);
        EXPECT_EQ(word(bytes, 2), 0u);
        EXPECT_GT(word(bytes, 3), 0u);
        EXPECT_EQ(word(bytes, 4), 0u);
    }
    // The spinning thread was sampled: the first record after the header is a sample
    // (count >= 1), not the end-of-samples marker (0, 1, 0).
    const std::string& last = up.got.back().second;
    EXPECT_GE(word(last, 5), 1u);
}

// Three cases. A long interval stopped early uploads nothing and leaves the profiler off. A
// profiler already running makes Profile fail. An unknown kind is refused without starting
// anything.
TEST(Profile, StopsPromptlyAndReportsAProfilerAlreadyInUse) {
    LogLines logs;
    Uploads up;
    {
        // A long interval: closing the stop channel ends the wait, nothing is uploaded.
        Channel<Unit> stop;
        Error result("not returned");
        std::thread hook([&] { result = Profile(up.fn(), "cpu/1h", stop); });
        std::this_thread::sleep_for(100ms);
        stop.close();
        hook.join();
        EXPECT_FALSE(result) << result.text();
        EXPECT_TRUE(up.got.empty());
        // gperftools' own state query: enabled must be false once the hook has returned.
        ProfilerState st{};
        ProfilerGetCurrentState(&st);
        EXPECT_FALSE(st.enabled);  // the hook stopped what it started
    }
    {
        const auto path = std::filesystem::temp_directory_path() / ("ks_prof_test_" + std::to_string(getpid()));
        // The test starts a profile itself, so Profile's own start finds the profiler in use.
        ASSERT_TRUE(ProfilerStart(path.c_str()));
        Channel<Unit> stop;
        Error e = Profile(up.fn(), "cpu/1s", stop);
        // Stops the test's own profile and removes its file, so later tests find the profiler
        // free.
        ProfilerStop();
        std::filesystem::remove(path);
        EXPECT_EQ(e.text(), "prof: error starting CPU profile: cpu profiling already in use");
    }
    {
        Channel<Unit> stop;
        EXPECT_EQ(Profile(up.fn(), "disk/10s", stop).text(), "prof: bad profile type in option 'disk/10s'");
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when built with address or thread sanitizer, whose allocators cannot be mixed with a
// preloaded tcmalloc.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Set only in the re-executed child, marking it as the place where the disabled test may run.
constexpr const char* kHeapChildEnv = "KS_PROFILING_HEAP_CHILD";

// Runs only in a child of the next test, on tcmalloc (hence disabled in the test list).
TEST(ProfileHeap, DISABLED_InProcessOnTcmalloc) {
    // Run directly, without the variable, this test fails at once.
    ASSERT_NE(std::getenv(kHeapChildEnv), nullptr) << "runs as the child of ProfileHeap.UploadsHeapProfiles";
    ASSERT_TRUE(ks::app::HeapProfilesAvailable());
    Uploads up;
    up.wanted = 2;
    Channel<Unit> stop;
    Error result("not returned");
    std::thread hook([&] { result = Profile(up.fn(), "heap/200ms", stop); });
    std::vector<std::unique_ptr<char[]>> kept;
    // 64 blocks of 64 KiB, 4 MiB in all, stay allocated while the heap profiles are taken.
    for (int i = 0; i < 64; ++i) kept.emplace_back(new char[64 << 10]);
    (void)up.enough.receive();
    stop.close();
    hook.join();
    EXPECT_FALSE(result) << result.text();
    ASSERT_GE(up.got.size(), 2u);
    EXPECT_EQ(up.got.back().first, "heap");
    // Heap profiles are text that starts with 'heap profile:', unlike the binary CPU format.
    EXPECT_TRUE(up.got.back().second.starts_with("heap profile:")) << up.got.back().second.substr(0, 80);
}

// Re-executes this test binary through /proc/self/exe with tcmalloc preloaded and only the
// disabled test selected. Exit status 0 means the child's test passed.
TEST(ProfileHeap, UploadsHeapProfiles) {
    if (kSanitized) GTEST_SKIP() << "tcmalloc cannot be preloaded under a sanitizer's allocator";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kHeapChildEnv, "1", 1);
        // LD_PRELOAD set before execl takes effect in the new program image, so tcmalloc is loaded
        // in it from the start.
        setenv("LD_PRELOAD", "libtcmalloc.so.4", 1);
        execl("/proc/self/exe", "profiling-heap-child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=ProfileHeap.DISABLED_InProcessOnTcmalloc", static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 then fails the parent's exit-status check.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
