// The agent's entry point.
#include <unistd.h>

#include <cstdio>

#include "app/entry.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
    ks::platform::TuneAllocatorForCapture();
    const int code = ks::app::Main(argc, argv);
    // Background tasks may still be winding down; static destructors must not race
    // them, so the process ends here without running them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
