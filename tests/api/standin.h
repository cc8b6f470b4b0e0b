#pragma once
// Test helpers: the HTTPS API stand-in (tests/api/api_standin.py) and other peer
// processes (proxies) started and stopped by a test, plus a log recorder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

extern char** environ;

namespace ks::testing {

inline std::string MakeTempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process, ended (SIGTERM, then SIGKILL) when the object goes.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A TCP port nobody listens on right now.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits until something accepts connections on 127.0.0.1:port.
inline bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The HTTPS API stand-in: records requests, answers as the rules say.
class StandIn {
public:
    // otherCa: the server certificate is signed by a CA other than caFile();
    // serverName: the only name the certificate is for.
    explicit StandIn(bool otherCa = false, const std::string& serverName = "") : dir_(MakeTempDir("ks-standin")) {
        std::vector<std::string> argv{"python3", KS_API_STANDIN, "--workdir", dir_};
        if (otherCa) argv.push_back("--other-ca");
        if (!serverName.empty()) argv.insert(argv.end(), {"--server-name", serverName});
        proc_ = std::make_unique<Process>(argv);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream f(dir_ + "/port");
            if (f >> port_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (port_ == 0) throw std::runtime_error("API stand-in did not start");
    }
    ~StandIn() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string base(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }

    void SetRules(const nlohmann::json& rules) {
        std::string tmp = dir_ + "/rules.json.tmp";
        std::ofstream(tmp) << rules.dump();
        std::filesystem::rename(tmp, dir_ + "/rules.json");
    }
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream f(dir_ + "/requests.jsonl");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void ClearRequests() { std::filesystem::remove(dir_ + "/requests.jsonl"); }

    // The first value of a header of a recorded request (names compared without case).
    static std::string Header(const nlohmann::json& req, const std::string& name) {
        for (const auto& h : req["headers"]) {
            std::string n = h[0];
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return h[1];
        }
        return "<absent>";
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

// tinyproxy forwarding CONNECT, its outgoing connections from 127.0.0.3 so that the
// stand-in can tell them from direct ones.
class Tinyproxy {
public:
    Tinyproxy() : dir_(MakeTempDir("ks-tinyproxy")), port_(FreePort()) {
        std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nBind 127.0.0.3\n"
                                                << "Timeout 30\nLogFile \"" << dir_ << "/tinyproxy.log\"\n"
                                                << "LogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
        proc_ = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
        if (!WaitListening(port_)) throw std::runtime_error("tinyproxy did not start");
    }
    ~Tinyproxy() {
        proc_.reset();
        std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    std::string Log() const {
        std::ifstream f(dir_ + "/tinyproxy.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Process> proc_;
};

// microsocks, its outgoing connections from 127.0.0.2.
class Microsocks {
public:
    explicit Microsocks(const std::string& user = "", const std::string& password = "") : port_(FreePort()) {
        std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", "127.0.0.2"};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        proc_ = std::make_unique<Process>(argv);
        if (!WaitListening(port_)) throw std::runtime_error("microsocks did not start");
    }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<Process> proc_;
};

// Collects log lines for the life of the object (at debug level).
class LogRecorder {
public:
    LogRecorder() {
        oldLevel_ = log::GetLevel();
        log::SetLevel(log::DEBUG);
        log::SetSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogRecorder() {
        log::ResetSink();
        log::SetLevel(oldLevel_);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Whether a line at this level ("WARN", "DEBUG", ...) carries the text.
    bool Has(const std::string& level, const std::string& text) {
        for (const auto& l : Lines())
            if (l.find("[" + level + "]") != std::string::npos && l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string All() {
        std::string s;
        for (const auto& l : Lines()) s += l;
        return s;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    int oldLevel_ = log::INFO;
};

}  // namespace ks::testing
