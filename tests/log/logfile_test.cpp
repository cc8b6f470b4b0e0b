/*
 * Tests LogFileWriter, which appends to a log file and rotates it when a write would exceed the
 * maximum size. Rotation renames the file to a backup named after the clock's current minute,
 * adding a counter for repeats within that minute, then prunes backups to the configured count.
 * Each test works in its own temporary directory and drives time through FakeClock, so backup
 * names are predictable. The last two tests go through ks::log::UseLogfile, which installs such a
 * writer as the logger's sink.
 */
#include "log/logfile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#define NOGDI  // its ERROR would hide the logger's
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "log/log.h"

namespace fs = std::filesystem;
using ks::log::LogFileWriter;

namespace {

// Builds a UTC time point from a civil date with the C++20 calendar types, with no time zone
// involved.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// True when the Windows build runs under wine, whose file semantics differ in places.
bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Creates a fresh directory per instance, named by pid and a counter so two Dir objects in one
// process never share one. It is removed with its contents on destruction.
struct Dir {
    fs::path path;
    Dir() {
        static int n = 0;
        path = fs::temp_directory_path() / ("ks_logfile_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::create_directories(path);
    }
    ~Dir() { fs::remove_all(path); }
    std::string log() const { return (path / "ks-mysql-query_7.log").string(); }
    void touch(const std::string& name, const std::string& content = "x") const {
        std::ofstream(path / name) << content;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
        return out;
    }
};

struct FakeClock {
    std::chrono::system_clock::time_point now = utc(2026, 1, 31, 12, 5);
    // The returned clock captures this, so the FakeClock must outlive the writer. Tests move time
    // by assigning now.
    LogFileWriter::Clock fn() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(LogFile, RotatesOnlyWhenTheWriteWouldPassTheMaximum) {
    Dir d;
    FakeClock clk;
    auto w = LogFileWriter::New(d.log(), 10, 5, true, true, clk.fn());
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->Write("12345"));
    // Five plus five bytes equals the maximum of 10, which is still allowed.
    ASSERT_TRUE((*w)->Write("67890"));  // exactly 10: no rotation
    EXPECT_EQ(d.names(), (std::set<std::string>{"ks-mysql-query_7.log"}));
    EXPECT_EQ(fs::file_size(d.log()), 10u);
    // One more byte would make 11, so the 10-byte file becomes a backup stamped with the clock's
    // minute, and the new file holds only this byte.
    ASSERT_TRUE((*w)->Write("a"));  // 11 would pass it
    EXPECT_EQ(d.names(), (std::set<std::string>{"ks-mysql-query_7.log", "ks-mysql-query_7.log.20260131.1205"}));
    EXPECT_EQ(fs::file_size(d.log()), 1u);
    EXPECT_EQ(fs::file_size(d.path / "ks-mysql-query_7.log.20260131.1205"), 10u);
}

TEST(LogFile, BackupNamingWithinOneMinuteAndAcrossMinutes) {
    Dir d;
    FakeClock clk;
    auto w = LogFileWriter::New(d.log(), 4, 0, true, true, clk.fn());
    ASSERT_TRUE(w);
    // With a maximum of 4 and 4 bytes per write, the first write fills the file and each of the
    // next three rotates. Within one minute the first backup gets the bare stamp and later ones
    // get .1 and .2.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*w)->Write("abcd"));  // 3 rotations in 12:05
    // A new minute starts again with a bare stamp and no counter.
    clk.now = utc(2026, 1, 31, 12, 6, 59);
    ASSERT_TRUE((*w)->Write("abcd"));
    EXPECT_EQ(d.names(),
              (std::set<std::string>{"ks-mysql-query_7.log", "ks-mysql-query_7.log.20260131.1205",
                                     "ks-mysql-query_7.log.20260131.1205.1", "ks-mysql-query_7.log.20260131.1205.2",
                                     "ks-mysql-query_7.log.20260131.1206"}));
}

TEST(LogFile, AfterRestartContinuesFromNewestBackup) {
    Dir d;
    d.touch("ks-mysql-query_7.log.20260131.1205");
    d.touch("ks-mysql-query_7.log.20260131.1205.3");
    // The file already holds 4 of its 4 bytes, so the next write rotates.
    d.touch("ks-mysql-query_7.log", "0123");
    FakeClock clk;
    auto w = LogFileWriter::New(d.log(), 4, 0, true, true, clk.fn());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("x"));
    // The counter continues after the highest one found for that minute (3), not at the first free
    // name.
    EXPECT_TRUE(fs::exists(d.path / "ks-mysql-query_7.log.20260131.1205.4"));
}

TEST(LogFile, ListingIgnoresLookalikes) {
    Dir d;
    // Only names of the form log, dot, 8 digits, dot, 4 digits, with an optional numeric counter,
    // belong to this log. Each of the others breaks one part, uses another base name, or carries
    // an overlong counter.
    for (const char* n : {"ks-mysql-query_7.log.20260131.1205", "ks-mysql-query_7.log.20260131.1205.x",
                          "ks-mysql-query_7.log.2026013.11205", "ks-mysql-query_7.log.20260131.1205.12",
                          "ks-mysql-query_7.log.20260130.2359.2", "ks-mysql-query_7.log.20260131.12055",
                          "ks-mysql-query_8.log.20260131.1300", "ks-mysql-query_7.log.20260131.1205.99999999999"}) {
        d.touch(n);
    }
    auto w = LogFileWriter::New(d.log(), 0, 0, true, true);
    ASSERT_TRUE(w);
    std::vector<std::string> got;
    for (const auto& b : (*w)->ListBackups()) got.push_back((*w)->BackupName(b));
    const std::string p = d.log();
    // Backups are listed newest first. A higher counter within one minute ranks above the bare
    // stamp, and both rank above an earlier minute.
    EXPECT_EQ(got, (std::vector<std::string>{p + ".20260131.1205.12", p + ".20260131.1205", p + ".20260130.2359.2"}));
}

TEST(LogFile, KeepsAtMostMaxBackups) {
    struct Case {
        int maxBackups;
        std::size_t backupsAfter;
    };
    // Five old backups plus the rotation make six. A maximum of 5 deletes the oldest, 1 keeps only
    // the new one, and 0 keeps them all.
    for (const Case k : {Case{5, 5}, Case{1, 1}, Case{0, 6}}) {
        SCOPED_TRACE(k.maxBackups);
        Dir d;
        for (int m = 0; m < 5; ++m) d.touch("ks-mysql-query_7.log.20260131.110" + std::to_string(m));
        // A full 4-byte file, so the single write forces a rotation.
        d.touch("ks-mysql-query_7.log", "full");
        FakeClock clk;
        auto w = LogFileWriter::New(d.log(), 4, k.maxBackups, true, true, clk.fn());
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->Write("x"));
        auto backups = (*w)->ListBackups();
        EXPECT_EQ(backups.size(), k.backupsAfter);
        ASSERT_FALSE(backups.empty());
        EXPECT_EQ(backups.front().ts, "20260131.1205");  // the new one is always kept
        if (k.maxBackups == 5) {
            EXPECT_FALSE(fs::exists(d.path / "ks-mysql-query_7.log.20260131.1100"));  // the oldest went
            EXPECT_TRUE(fs::exists(d.path / "ks-mysql-query_7.log.20260131.1101"));
        }
    }
}

TEST(LogFile, RecreatesDeletedFileAndReportsOpenErrors) {
    {
        Dir d;
        auto bad = LogFileWriter::New((d.path / "no" / "such" / "dir.log").string(), 0, 0, true, true);
        ASSERT_FALSE(bad);
        // The open error carries the system's own message.
        EXPECT_NE(bad.error().text().find("No such file or directory"), std::string::npos);
    }
    const struct {
        const char* what;
        std::function<void(const std::string&)> takeAway;
    } cases[] = {
        {"moved away", [](const std::string& p) { fs::rename(p, p + ".old"); }},
        {"deleted", [](const std::string& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "deleted" && underWine()) {
            GTEST_SKIP() << "wine keeps a deleted file under its name until its last handle closes and does not "
                            "report the pending delete, so the writer cannot see it is gone";
        }
        Dir d;
        auto w = LogFileWriter::New(d.log(), 0, 0, true, true);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->Write("one\n"));
        c.takeAway(d.log());
        // The writer notices that the path no longer leads to its open file and opens a new one
        // there, so only the second line is in it.
        ASSERT_TRUE((*w)->Write("two\n"));
        std::ifstream in(d.log());
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, "two\n");
    }
}

TEST(LogFile, UseLogfileRoutesLinesAndSyslogIsUnsupported) {
    Dir d;
    // UseLogfile returns a truthy error when the file cannot be opened, and a falsy one on
    // success.
    EXPECT_TRUE(ks::log::UseLogfile((d.path / "missing" / "x.log").string(), {}));
    ASSERT_FALSE(ks::log::UseLogfile(d.log(), {.MaxSize = 1000000, .MaxBackups = 5}));
    ks::log::Printf("to the file {}", 1);
    // The file is read only after the sink has been reset.
    ks::log::ResetSink();
    std::ifstream in(d.log());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The line passes through the normal formatter, so the INFO tag and pid appear in the file.
    EXPECT_NE(content.find("[INFO] pid[" + std::to_string(getpid()) + "] to the file 1\n"), std::string::npos)
        << content;
    EXPECT_EQ(ks::log::UseSyslog("x").text(), "syslog unsupported");
}

// Lines that cannot be written (a full file system: here the log path points at
// /dev/full) are counted, and once writing works again a note says how many were lost
// and why, before the line that follows.
TEST(LogFile, LinesLostToAFullDiskAreReportedWhenSpaceReturns) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no /dev/full to stand for a full disk";
#endif
    Dir d;
    // Every write through this link fails because the device reports no space left.
    fs::create_symlink("/dev/full", d.log());
    ASSERT_FALSE(ks::log::UseLogfile(d.log(), {.MaxSize = 1000000, .MaxBackups = 5}));
    for (int i = 0; i < 3; ++i) ks::log::Printf("lost line {}", i);
    // Space returns: the path becomes an ordinary file, which the writer opens anew.
    fs::remove(d.log());
    // The first write that succeeds puts the note ahead of its own line.
    ks::log::Printf("written again");
    ks::log::Printf("and again");
    ks::log::ResetSink();
    std::ifstream in(d.log());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The note counts the three dropped lines, names the path and the system error, and is logged
    // at WARN.
    const auto note = content.find("[WARN] pid[" + std::to_string(getpid()) + "] 3 log lines were lost: write " +
                                   d.log() + ": No space left on device\n");
    ASSERT_NE(note, std::string::npos) << content;
    EXPECT_LT(note, content.find("written again")) << content;
    EXPECT_EQ(content.find("lost line"), std::string::npos) << content;
    // The search starts at the end of the note's line; finding another note would mean the loss
    // was reported twice.
    EXPECT_EQ(content.find("were lost", content.find('\n', note)), std::string::npos) << "reported once: " << content;
}
