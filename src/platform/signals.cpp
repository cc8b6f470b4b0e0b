// The parts of the signal layer that both platforms share.
#include "platform/signals.h"

#include <exception>

namespace ks::platform {

std::string PanicText(const std::string& value, const std::string& stack) {
    std::string text = "PANIC: " + value + " " + stack;
    // The prefix keeps the text non-empty, and a stack that already ends in a line feed gets no
    // second one.
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

std::string TerminateReason() {
    auto e = std::current_exception();
    if (!e) return "terminate called without an active exception";
    try {
        // Rethrowing is how an exception_ptr reveals its type; values that are not std::exception
        // end as "unknown exception".
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace ks::platform
