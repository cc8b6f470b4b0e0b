// Heap settings on Windows. The C runtime's malloc draws from the process heap, which
// keeps freed blocks for reuse on its own (there is no trimming threshold to raise, as
// with the GNU allocator); what matters for a long-running copying workload is
// fragmentation, so the heap is asked for its low-fragmentation front end. Newer
// systems use it by default; asking again is harmless. A corrupted heap ends the
// process at once instead of running on with damaged state.
#include "platform/allocator.h"

#include <windows.h>

namespace ks::platform {

void TuneAllocatorForCapture() {
    HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
    ULONG lowFragmentation = 2;
    HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &lowFragmentation, sizeof lowFragmentation);
}

}  // namespace ks::platform
