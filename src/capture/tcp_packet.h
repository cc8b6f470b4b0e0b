#pragma once
// One decoded TCP segment. The capture loop reuses one record whose payload views
// libpcap's buffer; a packet that must outlive the callback is copied with Save().
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/capture_time.h"

namespace ks {

enum TcpFlag : uint16_t {
    kFin = 0x01,
    kSyn = 0x02,
    kRst = 0x04,
    kPsh = 0x08,
    kAck = 0x10,
    kUrg = 0x20,
    kEce = 0x40,
    kCwr = 0x80,
    kNs = 0x100,
};

struct TcpPacket {
    // Address words: four address bytes in wire order, first byte least significant.
    // IPv4 uses word 0 only.
    uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
    uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
    uint32_t AckSeq = 0;
    uint32_t Seq = 0;
    uint16_t Source = 0;
    uint16_t Dest = 0;
    uint16_t Flags = 0;
    uint16_t HeaderLen = 0;
    bool IsRequest = false;
    bool Saved = false;
    bool IsIPv4 = true;
    CaptureTime Timestamp{};
    std::span<const uint8_t> Payload;

    // Makes the payload owned by this record (no-op when already Saved).
    void Save() {
        if (Saved) return;
        owned_ = std::shared_ptr<uint8_t[]>(new uint8_t[Payload.size() ? Payload.size() : 1]);
        if (!Payload.empty()) std::copy(Payload.begin(), Payload.end(), owned_.get());
        Payload = std::span<const uint8_t>(owned_.get(), Payload.size());
        Saved = true;
    }

    // Replaces the payload by bytes this record owns.
    void SetOwnedPayload(std::shared_ptr<uint8_t[]> bytes, size_t len) {
        owned_ = std::move(bytes);
        Payload = std::span<const uint8_t>(owned_.get(), len);
        Saved = true;
    }

    // Drops the payload but keeps the record (an overloaded turn's placeholder).
    void ClearPayload() {
        Payload = {};
        owned_.reset();
        Saved = true;
    }

    std::string GetSrc() const;  // "10.1.2.3:3306" or "[::1]:3306"
    std::string GetDst() const;

private:
    std::shared_ptr<uint8_t[]> owned_;
};

// Formats an address given as four words plus a port, in the GetSrc form.
std::string FormatEndpoint(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port);

}  // namespace ks
