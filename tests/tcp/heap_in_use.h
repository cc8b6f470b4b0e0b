#pragma once
// Memory the process holds for its heap, to see that a workload does not keep growing it.
#include <cstddef>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#endif

namespace ks::testing_heap {

#ifdef _WIN32
// The process's private bytes: the heap and the rest of its own memory.
inline size_t HeapInUse() {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        return 0;
    return pmc.PrivateUsage;
}
#else
// The bytes allocated from the C library's heap.
inline size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

}  // namespace ks::testing_heap
