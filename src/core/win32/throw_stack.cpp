#include "core/throw_stack.h"

#include <fmt/format.h>
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <cstdint>

namespace ks {
namespace {

constexpr int kMaxFrames = 64;

// "module+0x1c2f [0x7ff6...]": the module's file name and the offset within it, which a
// symbol file of the same build turns into a function and line.
std::string frameLine(void* frame) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(frame), &module) &&
        GetModuleFileNameA(module, name, sizeof name) > 0) {
        const char* base = name;
        for (const char* p = name; *p; ++p) {
            if (*p == '\\' || *p == '/') base = p + 1;
        }
        const auto offset = reinterpret_cast<std::uintptr_t>(frame) - reinterpret_cast<std::uintptr_t>(module);
        return fmt::format("{}+{:#x} [{}]", base, offset, frame);
    }
    return fmt::format("[{}]", frame);
}

}  // namespace

// The runtime's throw entry point cannot be wrapped in a static Windows build yet, so
// no throw keeps its stack there: fault reports show the catcher's stack instead.
void KeepThrowStacks() {}

std::string TakeThrowStack() { return {}; }

std::string StackHere() {
    void* frames[kMaxFrames];
    // Frame 0 is this function's own.
    const USHORT count = CaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < count; ++i) {
        out += frameLine(frames[i]);
        out += '\n';
    }
    return out;
}

std::string FaultStack() {
    std::string kept = TakeThrowStack();
    return kept.empty() ? StackHere() : kept;
}

}  // namespace ks
