#include "platform/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/robust.h"
#include "core/throw_stack.h"
#include "log/log.h"

namespace ks::platform {

namespace {

int g_pipe[2] = {-1, -1};
std::once_flag g_hookOnce;
// Written to the pipe to wake a waiter for cancellation; no signal has number 0.
constexpr unsigned char kCancelByte = 0;
std::atomic<bool> g_cancelled{false};
std::mutex g_cancelMu;  // with g_cancelCv: a waiter without an installed hook
std::condition_variable g_cancelCv;

void onInterrupt(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe means an interrupt is already pending; one is enough.
    (void)!::write(g_pipe[1], &b, 1);
    errno = saved;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGHUP: return "hangup";
        case SIGUSR1: return "user defined signal 1";
        case SIGUSR2: return "user defined signal 2";
        case SIGSEGV: return "segmentation violation";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGILL: return "illegal instruction";
        case SIGABRT: return "aborted";
        default: return "signal";
    }
}

void writeAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        const auto w = ::write(fd, s, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeDec(int fd, long v) {
    char buf[24];
    int i = sizeof buf;
    const bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    writeAll(fd, buf + i, sizeof buf - static_cast<size_t>(i));
}

std::atomic<bool> g_fatalSignalSeen{false};

// Only async-signal-safe calls, apart from backtrace(), which was warmed up at
// installation so that it does not load anything now.
void onFatalSignal(int sig) {
    if (g_fatalSignalSeen.exchange(true)) _exit(125);
    alarm(5);  // default action of SIGALRM ends the process if the report hangs
    if (log::GetLevel() >= log::FATAL) {
        writeStr(2, "[FATAL] pid[");
        writeDec(2, static_cast<long>(getpid()));
        writeStr(2, "] PANIC: signal ");
        writeDec(2, sig);
        writeStr(2, " (");
        writeStr(2, signalName(sig));
        writeStr(2, ")\n");
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, 2);
    }
    _exit(125);
}

void onTerminate() {
    // An uncaught exception reaches here before unwinding, so this is the stack of the
    // flow that threw.
    log::FatalExitCode(125, PanicText(TerminateReason(), FaultStack()));
}

}  // namespace

void InstallInterruptHook() {
    std::call_once(g_hookOnce, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // The reader blocks; only the handler's end must never block.
        ::fcntl(g_pipe[0], F_SETFL, 0);
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // Hang-up and the user signals would end the process by default; they go to
        // the same queue, where the waiter logs and ignores them.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
        // A peer that goes away must cost a write error, never the process.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    });
}

std::string WaitForInterrupt() {
    unsigned char b = 0;
    for (;;) {
        if (g_cancelled.load()) return {};
        const auto n = ::read(g_pipe[0], &b, 1);
        if (n == 1) {
            if (b == kCancelByte) return {};
            if (b == SIGINT || b == SIGTERM) return signalName(b);
            log::Printf("ignoring signal {}", signalName(b));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // No hook installed: nothing arrives but a cancellation.
        std::unique_lock<std::mutex> lk(g_cancelMu);
        g_cancelCv.wait(lk, [] { return g_cancelled.load(); });
        return {};
    }
}

void CancelInterruptWait() {
    {
        std::lock_guard<std::mutex> lk(g_cancelMu);
        g_cancelled.store(true);
    }
    g_cancelCv.notify_all();
    const unsigned char b = kCancelByte;
    if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &b, 1);
}

void ArmCatchPanic() {
    std::set_terminate(onTerminate);
    void* warm[1];
    (void)backtrace(warm, 1);
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace ks::platform
