#pragma once
// The agent binary run as a user would run it, with its own standard output and
// error, for tests that look at exit codes, log lines and what reaches its peers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::testing {

inline const std::string kAgentBinary = std::string(KS_BUILD_DIR) + "/ks-mysql-query";

// One run of the agent.
class AgentProcess {
public:
    // `prefix` runs the agent under another program (e.g. setpriv); `env` adds
    // "NAME=value" entries to the fixed environment.
    explicit AgentProcess(std::vector<std::string> args, std::vector<std::string> prefix = {},
                          std::vector<std::string> env = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Only what the test sets: no KS_ variables (nor proxy settings) of the caller
        // leak in.
        std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
        environment.insert(environment.end(), env.begin(), env.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<std::string> all = prefix;
            all.push_back(kAgentBinary);
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : environment) envp.push_back(e.data());
            envp.push_back(nullptr);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            (void)wait(std::chrono::seconds(10));
        }
        close(out_);
        close(err_);
    }

    // Reads output until the process ends or the time is up; the exit code, or
    // nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            pump(std::chrono::milliseconds(20));
            if (reap()) break;
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
        }
        return code_;
    }

    // Waits until standard error contains `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (stderr_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || exited_) return false;
            pump(std::chrono::milliseconds(50));
            reap();
        }
        return true;
    }

    // Reads what output there is for up to `timeout` (keeps the pipes from filling
    // while a test waits for something else).
    void poll(std::chrono::milliseconds timeout) {
        pump(timeout);
        reap();
    }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    bool reap() {
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Everything the process wrote before it ended.
        while (pump(std::chrono::milliseconds(0))) {
        }
        return true;
    }

    // True when something was read.
    bool pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const auto n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
            got = got || n > 0;
        }
        return got;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string stdout_, stderr_;
};

}  // namespace ks::testing
