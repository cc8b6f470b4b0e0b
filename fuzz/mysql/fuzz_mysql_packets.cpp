// Every packet function on arbitrary bytes split into up to three segments: nothing
// may crash, and a function that fails must leave the reader where it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/tcp_packet.h"
#include "log/log.h"
#include "mysql/compressed.h"
#include "mysql/packets.h"
#include "mysql/statement.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

using namespace ks;
using namespace ks::mysql;

namespace {

// Splits the payload into up to three contiguous segments whose Seq values advance by each
// segment's length; e.g. size 10 with cuts 4 and 7 gives segments of 4, 3 and 3 bytes.
TcpStream makeStream(const uint8_t* data, size_t size, size_t cut1, size_t cut2) {
    TcpStream s;
    // cut2 is never below cut1 as the caller builds it, and both are clamped to size, so the cut
    // points never decrease.
    size_t cuts[] = {0, std::min(cut1, size), std::min(std::max(cut1, cut2), size), size};
    uint32_t seq = 100;
    for (int i = 0; i < 3; ++i) {
        const size_t a = cuts[i], b = cuts[i + 1];
        // Empty middle or last segments are dropped, but the first is always kept, so a
        // zero-length input still yields a stream with one empty packet.
        if (b <= a && i > 0) continue;
        TcpPacket p;
        p.Seq = seq;
        p.AckSeq = 7;
        // A zero-byte allocation is avoided by reserving one byte, while the payload length stays
        // b - a.
        std::shared_ptr<uint8_t[]> owned(new uint8_t[b > a ? b - a : 1]);
        if (b > a) std::copy(data + a, data + b, owned.get());
        p.SetOwnedPayload(std::move(owned), b - a);
        seq += static_cast<uint32_t>(b - a);
        s.packets.push_back(std::move(p));
    }
    return s;
}

// Aborts only when a call failed and the reader is no longer at the stream start; passing false
// demands that the reader never moved.
void check(bool ok, TcpReader& r) {
    if (!ok && !(r.Position() == Offset{})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        log::SetLevel(log::FATAL);
        return true;
    }();
    (void)init;
    if (size < 3) return 0;
    // Every choice below comes from this one byte: bit 0, bits 1 and 2, and the values sel % 5,
    // sel % 40 and sel % 6, so these choices vary together.
    const uint8_t sel = data[0];
    const bool serverOfferedSsl = sel & 1;
    // The second cut is the sum of both bytes, e.g. bytes 5 and 3 put cuts at 5 and 8.
    const size_t cut1 = data[1], cut2 = data[1] + data[2];
    data += 3;
    size -= 3;
    TcpStream s = makeStream(data, size, cut1, cut2);
    // Each block starts from its own reader at the beginning of the same stream, so no call sees
    // another's position.
    auto fresh = [&]() { return TcpReader(s); };
    {
        TcpReader r = fresh();
        auto whole = ExtractPacketDetailed(r, sel & 2, sel & 4 ? 12 : 0);
        check(bool(whole), r);
        // The in-place view must agree with the copying read: same answer, same bytes,
        // same position afterwards.
        TcpReader v = fresh();
        Bytes scratch;
        auto view = ExtractPacketDetailedView(v, sel & 2, sel & 4 ? 12 : 0, scratch);
        check(bool(view), v);
        if (bool(view) != bool(whole) || !(v.Position() == r.Position())) std::abort();
        if (view && !std::equal(view->begin(), view->end(), whole->begin(), whole->end())) std::abort();
        if (!view && view.error().text() != whole.error().text()) std::abort();
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractPacket(r)), r);
    }
    {
        TcpReader r = fresh();
        // sel % 5 asks for 0 to 4 packets.
        check(SkipPackets(r, sel % 5).ok(), r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractLengthEncodedInteger(r)), r);
    }
    {
        TcpReader r = fresh();
        // Only survival is checked here; the result is not examined.
        ExtractWelcomePacket(r);
    }
    {
        TcpReader r = fresh();
        auto h = ExtractHandshakeResponse(r, serverOfferedSsl);
        check(bool(h), r);
        if (h) h->capabilityFlags.String();
    }
    {
        TcpReader r = fresh();
        IsTlsFlight(r);
        // Whatever it answers, the reader must still be at the start.
        check(false, r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractOkPacket(r)), r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractErrPacket(r)), r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractEofPacket(r)), r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractPrepareOKPacket(r)), r);
    }
    {
        TcpReader r = fresh();
        check(bool(ExtractStmtCloseRequest(r)), r);
    }
    {
        TcpReader r = fresh();
        auto c = ExtractChangeUserPacket(r);
        check(bool(c), r);
        if (c) {
            PrintableWithHex(c->user);
            IsValidDatabaseName(c->database);
        }
    }
    {
        TcpReader r = fresh();
        IsAdminCommand(static_cast<Command>(sel % 40), r);
    }
    {
        TcpReader r = fresh();
        TcpStream out;
        const CompressedStatus st = ExtractCompressedPacket(r, out);
        // Any status other than Ok must leave the reader at the start; on Ok the output stream is
        // read as one plain packet.
        if (st != CompressedStatus::Ok) check(false, r);
        if (st == CompressedStatus::Ok) {
            TcpReader z(out);
            ExtractPacket(z);
        }
    }
    {
        // The request framer hands out exactly the packet: in place or copied, the same
        // bytes, and consuming moves past exactly that packet.
        TcpReader r = fresh();
        PacketFramer framer;
        FramedPacket p;
        // When the framer is ready, its body and its consume position must match a plain
        // ExtractPacket from a fresh reader.
        if (framer.Frame(r, p) == PacketFramer::Status::Ready) {
            TcpReader w = fresh();
            auto whole = ExtractPacket(w);
            if (!whole || !std::equal(p.body.begin(), p.body.end(), whole->begin(), whole->end())) std::abort();
            framer.Consume(r);
            if (!(r.Position() == w.Position())) std::abort();
            ParseHandshakeResponse(p.body, serverOfferedSsl);
            ParseChangeUserRequest(p.body);
            ParseStmtCloseRequest(p.body);
        } else if (HasPacket(r)) {
            std::abort();
        }
    }
    {
        // Parameter decoding and text rebuilding over the same bytes.
        Bytes types;
        // The third argument takes sel % 6, from 0 to 5, against a text with four placeholders.
        auto p = ProcessExecuteParams(std::span<const uint8_t>(data, size), "SELECT ?, ?, ? FROM t WHERE a = ?",
                                      static_cast<uint16_t>(sel % 6), types, 0);
        if (p) p->String();
        PrintableWithHex(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
}
