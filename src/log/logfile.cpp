/*
 * Appends log text to one file and rotates it. Every Write first runs check, which reopens the
 * path when the file is gone. When the write would pass maxSize_, check closes the file and has
 * rotate prune old backups and rename the file to a backup name for the current UTC minute.
 * ListBackups finds existing backups by name and sorts them newest first; rotate uses that list
 * both for pruning and to seed lastBackup_, which numbers repeated rotations within one minute.
 * Errors from pruning and renaming are dropped, so after a failed rename writing goes on in the
 * same file.
 */
#include "log/logfile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/sys.h"
#include "log/logfile_os.h"

namespace ks::log {

namespace fs = std::filesystem;

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD.HHMM" optionally followed by "." and an index.
bool isBackupSuffix(std::string_view s) {
    // Example: "12345678.1234" is 13 characters and passes, "12345678.1234.7" passes with an
    // index, and "12345678.1234." fails because allDigits is false on an empty string.
    if (s.size() < 13 || !allDigits(s.substr(0, 8)) || s[8] != '.' || !allDigits(s.substr(9, 4))) return false;
    if (s.size() == 13) return true;
    return s[13] == '.' && allDigits(s.substr(14));
}

}  // namespace

LogFileWriter::LogFileWriter(std::string fileName, std::int64_t maxSize, int maxBackups, Clock clock)
    : fileName_(std::move(fileName)), maxSize_(maxSize), maxBackups_(maxBackups), clock_(std::move(clock)) {}

LogFileWriter::~LogFileWriter() { Close(); }

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string fileName, std::int64_t maxSize, int maxBackups,
                                                          bool, bool, Clock clock) {
    std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), maxSize, maxBackups, std::move(clock)));
    // Writing nothing runs check(0), which opens the file (rotating first if an existing file is
    // already over the limit), so an open failure surfaces here and no writer is returned.
    auto r = w->Write({});
    if (!r) return r.error();
    return w;
}

void LogFileWriter::Close() {
    if (fd_ >= 0) os::CloseLogFile(fd_);
    fd_ = -1;
}

Error LogFileWriter::check(std::size_t n) {
    if (fd_ >= 0) {
        const std::int64_t size = os::CurrentSize(fd_, fileName_);
        if (size < 0) {
            // The descriptor is dropped without rotating; the fd_ < 0 branch below then creates a
            // fresh file at the path.
            Close();  // moved away or deleted: start a new file
        } else if (maxSize_ > 0 && size + static_cast<std::int64_t>(n) > maxSize_) {
            // Closing before rotate means the rename moves a file nothing holds, and fd_ < 0 makes
            // the next step open a new file. A maxSize_ of zero or less turns rotation off.
            Close();
            rotate();
        }
    }
    if (fd_ < 0) {
        fd_ = os::OpenLogFile(fileName_);
        if (fd_ < 0) return Error(fmt::format("open {}: {}", fileName_, std::strerror(errno)));
    }
    return {};
}

Result<std::size_t> LogFileWriter::Write(std::string_view data) {
    if (auto err = check(data.size())) return err;
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = sys::WriteSome(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            // Interrupted writes are retried and short writes loop until every byte is out, so
            // success always returns data.size().
            if (errno == EINTR) continue;
            return Error(fmt::format("write {}: {}", fileName_, std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string LogFileWriter::BackupName(const BackupInfo& b) const {
    std::string name = fileName_ + "." + b.ts;
    if (b.index > 0) {
        name += '.';
        name += std::to_string(b.index);
    }
    return name;
}

std::vector<BackupInfo> LogFileWriter::ListBackups() const {
    std::vector<BackupInfo> out;
    const fs::path path(fileName_);
    const std::string base = path.filename().string() + ".";
    fs::path dir = path.parent_path();
    // A bare file name has an empty parent path, which the iterator cannot open.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Shell pattern <file>.????????.????*
        if (name.size() < base.size() + 13 || name.compare(0, base.size(), base) != 0) continue;
        const std::string rest = name.substr(base.size());
        if (rest[8] != '.') continue;
        if (!isBackupSuffix(rest)) continue;
        BackupInfo b;
        b.ts = rest.substr(0, 13);
        if (rest.size() > 13) {
            const char* first = rest.data() + 14;
            const char* last = rest.data() + rest.size();
            auto [p, e] = std::from_chars(first, last, b.index);
            // Digits that overflow int make from_chars fail, and such names are skipped.
            if (e != std::errc() || p != last) continue;
        }
        out.push_back(std::move(b));
    }
    // The fixed-width timestamps sort as strings in time order, so descending timestamp and then
    // descending index puts the newest backup first.
    std::sort(out.begin(), out.end(),
              [](const BackupInfo& a, const BackupInfo& b) { return a.ts != b.ts ? a.ts > b.ts : a.index > b.index; });
    return out;
}

void LogFileWriter::rotate() {
    std::vector<BackupInfo> backups;
    bool listed = false;
    if (maxBackups_ >= 1) {
        backups = ListBackups();
        listed = true;
        if (backups.size() >= static_cast<std::size_t>(maxBackups_)) {
            // Keep the newest MaxBackups-1; the rotation adds one more.
            for (std::size_t i = static_cast<std::size_t>(maxBackups_) - 1; i < backups.size(); ++i) {
                std::error_code ec;
                fs::remove(BackupName(backups[i]), ec);
            }
        }
    }
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const std::string ts =
        fmt::format("{:04}{:02}{:02}.{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    std::string newName = fileName_ + "." + ts;
    // Seeded once from the newest backup on disk, or an empty BackupInfo when there is none, then
    // kept in memory so later rotations need not list the directory again.
    if (!lastBackup_) {
        if (!listed) backups = ListBackups();
        lastBackup_ = std::make_unique<BackupInfo>(backups.empty() ? BackupInfo{} : backups.front());
    }
    // A second rotation in the same minute bumps the index: with lastBackup_ at this ts and index
    // 1, the new name ends in ".2". A new minute resets the index to 0 and adds no suffix.
    if (lastBackup_->ts == ts) {
        ++lastBackup_->index;
        newName += '.';
        newName += std::to_string(lastBackup_->index);
    } else {
        lastBackup_->ts = ts;
        lastBackup_->index = 0;
    }
    std::error_code ec;
    fs::rename(fileName_, newName, ec);
}

}  // namespace ks::log
