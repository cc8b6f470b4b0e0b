#pragma once
// Builds the Go test peer (tests/delivery/gopeer) into the build tree once and gives its
// path. Tests call KS_REQUIRE_GOPEER(path), which skips them with a message when Go is
// not installed. The Go caches live in the build tree, so this works as any user and
// without a network (the peer uses the standard library only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ks::testing {

struct GoPeer {
    std::string path;   // the built program, empty when it could not be built
    std::string error;  // why not
};

inline const GoPeer& BuildGoPeer() {
    static const GoPeer peer = [] {
        GoPeer p;
        if (std::system("command -v go >/dev/null 2>&1") != 0) {
            p.error = "Go is not installed (golang-go; scripts/install-deps installs it)";
            return p;
        }
        const std::string src = std::string(KS_TEST_DATA) + "/../delivery/gopeer";
        const std::string dir = std::string(KS_BUILD_DIR) + "/gopeer";
        const std::string bin = dir + "/kspeer";
        struct stat sb {
        }, ss{};
        if (::stat(bin.c_str(), &sb) == 0 && ::stat((src + "/main.go").c_str(), &ss) == 0 &&
            sb.st_mtime >= ss.st_mtime) {
            p.path = bin;
            return p;
        }
        // Built under a private name and renamed into place, so that test processes
        // running side by side never see a half-written program.
        const std::string tmp = bin + "." + std::to_string(::getpid());
        const std::string cmd = "mkdir -p '" + dir + "' && cd '" + src + "' && GOCACHE='" + dir + "/cache' GOPATH='" +
                                dir + "/path' GOFLAGS=-mod=mod GOPROXY=off GO111MODULE=on go build -o '" + tmp +
                                "' . > '" + tmp + ".log' 2>&1 && mv -f '" + tmp + "' '" + bin + "' && rm -f '" + tmp +
                                ".log'";
        if (std::system(cmd.c_str()) != 0) {
            p.error = "go build of the test peer failed; see " + tmp + ".log";
            return p;
        }
        p.path = bin;
        return p;
    }();
    return peer;
}

}  // namespace ks::testing

#define KS_REQUIRE_GOPEER(var)                                                                       \
    const auto& ks_gopeer_ = ::ks::testing::BuildGoPeer();                                           \
    if (ks_gopeer_.path.empty()) {                                                                   \
        if (ks_gopeer_.error.rfind("Go is not installed", 0) == 0) GTEST_SKIP() << ks_gopeer_.error; \
        FAIL() << ks_gopeer_.error;                                                                  \
    }                                                                                                \
    const std::string var = ks_gopeer_.path
