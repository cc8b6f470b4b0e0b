#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ through the C library headers

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ks::platform {

void TuneAllocatorForCapture() {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace ks::platform
