#pragma once
// Finding and running the outside programs the view tests check against (promtool,
// prometheus, chromium), for tests only.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ks::test {

// The program's path from PATH (or a few usual folders), "" when it is not installed.
inline std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/bin:/usr/local/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string p = dir + "/" + name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

struct RunResult {
    int Status = -1;     // exit status, -1 when it did not exit normally
    std::string Output;  // stdout and stderr together
};

// Runs a shell command line and collects what it prints.
inline RunResult RunCommand(const std::string& cmd) {
    RunResult r;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.Output.append(buf, n);
    const int st = ::pclose(p);
    if (st != -1 && WIFEXITED(st)) r.Status = WEXITSTATUS(st);
    return r;
}

// `promtool check metrics` on the text (it reads standard input).
inline RunResult PromtoolCheck(const std::string& promtool, const std::string& exposition) {
    const auto file = std::filesystem::temp_directory_path() / ("ks-exposition-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream f(file, std::ios::binary);
        f << exposition;
    }
    RunResult r = RunCommand("'" + promtool + "' check metrics < '" + file.string() + "'");
    std::filesystem::remove(file);
    return r;
}

}  // namespace ks::test
