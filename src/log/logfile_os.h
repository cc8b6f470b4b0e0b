#pragma once
// The system side of the rotating log file, whose file semantics differ between POSIX
// and Windows; posix/logfile_os.cpp and win32/logfile_os.cpp implement it.
#include <cstdint>
#include <string>

namespace ks::log::os {

// Opens `path` for writing at its end, creating it (mode 0640 where files have modes).
// While it is open, others may still rename or delete the file, as on POSIX systems (log
// rotation by hand, cleaning tools). Returns a descriptor for sys::WriteSome, or -1 with
// errno set.
int OpenLogFile(const std::string& path);

// The size of the file `path` names now, or -1 when the path no longer names a file the
// writer should go on with (moved away or deleted while open as `fd`).
std::int64_t CurrentSize(int fd, const std::string& path);

void CloseLogFile(int fd);

}  // namespace ks::log::os
