#pragma once
// The capture handle: the only code that talks to libpcap. Opens a live device or a
// capture file, installs filters, runs the dispatch loop delivering decoded TCP
// packets to a callback, and reports capture statistics.
#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/addr.h"
#include "capture/packet_decode.h"
#include "capture/tcp_packet.h"
#include "core/error.h"

namespace ks {

namespace pcaplib {
struct Functions;
}

// Capture statistics, cumulative since the handle was opened.
struct Stat {
    std::map<std::string, uint32_t> DecodeErr;  // status name -> count, non-zero only
    uint32_t Captured = 0;
    uint32_t Received = 0;
    uint32_t Dropped = 0;
    uint32_t IfDropped = 0;
    uint32_t ConnTracked = 0;     // filled by the sniffer
    uint32_t TurnsOverLimit = 0;  // filled by the sniffer: turns dropped as over stream-length-limit
    std::string String() const;
};

// One capture device as enumerated.
struct Interface {
    static constexpr uint32_t kFlagUp = 1;
    static constexpr uint32_t kFlagLoopback = 4;
    std::string Name;
    std::string Description;
    std::vector<uint8_t> HardwareAddr;
    std::vector<IPBytes> Addresses;
    uint32_t Flags = 0;
    uint32_t PcapFlags = 0;  // libpcap's own PCAP_IF_* bits, for the device selection
    bool IsUp() const { return Flags & kFlagUp; }
    bool IsLoopback() const { return Flags & kFlagLoopback; }
    std::string FlagsString() const;
    std::string AddrsString() const;
};

// The frame counts of one capture handle. Written only through these methods, by
// the thread reading the handle; read by Stats from any thread.
struct DecodeStats {
    std::atomic<uint32_t> captured{0};                            // every frame libpcap delivered
    std::array<std::atomic<uint32_t>, kPktStatusCount> failed{};  // frames not decoded, by status

    void CountFrame() { captured.fetch_add(1, std::memory_order_relaxed); }
    void CountFailure(PktDecodeStatus status) {
        const auto i = static_cast<size_t>(status);
        failed[i < kPktStatusCount ? i : static_cast<size_t>(PktDecodeStatus::Unknown)].fetch_add(
            1, std::memory_order_relaxed);
    }
};

// Returns true to stop the loop. The packet (and its payload) is valid only during
// the call in the allocation-free loop.
using PacketCallback = std::function<bool(TcpPacket&)>;
// When a capture loop must call its batch-end callback again even if no packet
// arrives; none: only when packets come.
using BatchDeadline = std::optional<std::chrono::steady_clock::time_point>;
// Called by the capture loops after each buffer of packets, and again when a live
// capture has found nothing to read and the deadline it returned has passed. With
// `mustFlush` the loop cannot promise to come back without traffic (a capture file's
// last buffer, a live handle that cannot be polled, the drain after a stop): whatever
// the callbacks batched must go out now.
using BatchEndCallback = std::function<BatchDeadline(bool mustFlush)>;

// The capture loop takes control back from libpcap after at most this many packets
// (sooner when a live buffer holds fewer), to hand over what it batched.
inline constexpr int kDispatchChunk = 1024;

class Pcap {
public:
    Pcap() = default;
    ~Pcap();
    Pcap(const Pcap&) = delete;
    Pcap& operator=(const Pcap&) = delete;

    // A live handle for a device (created, not yet active). Linux device names are
    // used as libpcap gives them; on Windows a name that does not begin with a
    // backslash is taken as the packet driver's device of that name.
    static std::pair<std::unique_ptr<Pcap>, Error> Create(const std::string& device);
    // A capture file. One whose link type is not decoded is refused (its frames would
    // all fail to decode, and the replay would end silently with nothing).
    static std::pair<std::unique_ptr<Pcap>, Error> OpenOffline(const std::string& path);

    Error SetBufferSize(int bytes);
    Error SetSnaplen(int len);
    Error SetPromisc(int flag);
    Error SetTimeout(int ms);
    Error Activate();
    Error OpenFile();
    int Datalink() const;
    Error LastError() const;
    Result<int> SetFilter(const std::string& text);
    // A live capture on a loopback device is handed every packet twice, once as it
    // leaves and once as it arrives; libpcap reads the leaving copy and throws it
    // away. This asks the kernel not to queue those copies at all: the same packets,
    // half the frames to read. Only for a loopback device (elsewhere it would lose
    // the server's answers); false where the platform cannot, which changes nothing.
    bool SkipLoopbackEchoes();
    // The loops hand control back after every buffer libpcap delivers (at most a few
    // hundred packets) and call `onBatchEnd` then. A live loop reads without blocking
    // and waits for traffic itself, at most until the deadline `onBatchEnd` returned
    // (and a tenth of a second), so that what the callbacks hold back for a fuller
    // hand-over never waits for the next packet.
    // LoopCopying hands each packet with its own copy of the payload; LoopInPlace
    // reuses one record whose payload views libpcap's buffer (no allocation).
    // They return the read error that ended the loop (a capture file cut short or
    // with a damaged record, a device gone): not the end of the file, a count
    // reached or BreakLoop.
    Error LoopCopying(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr);
    Error LoopInPlace(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr);
    // Safe from any thread and from inside the callback. A live loop stopped this way
    // first reads what the kernel has already captured (at most about a second).
    void BreakLoop();
    // The next packet, owning its payload, or null, with pcap_next_ex's result code
    // (1 a packet, 0 none decoded or a live time-out, negative at the end or on error).
    std::pair<std::unique_ptr<TcpPacket>, int> NextPacket();
    Result<Stat> Stats() const;
    void Close();

    std::string FileName;
    std::string Device;
    std::vector<std::string> Filters;
    TcpPacket Packet;
    int Snaplen = 0;
    int Promisc = 0;
    int Timeout = 0;

    uint32_t CapturedCount() const { return stats_.captured.load(std::memory_order_relaxed); }

private:
    static void allocless(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
    void drainAfterStop(pcap_handler cb, const BatchEndCallback& onBatchEnd);
    void breakFromCallback();
    static void allocating(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
    // Guarded by mu_ against Close from another thread: the handle (BreakLoop, Stats,
    // Close take the lock; the loops run without it on the owning thread).
    pcap_t* handle_ = nullptr;
    // The capture library's functions; set with the handle.
    const pcaplib::Functions* lib_ = nullptr;
    // The read buffer of a capture file; released only after the handle is closed.
    std::unique_ptr<char[]> fileBuffer_;
    mutable std::mutex mu_;
    int datalinkType_ = -1;
    PacketCallback loopCallback_;
    DecodeStats stats_;
    std::atomic<bool> stopRequested_{false};  // BreakLoop from outside: drain before returning
    bool callbackBreak_ = false;              // the loop's own thread: a callback asked to stop
};

// Opens a live capture: create, buffer size, snapshot length, promiscuous mode
// (only when asked), time-out (at least 10 ms), activate.
std::pair<std::unique_ptr<Pcap>, Error> OpenLive(const std::string& device, int bufferSize, int snaplen, bool promisc,
                                                 int timeoutMs);

// Every capture device that libpcap lists with at least one IPv4/IPv6 address.
Result<std::vector<Interface>> FindAllDevs();
Result<Interface> FindOneDev(const std::string& name);

// The capture source as the sniffer sees it.
class TcpPacketGenerator {
public:
    virtual ~TcpPacketGenerator() = default;
    virtual void BreakLoop() = 0;
    virtual void Close() = 0;
    virtual int Datalink() = 0;
    virtual Result<TcpPacket> GetPacket() = 0;  // the packet owns its payload
    virtual Result<Stat> GetStats() = 0;
    virtual Error LoopCopying(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr) = 0;
    virtual Error LoopInPlace(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr) = 0;
    virtual Result<int> SetFilter(const std::string& text) = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
public:
    explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> p) : pcap_(std::move(p)) {}
    void BreakLoop() override { pcap_->BreakLoop(); }
    void Close() override { pcap_->Close(); }
    int Datalink() override { return pcap_->Datalink(); }
    Result<TcpPacket> GetPacket() override;
    Result<Stat> GetStats() override { return pcap_->Stats(); }
    Error LoopCopying(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr) override {
        return pcap_->LoopCopying(count, std::move(cb), std::move(onBatchEnd));
    }
    Error LoopInPlace(int count, PacketCallback cb, BatchEndCallback onBatchEnd = nullptr) override {
        return pcap_->LoopInPlace(count, std::move(cb), std::move(onBatchEnd));
    }
    Result<int> SetFilter(const std::string& text) override { return pcap_->SetFilter(text); }
    Pcap& pcap() { return *pcap_; }

private:
    std::unique_ptr<Pcap> pcap_;
};

// The capture filter text for a device's bindings. subsampling is the exponent
// (clamped to 8); vlanLevel/vlanId add stacked-tag alternatives on Ethernet.
std::string BuildCaptureFilter(const std::vector<TcpEndpoint>& binds, int subsampling, int vlanLevel, int vlanId,
                               int linkType, const std::string& device);

// Installs the filter (retrying once without "ip proto \tcp" for libpcaps that do
// not know it) and logs it. Returns the error text of a failure.
Error InstallCaptureFilter(TcpPacketGenerator& gen, const std::string& device, const std::string& filter);

}  // namespace ks
