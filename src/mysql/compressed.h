#pragma once
// The compressed framing: groups of ordinary packets travel inside compressed packets
// (7-byte header, then a zlib stream or stored bytes). The framing is recognised from
// the bytes themselves, since the agent may join a connection after it was agreed.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace ks::mysql {

enum class CompressedStatus : uint8_t {
    Ok = 0,             // a stream of the decompressed bytes was produced
    NeedMore = 1,       // not enough data yet, or nothing recognisable at the start
    Incomplete = 2,     // compressed packets seen, but the flight does not end on a boundary
    NotCompressed = 3,  // invalid first header, or inflating failed
    ReadFailed = 4,     // the compressed bytes could not be read
};

// Upper bound on what one flight may inflate to; beyond it the flight is treated as
// undecodable rather than letting a small payload claim a huge buffer.
inline constexpr size_t kMaxInflatedFlight = 64u << 20;

struct CompressedHeader {
    uint32_t compressedLen = 0;
    uint32_t uncompressedLen = 0;
};

// (C, U); (0, 0) for an invalid header (position restored); (0, 0xFFFFFF) when fewer
// than 7 bytes are available.
CompressedHeader ExtractCompressedHeader(TcpReader& r);

// One inflate state and the buffers of ExtractCompressedPacket, kept between flights:
// a decoder has one, so that a flight costs no zlib set-up and a bogus length claim no
// allocation.
class FlightInflater {
public:
    FlightInflater() = default;
    ~FlightInflater();
    FlightInflater(const FlightInflater&) = delete;
    FlightInflater& operator=(const FlightInflater&) = delete;

    // Inflates a zlib (or gzip) stream into exactly out.size() bytes, as reading an
    // InflateReader until `out` is full would; false when it is bad or yields fewer.
    bool Inflate(std::span<const uint8_t> in, std::span<uint8_t> out);

    std::vector<uint8_t>& input() { return in_; }
    // n bytes of scratch for inflated bytes, not initialised; valid until the next call.
    std::span<uint8_t> output(size_t n);

private:
    z_stream strm_{};
    bool live_ = false;
    std::vector<uint8_t> in_;         // the compressed bytes of one packet
    std::unique_ptr<uint8_t[]> out_;  // its inflated bytes, before they are known good
    size_t outCap_ = 0;
};

// On success (CompressedStatus::Ok) the reader is moved past the whole flight and `out`
// holds the decompressed bytes, one chunk per compressed packet, ready for a TcpReader.
CompressedStatus ExtractCompressedPacket(TcpReader& r, TcpStream& out, FlightInflater& inflater);
// The same with a fresh inflater.
CompressedStatus ExtractCompressedPacket(TcpReader& r, TcpStream& out);

// Inflates one compressed payload. Reads never spin: when zlib makes no progress the
// read ends with an error.
class InflateReader {
public:
    ~InflateReader();
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    // Bytes produced and the error (end-of-data once all input has been consumed).
    std::pair<size_t, Error> Read(std::span<uint8_t> out);
    // Releases the zlib state; returns the sticky error unless it is end-of-data.
    Error Close();

    friend Result<std::unique_ptr<InflateReader>> OpenInflateReader(std::span<const uint8_t> in);

private:
    InflateReader() = default;
    void end();

    std::span<const uint8_t> in_;
    size_t bytesAvail_ = 0;
    size_t bufIx_ = 0;
    z_stream strm_{};
    bool live_ = false;
    bool ended_ = false;  // the zlib stream reached its end
    Error err_;
    bool skipIn_ = false;
};

Result<std::unique_ptr<InflateReader>> OpenInflateReader(std::span<const uint8_t> in);

}  // namespace ks::mysql
