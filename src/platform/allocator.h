#pragma once
// Process-wide heap settings for a packet-copying workload.

namespace ks::platform {

// Keeps up to 16 MiB of freed heap mapped for reuse instead of handing it back to the
// system at once. Segments of a response that spans flights are copied into fresh
// blocks of up to 64 KiB; with the allocator's default trimming, each such block
// faulted its pages in again (a page fault per 4 KiB copied). Blocks up to 1 MiB come
// from the heap rather than from their own mapping, for the same reason. Call once,
// at the start of main, before threads start. On Windows the process heap gets its
// low-fragmentation front end and ends the process on corruption (win32/allocator.cpp).
void TuneAllocatorForCapture();

}  // namespace ks::platform
