/*
 * Decodes the compressed framing. ExtractCompressedHeader validates one 7-byte header, and
 * ExtractCompressedPacket walks a whole flight of them on a copy of the reader. Each payload is
 * inflated through a reused FlightInflater, or its stored bytes are copied, into one TcpStream
 * packet per compressed packet. Only when every byte ends on a packet boundary is the caller's
 * reader advanced; any other outcome clears out and leaves the reader where it was. InflateReader
 * is a separate streaming decoder for one payload, and its errors are sticky.
 */
#include "mysql/compressed.h"

#include <fmt/format.h>

#include <cstring>

namespace ks::mysql {

namespace {

uint32_t le24(const uint8_t* b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16); }

std::string zmsg(const z_stream& s) { return s.msg ? std::string(s.msg) : std::string("<nil>"); }

}  // namespace

Result<std::unique_ptr<InflateReader>> OpenInflateReader(std::span<const uint8_t> in) {
    std::unique_ptr<InflateReader> r(new InflateReader());
    r->in_ = in;
    r->bytesAvail_ = in.size();
    r->strm_.next_in = const_cast<Bytef*>(in.data());
    r->strm_.avail_in = static_cast<uInt>(in.size());
    // 47 is 15 + 32: the largest window, with automatic detection of a zlib or gzip header.
    const int rc = inflateInit2(&r->strm_, 47);
    if (rc != Z_OK) {
        return Error(fmt::format("cgzip: failed to initialize inflate ({}): {}", rc, zmsg(r->strm_)));
    }
    r->live_ = true;
    return r;
}

InflateReader::~InflateReader() { end(); }

void InflateReader::end() {
    if (live_) {
        inflateEnd(&strm_);
        live_ = false;
    }
}

std::pair<size_t, Error> InflateReader::Read(std::span<uint8_t> out) {
    if (err_) return {0, err_};
    if (out.empty()) return {0, Error()};
    strm_.next_out = out.data();
    strm_.avail_out = static_cast<uInt>(out.size());
    size_t produced = 0;
    int rc = Z_OK;
    while (produced == 0) {
        if (ended_ || (bytesAvail_ == 0 && strm_.avail_in == 0 && ended_)) {
            end();
            err_ = Error::Eof();
            return {0, err_};
        }
        const uInt inBefore = strm_.avail_in;
        const uInt outBefore = strm_.avail_out;
        rc = inflate(&strm_, Z_NO_FLUSH);
        // No preset dictionary can be supplied here, so a request for one counts as bad data.
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR) {
            err_ = Error(fmt::format("cgzip: failed to inflate ({}): {}", rc, zmsg(strm_)));
            end();
            return {0, err_};
        }
        const size_t consumed = inBefore - strm_.avail_in;
        bufIx_ += consumed;
        bytesAvail_ -= consumed;
        produced += outBefore - strm_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        // Without this check, a truncated stream would make inflate return Z_BUF_ERROR on every
        // pass and the loop would spin.
        if (produced == 0 && consumed == 0) {
            // zlib can go no further: the stream is cut short (or is only a header).
            err_ = Error(fmt::format("cgzip: failed to inflate ({}): no progress", Z_BUF_ERROR));
            end();
            return {0, err_};
        }
    }
    skipIn_ = rc == Z_OK && strm_.avail_out == 0;
    if (ended_ || bytesAvail_ == 0) {
        if (ended_) err_ = Error::Eof();
        // Data and end-of-data can arrive together, so the caller gets the last bytes along with
        // Eof. err_ becomes sticky only when the zlib stream itself ended.
        return {produced, Error::Eof()};
    }
    return {produced, Error()};
}

Error InflateReader::Close() {
    // Closing a reader with no error yet records end-of-data, so later Reads return Eof and Close
    // itself reports success.
    if (!err_) {
        end();
        err_ = Error::Eof();
    }
    end();
    if (err_.is_eof()) return Error();
    return err_;
}

CompressedHeader ExtractCompressedHeader(TcpReader& r) {
    const Offset save = r.Position();
    uint8_t h[7];
    // With fewer than 7 bytes, the 0xFFFFFF marker tells the caller to wait rather than reject.
    if (r.Read(h).second) return CompressedHeader{0, 0xFFFFFF};
    const uint32_t c = le24(h);
    const uint32_t u = le24(h + 4);
    auto invalid = [&]() {
        r.Load(save);
        return CompressedHeader{0, 0};
    };
    // Bytes 0-2 hold the compressed length and bytes 4-6 the uncompressed length, both
    // little-endian; byte 3 is not read.
    if (c < 1 || c > 0xFFFFF8) return invalid();
    if (u == 0) return CompressedHeader{c, 0};
    // A deflated payload must be shorter than what it inflates to.
    if (c >= u) return invalid();
    uint8_t z[2];
    if (r.Peek(z).second) return invalid();
    // Checks the zlib stream header without consuming it: the first byte must be 0x78, and the two
    // bytes read as a big-endian value must be a multiple of 31.
    if (z[0] != 0x78 || ((uint32_t(z[0]) << 8) | z[1]) % 31 != 0) return invalid();
    return CompressedHeader{c, u};
}

FlightInflater::~FlightInflater() {
    if (live_) inflateEnd(&strm_);
}

bool FlightInflater::Inflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // The same steps as reading an InflateReader (OpenInflateReader) until out is
    // full, an error, or the end of the input or of the stream.
    if (!live_) {
        strm_ = z_stream{};
        if (inflateInit2(&strm_, 47) != Z_OK) return false;
        live_ = true;
    } else if (inflateReset(&strm_) != Z_OK) {
        return false;
    }
    strm_.next_in = const_cast<Bytef*>(in.data());
    strm_.avail_in = static_cast<uInt>(in.size());
    size_t got = 0;
    bool ended = false;
    while (got < out.size()) {
        strm_.next_out = out.data() + got;
        strm_.avail_out = static_cast<uInt>(out.size() - got);
        size_t produced = 0;
        while (produced == 0) {
            const uInt inBefore = strm_.avail_in;
            const uInt outBefore = strm_.avail_out;
            const int rc = inflate(&strm_, Z_NO_FLUSH);
            if (rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_DATA_ERROR) return false;
            const size_t consumed = inBefore - strm_.avail_in;
            produced += outBefore - strm_.avail_out;
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (produced == 0 && consumed == 0) return false;  // cut short: no progress
        }
        got += produced;
        if (ended || strm_.avail_in == 0) break;
    }
    // Stops once out is full without checking whether the stream holds more; producing fewer than
    // out.size() bytes is failure.
    return got == out.size();
}

std::span<uint8_t> FlightInflater::output(size_t n) {
    if (n > outCap_) {
        // The buffer only grows, and its old contents are not kept on growth.
        out_.reset(new uint8_t[n]);
        outCap_ = n;
    }
    return std::span<uint8_t>(out_.get(), n);
}

CompressedStatus ExtractCompressedPacket(TcpReader& reader, TcpStream& out) {
    FlightInflater inflater;
    return ExtractCompressedPacket(reader, out, inflater);
}

CompressedStatus ExtractCompressedPacket(TcpReader& reader, TcpStream& out, FlightInflater& inflater) {
    // Works on a copy so that on any failure the caller's reader is unmoved.
    TcpReader r = reader;
    out.clear();
    uint64_t avail = r.RemainingBytes();
    bool seenCompressed = false;
    size_t extracted = 0;
    size_t inflatedTotal = 0;
    uint32_t seq = 0;
    auto fail = [&](CompressedStatus s) {
        out.clear();
        return s;
    };
    // Each header is 7 bytes. A remainder of 7 or fewer falls through to the checks after the
    // loop.
    while (avail > 7) {
        const CompressedHeader h = ExtractCompressedHeader(r);
        if (h.compressedLen == 0 && h.uncompressedLen == 0)
            return fail(seenCompressed ? CompressedStatus::Incomplete : CompressedStatus::NotCompressed);
        if (h.compressedLen == 0) return fail(CompressedStatus::NeedMore);
        if (avail - 7 < h.compressedLen)
            return fail(seenCompressed ? CompressedStatus::Incomplete : CompressedStatus::NeedMore);
        // Deflate cannot expand input more than about 1032 times; a larger claim is not
        // a real compressed packet and must not reserve its buffer.
        if (h.uncompressedLen && uint64_t(h.uncompressedLen) > uint64_t(h.compressedLen) * 1032 + 64) {
            // Example: compressedLen 10 allows at most 10 * 1032 + 64 = 10384 inflated bytes.
            return fail(seenCompressed ? CompressedStatus::Incomplete : CompressedStatus::NotCompressed);
        }
        const size_t outLen = h.uncompressedLen ? h.uncompressedLen : h.compressedLen;
        inflatedTotal += outLen;
        // The running total over the whole flight caps memory, and the flight is rejected once the
        // sum passes 64 MiB.
        if (inflatedTotal > kMaxInflatedFlight) return fail(CompressedStatus::NotCompressed);
        std::shared_ptr<uint8_t[]> buf;
        if (h.uncompressedLen == 0) {
            // Stored, not deflated.
            buf.reset(new uint8_t[outLen ? outLen : 1]);
            if (r.Read(std::span<uint8_t>(buf.get(), outLen)).second) return fail(CompressedStatus::ReadFailed);
        } else {
            seenCompressed = true;
            std::vector<uint8_t>& in = inflater.input();
            in.resize(h.compressedLen);
            if (r.Read(in).second) return fail(CompressedStatus::ReadFailed);
            // Inflated into scratch first: the claimed length is only trusted once the
            // stream has filled it.
            const std::span<uint8_t> inflated = inflater.output(outLen);
            // Only after Inflate has filled exactly outLen bytes is a buffer of that size
            // allocated and copied into.
            if (!inflater.Inflate(in, inflated)) return fail(CompressedStatus::NotCompressed);
            buf.reset(new uint8_t[outLen]);
            std::memcpy(buf.get(), inflated.data(), outLen);
        }
        TcpPacket p;
        p.Seq = seq;
        p.AckSeq = 0;
        p.SetOwnedPayload(std::move(buf), outLen);
        // Seq counts decompressed bytes, so each packet starts where the previous one ended:
        // packets of 100 and 50 bytes get Seq 0 and 100.
        seq += static_cast<uint32_t>(outLen);
        out.packets.push_back(std::move(p));
        avail -= uint64_t(h.compressedLen) + 7;
        ++extracted;
    }
    if (extracted == 0) return fail(CompressedStatus::NeedMore);
    if (avail == 0) {
        // This is the only place the caller's reader advances, and it moves past the whole flight.
        reader.Load(r.Position());
        return CompressedStatus::Ok;
    }
    return fail(seenCompressed ? CompressedStatus::Incomplete : CompressedStatus::NeedMore);
}

}  // namespace ks::mysql
