#pragma once
// The rotating log file: appends to one file, renames it to a time-stamped backup
// (name.YYYYMMDD.HHMM, then .1, .2 ... within the same UTC minute) when the next write
// would pass the maximum size, keeps a bounded number of backups, and reopens the
// path when someone moved or deleted the file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::log {

struct BackupInfo {
    std::string ts;  // UTC "YYYYMMDD.HHMM"
    int index = 0;   // 0 for the first backup within that minute
};

class LogFileWriter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Opens (creating, mode 0640, appending) the file; the open error is returned.
    static Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, std::int64_t maxSize, int maxBackups,
                                                      bool captureStderr, bool captureStdout, Clock clock = nullptr);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Checks the file (reopen, rotate) for `data.size()` more bytes, then writes.
    Result<std::size_t> Write(std::string_view data);
    void Close();

    // Backups of the file, newest first.
    std::vector<BackupInfo> ListBackups() const;
    std::string BackupName(const BackupInfo& b) const;

private:
    LogFileWriter(std::string fileName, std::int64_t maxSize, int maxBackups, Clock clock);
    Error check(std::size_t n);
    void rotate();

    std::string fileName_;
    int fd_ = -1;
    std::int64_t maxSize_;
    int maxBackups_;
    Clock clock_;
    std::unique_ptr<BackupInfo> lastBackup_;
};

}  // namespace ks::log
