#include "core/throw_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

// No header that throws may be included here: the compiler's own declaration of the
// throw entry point would then clash with the definition below.

namespace ks::throw_hook {
namespace {

constexpr int kMaxFrames = 64;

bool g_enabled = false;  // read and written atomically

struct Kept {
    void* frames[kMaxFrames];
    int count = 0;
};
thread_local Kept t_kept;

}  // namespace

void Enable() { __atomic_store_n(&g_enabled, true, __ATOMIC_RELAXED); }

int Take(void** frames, int max) {
    Kept& kept = t_kept;
    const int count = kept.count < max ? kept.count : max;
    for (int i = 0; i < count; ++i) frames[i] = kept.frames[i];
    kept.count = 0;
    return count;
}

}  // namespace ks::throw_hook

// Every throw of the process passes through here, then on to the runtime's throw, found
// as the next definition of the symbol.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using namespace ks::throw_hook;
    if (__atomic_load_n(&g_enabled, __ATOMIC_RELAXED)) {
        Kept& kept = t_kept;
        kept.count = backtrace(kept.frames, kMaxFrames);
    }
    using RuntimeThrow = void (*)(void*, std::type_info*, void (*)(void*));
    static const auto runtimeThrow = reinterpret_cast<RuntimeThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    runtimeThrow(object, type, destroy);
    __builtin_unreachable();
}
