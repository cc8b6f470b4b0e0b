// The parts of the signal layer that both platforms share.
#include "platform/signals.h"

namespace ks::platform {

std::string PanicText(const std::string& value, const std::string& stack) {
    std::string text = "PANIC: " + value + " " + stack;
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

}  // namespace ks::platform
