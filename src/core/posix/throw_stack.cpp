/*
 * Turns stacks into text, one frame per line, with mangled C++ names demangled. A stack comes
 * either from the throw hook, which keeps the frames of the thread's last throw once
 * KeepThrowStacks has enabled it, or from a fresh walk of the current stack, and FaultStack
 * prefers the kept one. Taking a kept stack clears it, so FaultStack called twice after one throw
 * falls back to a fresh walk the second time.
 */
#include "core/throw_stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "core/throw_hook.h"

namespace ks {
namespace {

constexpr int kMaxFrames = 64;

// "binary(_ZN2ks3fooEv+0x1c) [0x...]" with the mangled name made readable.
std::string demangleFrame(const char* frame) {
    std::string line = frame;
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Only a name between '(' and '+' is demangled; frames without one, or with an empty one, are
    // kept as printed.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !name) return line;
    return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

// `skip` innermost frames are the stack walk's own.
std::string format(void* const* frames, int count, int skip) {
    if (count <= skip) return {};
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames + skip, count - skip), &std::free);
    std::string out;
    for (int i = 0; i < count - skip; ++i) {
        // Without symbols, each frame is printed as its bare address.
        out += symbols ? demangleFrame(symbols.get()[i]) : fmt::format("{}", frames[skip + i]);
        out += '\n';
    }
    return out;
}

}  // namespace

void KeepThrowStacks() { throw_hook::Enable(); }

std::string TakeThrowStack() {
    void* frames[kMaxFrames];
    const int count = throw_hook::Take(frames, kMaxFrames);
    // Frame 0 is the throw hook itself.
    return format(frames, count, 1);
}

std::string StackHere() {
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    return format(frames, count, 1);
}

std::string FaultStack() {
    std::string kept = TakeThrowStack();
    return kept.empty() ? StackHere() : kept;
}

}  // namespace ks
