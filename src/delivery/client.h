#pragma once
// Transports to the metrics aggregator: UDP datagrams, a local stream socket, and an
// in-memory client for tests. The sockets themselves are in posix/ and win32/; Windows
// has no local stream socket here, so opening one fails there with
// kSocketTypeNotSupportedText.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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

// Which addresses a UDP client may use.
enum class IpFamily { Any, V4, V6 };

// The error of a transport that this system does not offer.
inline constexpr const char* kSocketTypeNotSupportedText = "socket type not supported by OS";

// Splits "host:port" or "[v6]:port" and checks that a numeric port fits 16 bits.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

// The address that selects the in-memory test client, whatever the network.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";

// network: "udp", "udp4", "udp6", "unix", or "auto" ("unix" when the address begins
// with '/', else "udp"). Any other network is a programming fault.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// What the test client has received since it was last created (one line per write).
std::string DummyClientContents();

class UdpClient final : public Client {
public:
    // address: "host:port" or "[v6]:port".
    static Result<std::unique_ptr<Client>> Open(std::string_view address, IpFamily family);
    ~UdpClient() override;
    Error Close() override;
    bool IsPacketOriented() const override { return true; }
    void Reset() override {}
    WriteResult Write(std::span<const uint8_t> data) override;

private:
    UdpClient() = default;
    std::intptr_t sock_ = -1;                  // the system's socket (a descriptor or a SOCKET), -1 for none
    alignas(8) unsigned char dest_[128] = {};  // the destination's socket address
    unsigned destLen_ = 0;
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
    int fd_ = -1;       // POSIX only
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
