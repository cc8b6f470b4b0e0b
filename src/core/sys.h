#pragma once
// The few system calls of the core and the logger whose form differs between POSIX and
// Windows, each with the POSIX meaning; posix/sys.cpp and win32/sys.cpp implement them.
#include <cstddef>
#include <cstdint>

namespace ks::sys {

// write(2): writes at most `size` bytes of `data` to `fd` and returns how many, or -1
// with errno set.
std::int64_t WriteSome(int fd, const void* data, std::size_t size);

// Opens `path` for writing at its end, creating it with `mode`; the descriptor is not
// passed on to child processes. Returns the descriptor, or -1 with errno set.
int OpenForAppend(const char* path, int mode);

// From now on the process ends with `code` after `seconds`, whatever its threads are
// doing; the fatal-error path arms it before writing its last line.
void ExitAfter(int code, unsigned seconds);

}  // namespace ks::sys
