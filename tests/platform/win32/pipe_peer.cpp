// A second process for the Windows platform tests, started by them:
//   pipe_peer dial <pipe>        dials the pipe, writes "ping", reads "pong", then reads
//                                to the end of the stream and prints "got <n> bytes"
//   pipe_peer lock <dir> <name>  takes the process lock, prints "locked" (or the error),
//                                and holds it until the file <dir>/release exists
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/process_lock.h"

using namespace std::chrono_literals;
using namespace ks::platform;

namespace {

int dial(const std::string& name) {
    auto c = DialPipe(name, 10s);
    if (!c) {
        std::printf("dial: %s\n", c.error().text().c_str());
        return 2;
    }
    if (ks::Error e = (*c)->Write("ping")) {
        std::printf("write: %s\n", e.text().c_str());
        return 3;
    }
    std::string got;
    char buf[1000];
    while (got.size() < 4) {
        auto r = (*c)->Read(buf, 4 - got.size());
        if (!r) {
            std::printf("read: %s\n", r.error().text().c_str());
            return 4;
        }
        got.append(buf, *r);
    }
    if (got != "pong") {
        std::printf("read: %s instead of pong\n", got.c_str());
        return 5;
    }
    size_t total = 0;
    for (;;) {
        auto r = (*c)->Read(buf, sizeof buf);
        if (!r) {
            if (!r.error().is_eof()) {
                std::printf("read: %s\n", r.error().text().c_str());
                return 6;
            }
            break;
        }
        total += *r;
    }
    std::printf("got %zu bytes\n", total);
    return 0;
}

int lock(const std::string& dir, const std::string& name) {
    if (ks::Error e = LockProcess(dir, name)) {
        std::printf("%s\n", e.text().c_str());
        return 2;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    const auto release = std::filesystem::path(dir) / "release";
    for (int i = 0; i < 3000 && !std::filesystem::exists(release); ++i) std::this_thread::sleep_for(10ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "dial" && argc == 3) return dial(argv[2]);
    if (mode == "lock" && argc == 4) return lock(argv[2], argv[3]);
    std::fprintf(stderr, "usage: pipe_peer dial <pipe> | lock <dir> <name>\n");
    return 1;
}
