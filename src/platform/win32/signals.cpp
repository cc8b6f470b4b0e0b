// The console interrupt and the panic catcher on Windows.
//
// Windows calls a console control handler on a thread of its own for Ctrl-C,
// Ctrl-Break, the closing of the console window, logoff and shutdown. Ctrl-C and
// Ctrl-Break act as the interrupt; the other three as "terminated". For those three
// the system ends the process as soon as the handler returns, so the handler does not
// return: it leaves the process time (the system allows a few seconds) to log its last
// line and exit on its own.
#include "platform/signals.h"

#include <process.h>
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/sys.h"
#include "core/throw_stack.h"
#include "log/log.h"

namespace ks::platform {

namespace {

std::once_flag g_hookOnce;
std::mutex g_mu;  // guards g_pending and g_cancelled
std::condition_variable g_cv;
// The one pending interrupt (the queue has room for one): its name, or empty.
std::string g_pending;
bool g_cancelled = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
    const char* name = nullptr;
    bool ending = false;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: name = "interrupt"; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            name = "terminated";
            ending = true;
            break;
        default: return FALSE;
    }
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_pending.empty()) g_pending = name;
    }
    g_cv.notify_all();
    if (ending) Sleep(INFINITE);
    return TRUE;
}

void writeErr(const char* s, size_t n) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD w = 0;
    while (n > 0 && h != nullptr && h != INVALID_HANDLE_VALUE) {
        if (!WriteFile(h, s, static_cast<DWORD>(n), &w, nullptr) || w == 0) return;
        s += w;
        n -= w;
    }
}

const char* exceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "access violation";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
        case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
        case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
        case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
        default: return "exception";
    }
}

LONG g_faultSeen = 0;

// Reports a fault that nobody handled and ends the process with 125. The logger may be
// what faulted, so the line goes straight to standard error, as it would from a
// signal handler.
[[noreturn]] void reportFault(const char* what, unsigned long code) {
    if (InterlockedExchange(&g_faultSeen, 1) != 0) _exit(125);
    sys::ExitAfter(125, 5);
    if (log::GetLevel() >= log::FATAL) {
        char head[160];
        const int n = std::snprintf(head, sizeof head, "[FATAL] pid[%d] PANIC: %s 0x%08lx\n", _getpid(), what, code);
        if (n > 0) writeErr(head, static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1);
        // A stack overflow leaves no room to walk the stack.
        if (code != EXCEPTION_STACK_OVERFLOW) {
            const std::string stack = StackHere();
            writeErr(stack.data(), stack.size());
        }
    }
    _exit(125);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    reportFault(exceptionName(code), code);
}

void onAbort(int) { reportFault("aborted", 3); }

void onTerminate() { log::FatalExitCode(125, PanicText(TerminateReason(), FaultStack())); }

}  // namespace

void InstallInterruptHook() {
    std::call_once(g_hookOnce, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

std::string WaitForInterrupt() {
    std::unique_lock<std::mutex> lk(g_mu);
    g_cv.wait(lk, [] { return g_cancelled || !g_pending.empty(); });
    if (g_cancelled) return {};
    std::string name;
    name.swap(g_pending);
    return name;
}

void CancelInterruptWait() {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_cancelled = true;
    }
    g_cv.notify_all();
}

void ArmCatchPanic() {
    std::set_terminate(onTerminate);
    SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
    // No error dialog box: a service has nobody to click it away.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace ks::platform
