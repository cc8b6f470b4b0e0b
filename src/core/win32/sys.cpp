#include "core/sys.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <climits>
#include <cstdlib>

namespace ks::sys {

std::int64_t WriteSome(int fd, const void* data, std::size_t size) {
    // The CRT's write takes an unsigned count and fails above INT_MAX.
    const auto n = static_cast<unsigned>(size > INT_MAX ? INT_MAX : size);
    return ::_write(fd, data, n);
}

int OpenForAppend(const char* path, int mode) {
    // Windows knows only the owner's write bit of a POSIX mode.
    const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return ::_open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, pmode);
}

namespace {
int g_exitCode = 1;
VOID CALLBACK exitOnTimer(PVOID, BOOLEAN) { ::_exit(g_exitCode); }
}  // namespace

void ExitAfter(int code, unsigned seconds) {
    // A timer-queue timer runs its callback on a pool thread, so a stuck caller does not
    // keep the process alive.
    g_exitCode = code;
    HANDLE timer = nullptr;
    CreateTimerQueueTimer(&timer, nullptr, exitOnTimer, nullptr, static_cast<DWORD>(seconds) * 1000, 0,
                          WT_EXECUTEONLYONCE);
}

}  // namespace ks::sys
