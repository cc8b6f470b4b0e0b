/*
 * POSIX side of the log file: an append-mode open with mode 0640, and a stat of the path rather
 * than the descriptor to get the current size.
 */
#include "log/logfile_os.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"

namespace ks::log::os {

int OpenLogFile(const std::string& path) { return sys::OpenForAppend(path.c_str(), 0640); }

std::int64_t CurrentSize(int, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

void CloseLogFile(int fd) { ::close(fd); }

}  // namespace ks::log::os
