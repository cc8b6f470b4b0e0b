/*
 * Thin POSIX wrappers: a raw write, an append-only open that is closed on exec, and a process exit
 * forced after a delay by SIGALRM.
 */
#include "core/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace ks::sys {

std::int64_t WriteSome(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int OpenForAppend(const char* path, int mode) {
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
}

namespace {
// Set before the alarm is armed and read in the handler, which calls _exit because that is
// async-signal-safe.
volatile std::sig_atomic_t g_exitCode = 1;
void exitOnAlarm(int) { _exit(g_exitCode); }
}  // namespace

void ExitAfter(int code, unsigned seconds) {
    // The alarm needs no thread.
    g_exitCode = code;
    struct sigaction sa {};
    sa.sa_handler = exitOnAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds);
}

}  // namespace ks::sys
