#pragma once
// A CSV writer over a file descriptor with its own write buffer, safe to share between
// the task that writes rows and the task that flushes them. Fields are quoted when
// they hold the separator, a quote, a line break or begin with white space; quotes are
// doubled; rows end with "\n".
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks {

class CsvWriter {
public:
    // Writes to `fd` (not owned) through a buffer of `bufferSize` bytes (at least 1).
    CsvWriter(int fd, size_t bufferSize, char separator = ',');
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Appends one row; the buffer goes to the file whenever it fills.
    Error Write(const std::vector<std::string>& row);
    // Writes what is buffered.
    Error Flush();

    static bool FieldNeedsQuotes(std::string_view field, char separator);

private:
    Error writeOutLocked(std::string_view bytes);
    Error flushLocked();

    std::mutex mu_;  // guards buf_ and the writes to fd_
    int fd_;
    size_t cap_;
    char sep_;
    std::string buf_;
};

// The process-wide query log, set by the driver before any task starts (null when no
// query log is configured).
void SetQueryLogWriter(std::shared_ptr<CsvWriter> w);
std::shared_ptr<CsvWriter> QueryLogWriter();

}  // namespace ks
