/*
 * Two loopback receivers, one for UDP datagrams and one for stream connections on a socket file.
 * Each runs a background thread that polls with a 20ms timeout and appends what arrives under a
 * mutex. Tests take copies through Datagrams or Bytes, or wait with WaitFor or WaitForBytes, which
 * poll every 5ms. The destructor sets the stop flag and joins the thread, which sees it within one
 * poll interval, and only then closes the socket. Return values of the socket setup calls are not
 * checked.
 */
#pragma once
// Real socket receivers standing in for the aggregator in tests.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::testing {

// Collects the datagrams sent to 127.0.0.1:<port>.
class UdpReceiver {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The 4
    // MiB receive buffer keeps bursts from being dropped while the thread is between polls.
    UdpReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so callers never share got_ with the thread.
    std::vector<std::string> Datagrams() {
        std::lock_guard<std::mutex> lk(mu_);
        return got_;
    }
    // Waits until at least n datagrams arrived or the timeout passed.
    std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Datagrams().size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Datagrams();
    }

private:
    void run() {
        // 64 KiB holds any UDP datagram, and each recv returns exactly one datagram.
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) continue;
            std::lock_guard<std::mutex> lk(mu_);
            got_.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> got_;
};

// Accepts stream connections on a socket file and collects all bytes received.
class UnixReceiver {
public:
    // Unlinking first removes a stale socket file so that bind succeeds; strncpy cuts a path that
    // is too long and keeps the final NUL.
    explicit UnixReceiver(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~UnixReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    std::string Bytes() {
        std::lock_guard<std::mutex> lk(mu_);
        return got_;
    }
    // Counts every accepted connection, including those already closed.
    int Connections() const { return connections_; }
    std::string WaitForBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Bytes().size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Bytes();
    }

private:
    void run() {
        // Entry 0 is always the listener; entries after it are accepted clients.
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        char buf[65536];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP is included so that a closed client reads 0 bytes and is closed here.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu_);
                got_.append(buf, static_cast<size_t>(n));
            }
            // Only entries marked -1 are removed, so the listener stays at index 0 for the check
            // below.
            std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    ++connections_;
                }
            }
            for (auto& p : fds) p.revents = 0;
        }
        // Closes the remaining clients; the destructor closes the listener after the join.
        for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::string got_;
};

}  // namespace ks::testing
