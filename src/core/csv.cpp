/*
 * Writes CSV rows to a file descriptor through a per-writer byte buffer, and holds the
 * process-wide query-log writer behind its own mutex. Write builds the complete line before taking
 * the lock, so rows from concurrent callers never interleave. writeOutLocked flushes whenever the
 * line would overflow the buffer. flushLocked loops over partial writes, retries on EINTR, and on
 * any other error keeps the unwritten tail for the next flush.
 */
#include "core/csv.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/sys.h"

namespace ks {

CsvWriter::CsvWriter(int fd, size_t bufferSize, char separator)
    : fd_(fd), cap_(bufferSize < 1 ? 1 : bufferSize), sep_(separator) {
    buf_.reserve(cap_);
}

bool CsvWriter::FieldNeedsQuotes(std::string_view field, char separator) {
    if (field.empty()) return false;
    if (field == "\\.") return true;
    for (char c : field) {
        if (c == separator || c == '"' || c == '\r' || c == '\n') return true;
    }
    const auto c0 = static_cast<unsigned char>(field[0]);
    // Only the first byte is tested for leading white space; trailing spaces are left unquoted.
    if (c0 == ' ' || c0 == '\t' || c0 == '\v' || c0 == '\f') return true;
    // A leading next-line or no-break space (U+0085, U+00A0) would be trimmed by
    // readers as well.
    if (field.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(field[1]);
        if (c1 == 0x85 || c1 == 0xA0) return true;
    }
    return false;
}

Error CsvWriter::Write(const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += sep_;
        const std::string& f = row[i];
        if (!FieldNeedsQuotes(f, sep_)) {
            line += f;
            continue;
        }
        line += '"';
        for (char c : f) {
            // Quotes inside a field are doubled: a"b becomes "a""b".
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    line += '\n';
    std::lock_guard<std::mutex> lk(mu_);
    return writeOutLocked(line);
}

Error CsvWriter::Flush() {
    std::lock_guard<std::mutex> lk(mu_);
    return flushLocked();
}

Error CsvWriter::writeOutLocked(std::string_view bytes) {
    if (buf_.size() + bytes.size() > cap_) {
        if (Error e = flushLocked()) return e;
        // Example with a capacity of 8 and 5 bytes buffered: a 6-byte line first flushes the 5
        // bytes, then fits and is appended. A 10-byte line, after the same flush, is written at
        // once without staying buffered.
        if (bytes.size() >= cap_) {
            // Larger than the whole buffer: straight to the file.
            buf_.assign(bytes);
            return flushLocked();
        }
    }
    buf_.append(bytes);
    return Error();
}

Error CsvWriter::flushLocked() {
    size_t off = 0;
    while (off < buf_.size()) {
        const std::int64_t n = sys::WriteSome(fd_, buf_.data() + off, buf_.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error e(std::string("write: ") + std::strerror(errno));
            // Only the bytes already written are dropped. The rest stays buffered, so the next
            // Flush resends from the first unwritten byte.
            buf_.erase(0, off);
            return e;
        }
        off += static_cast<size_t>(n);
    }
    buf_.clear();
    return Error();
}

namespace {
std::mutex gQueryLogMu;  // guards gQueryLog (the pointer; the writer locks itself)
std::shared_ptr<CsvWriter> gQueryLog;
}  // namespace

void SetQueryLogWriter(std::shared_ptr<CsvWriter> w) {
    std::lock_guard<std::mutex> lk(gQueryLogMu);
    gQueryLog = std::move(w);
}

std::shared_ptr<CsvWriter> QueryLogWriter() {
    std::lock_guard<std::mutex> lk(gQueryLogMu);
    // Returns a copy of the shared_ptr, so the writer stays alive for the caller even if
    // SetQueryLogWriter replaces it meanwhile.
    return gQueryLog;
}

}  // namespace ks
