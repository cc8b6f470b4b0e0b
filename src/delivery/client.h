#pragma once
// Transports to the metrics aggregator: UDP datagrams, a local stream socket, and an
// in-memory client for tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "core/error.h"

namespace ks::aggregator {

struct WriteResult {
    size_t written = 0;
    Error err;
};

class Client {
public:
    virtual ~Client() = default;
    // Releases the transport.
    virtual Error Close() = 0;
    // True when every Write is one datagram.
    virtual bool IsPacketOriented() const = 0;
    // Forgets a broken connection so that the next Write reconnects.
    virtual void Reset() = 0;
    virtual WriteResult Write(std::span<const uint8_t> data) = 0;
};

// The address that selects the in-memory test client, whatever the network.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";

// network: "udp", "udp4", "udp6", "unix", or "auto" ("unix" when the address begins
// with '/', else "udp"). Any other network is a programming fault.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// What the test client has received since it was last created (one line per write).
std::string DummyClientContents();

class UdpClient final : public Client {
public:
    // address: "host:port" or "[v6]:port"; family: AF_UNSPEC, AF_INET or AF_INET6.
    static Result<std::unique_ptr<Client>> Open(std::string_view address, int family);
    ~UdpClient() override;
    Error Close() override;
    bool IsPacketOriented() const override { return true; }
    void Reset() override {}
    WriteResult Write(std::span<const uint8_t> data) override;

private:
    UdpClient() = default;
    int fd_ = -1;
    sockaddr_storage dest_{};
    socklen_t destLen_ = 0;
};

class UnixClient final : public Client {
public:
    static Result<std::unique_ptr<Client>> Open(std::string_view path);
    ~UnixClient() override;
    Error Close() override;
    bool IsPacketOriented() const override { return false; }
    void Reset() override;
    WriteResult Write(std::span<const uint8_t> data) override;

private:
    explicit UnixClient(std::string path) : path_(std::move(path)) {}
    void dropLocked();
    std::mutex mu_;     // guards path_ and fd_
    std::string path_;  // empty once closed
    int fd_ = -1;
};

class DummyClient final : public Client {
public:
    DummyClient();
    Error Close() override { return {}; }
    bool IsPacketOriented() const override { return true; }
    void Reset() override {}
    WriteResult Write(std::span<const uint8_t> data) override;
};

}  // namespace ks::aggregator
