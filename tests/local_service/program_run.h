#pragma once
// One run of the ks-local-service program as a child process, its output in files: for
// the tests that run the program as a user would.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ks::local_service::testing {

namespace fs = std::filesystem;

inline const std::string kProgram = std::string(KS_BUILD_DIR) + "/ks-local-service";

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the program with its output in files; only the environment given here.
class ProgramRun {
public:
    ProgramRun(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {})
        : out_(dir / "stdout"), err_(dir / "stderr") {
        std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
        environment.insert(environment.end(), env.begin(), env.end());
        args.insert(args.begin(), kProgram);
        // The output of an earlier run must not be read as this one's.
        fs::remove(out_);
        fs::remove(err_);
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : environment) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun() {
        if (!code_) {
            kill(pid_, SIGKILL);
            (void)Wait(std::chrono::seconds(10));
        }
    }

    // The exit code (128 + signal for a signal), or none when it runs past `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!code_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }
    // Waits until standard error holds `text`, or the process ends, or the limit passes.
    bool WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Err().find(text) != std::string::npos) return true;
            int status = 0;
            if (!code_ && waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (code_) return Err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Signal(int sig) { kill(pid_, sig); }
    std::string Out() const { return readFile(out_); }
    std::string Err() const { return readFile(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

}  // namespace ks::local_service::testing
