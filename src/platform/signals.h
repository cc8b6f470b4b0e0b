#pragma once
// Process signals: the interrupt hook (SIGINT and SIGTERM both act as the console
// interrupt), the panic catcher of the main flow and the fatal-signal report. On
// Windows the console control events take the signals' place: Ctrl-C and Ctrl-Break
// are "interrupt"; closing the console, logoff and shutdown are "terminated"; an
// unhandled structured exception is reported like a fatal signal.
#include <string>

namespace ks::platform {

// Routes SIGINT and SIGTERM to the interrupt queue, and SIGHUP, SIGUSR1 and SIGUSR2
// to the same queue to be logged and ignored; SIGPIPE is ignored (a write to a peer
// that went away fails with EPIPE instead). Call once, early in main, before other
// threads start; later calls do nothing.
void InstallInterruptHook();

// Blocks until an interrupt arrives and returns its name ("interrupt" for SIGINT,
// "terminated" for SIGTERM), or an empty name once CancelInterruptWait was called.
// InstallInterruptHook must have been called.
std::string WaitForInterrupt();
// Makes WaitForInterrupt return an empty name (now, or at its next call).
void CancelInterruptWait();

// Arms the outermost guard of the process: an exception that no one catches (in the
// main flow or any thread) is logged as a FATAL "PANIC:" line with its value and the
// stack of the throwing flow, and the process exits with code 125 (at the latest 5 s
// later). SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT are reported the same way, as
// far as a signal handler can, to standard error.
void ArmCatchPanic();

// The panic text: "PANIC: <value> <stack>\n".
std::string PanicText(const std::string& value, const std::string& stack);

// What std::terminate was called for, as the panic line names it: the exception's what(),
// "unknown exception" for one of another type, or a note that none was active.
std::string TerminateReason();

}  // namespace ks::platform
