#include "tcp/connection.h"

#include <algorithm>

#include "log/log.h"
#include "tcp/reader.h"

namespace ks {
namespace {

// A packet that stays buffered must not point into the capture buffer.
void saveAll(TcpStream& s) {
    for (auto& p : s.packets)
        if (!p.Saved) p.Save();
}

// Whether the turn the stream keeps is more than the byte limits allow; if so its
// payloads are dropped (the turn is lost, as one over the segment limit).
bool overBudget(TcpStream& s, const ReassemblySettings& settings) {
    const size_t kept = s.CountKeptBytes();
    const bool tooLong = settings.turnByteLimit != 0 && kept > settings.turnByteLimit;
    const bool tooMuch =
        settings.budget && settings.budget->used.load(std::memory_order_relaxed) > settings.budget->limit;
    if (!tooLong && !tooMuch) return false;
    s.DropPayloads();
    return true;
}

void insertAt(TcpStream& s, size_t f, const TcpPacket& p) {
    s.packets.insert(s.packets.begin() + static_cast<std::ptrdiff_t>(f), p);
}

// The server's answer must acknowledge the furthest end of the request data seen (0:
// none seen this turn).
void advanceNextSeq(TcpConnection& c, const TcpPacket& p) {
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (c.nextSequenceNumber == 0 || SeqBefore(c.nextSequenceNumber, end)) c.nextSequenceNumber = end;
}

// Whether a server segment answers the requests of this turn: it acknowledges all of
// them, or (a client that sends its next requests before the first answer, on a
// network where the server answers before they reach it) part of them, once the
// decoder has taken every request byte so far.
bool answersThisTurn(TcpConnection& c, const TcpPacket& p) {
    const bool all = c.nextSequenceNumber == p.AckSeq;
    // Part of them: more than any answer acknowledged before (an older answer sent
    // again is not one), less than the client has sent.
    const bool part = !all && c.nextSequenceNumber != 0 && c.request.empty() &&
                      SeqBefore(p.AckSeq, c.nextSequenceNumber) &&
                      (!c.answeredAckSet || SeqBefore(c.lastAnsweredAck, p.AckSeq));
    if (!all && !part) return false;
    c.lastAnsweredAck = p.AckSeq;
    c.answeredAckSet = true;
    return true;
}

void deliverConninfo(TcpConnection& c) {
    if (!c.HasConninfo()) return;
    if (auto rec = c.TakeConninfo()) c.handler->OnConninfo(*rec);
}

}  // namespace

TcpConnection::~TcpConnection() { delete conninfo_.load(std::memory_order_acquire); }

void TcpConnection::SetConninfo(MetricAgentData record) {
    delete conninfo_.exchange(new MetricAgentData(std::move(record)), std::memory_order_acq_rel);
}

std::optional<MetricAgentData> TcpConnection::TakeConninfo() {
    std::unique_ptr<MetricAgentData> taken(conninfo_.exchange(nullptr, std::memory_order_acq_rel));
    if (!taken) return std::nullopt;
    return std::move(*taken);
}

std::string_view PacketOutcomeName(PacketOutcome outcome) {
    static constexpr std::string_view kNames[kPacketOutcomeCount] = {
        "delivered", "pending", "buffered",  "out-of-order", "duplicate", "over-limit", "unacknowledged", "syn",
        "stopped",   "closed",  "untracked", "control",      "queued",    "finished",   "past-limit",
    };
    const auto i = static_cast<size_t>(outcome);
    return i < kPacketOutcomeCount ? kNames[i] : std::string_view("unknown");
}

void FlushTurns(TcpConnection& c) {
    auto flush = [&](TcpStream& s, bool isRequest) {
        if (s.packets.size() > 1) {
            for (;;) {
                if (s.TurnDropped()) break;  // a turn dropped as too long: placeholders only
                const size_t n = s.packets.size();
                TcpReader reader(s);
                const CaptureTime t = s.packets.back().Timestamp;
                if (isRequest) {
                    c.handler->OnRequest(t, reader);
                    c.processingResponse = false;
                } else {
                    c.handler->OnResponse(t, reader);
                    c.processingResponse = true;
                }
                if (!(s.packets.size() < n && !s.packets.empty())) break;
            }
        }
        s.clear();
    };
    flush(c.request, true);
    flush(c.response, false);
}

PacketOutcome PushPacket(TcpConnection& c, const TcpPacket& p, const ReassemblySettings& settings) {
    TcpStream& self = p.IsRequest ? c.request : c.response;
    TcpStream& other = p.IsRequest ? c.response : c.request;
    size_t b = self.size();
    const size_t cOther = other.size();
    size_t f = 0;

    if (cOther > 0 || self.lastAck != p.AckSeq || (p.IsRequest && c.processingResponse)) {
        if (cOther == 0 && b == 0) {
            if (p.IsRequest || c.processingResponse) {
                c.handler->OnReset();
                c.processingResponse = false;
            }
        } else {
            FlushTurns(c);
            if (p.IsRequest) {
                c.handler->OnReset();
                c.processingResponse = false;
                c.nextSequenceNumber = 0;
            } else if (b > 0 || c.processingResponse) {
                c.handler->OnReset();
                c.processingResponse = false;
            }
            b = 0;
        }
        other.clear();
        self.lastAck = p.AckSeq;
        self.lastSeq = p.Seq;
        deliverConninfo(c);
        f = 0;
    } else if (b > 0) {
        // The rest of a turn already dropped as too long goes the same way.
        if (self.TurnDropped()) return PacketOutcome::PastLimit;
        const int limit = settings.streamLengthLimit;
        if (limit > 0 && b >= static_cast<size_t>(limit)) {
            self.DropPayloads();
            return PacketOutcome::OverLimit;
        }
        if (SeqBefore(self.packets.back().Seq, p.Seq)) {
            self.lastSeq = p.Seq;
            f = b;
        } else {
            auto it = std::lower_bound(self.packets.begin(), self.packets.end(), p.Seq,
                                       [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
            f = static_cast<size_t>(it - self.packets.begin());
            if (it != self.packets.end() && it->Seq == p.Seq) return PacketOutcome::Duplicate;
            if (f == 0) {
                // Data that belongs before what was already offered: abandon the
                // exchange rather than re-order in front of it. The connection and
                // its session go on; only the stream lost its place.
                FlushTurns(c);
                c.handler->OnStreamGap();
                c.processingResponse = false;
                other.clear();
                c.nextSequenceNumber = 0;
                b = 0;
            }
        }
    } else {
        if (p.Seq == self.lastSeq && self.lastSeq != 0) return PacketOutcome::Duplicate;  // the one just consumed
        self.lastSeq = p.Seq;
        f = 0;
    }

    if (p.Flags & kSyn) {
        FlushTurns(c);
        c.handler->OnClear();
        c.processingResponse = false;
        if (p.IsRequest) c.nextSequenceNumber = p.Seq + 1;
        return PacketOutcome::Syn;
    }

    // A segment kept without being offered (f > 0, after insertAt) went after the
    // turn's last segment, or into a gap.
    auto kept = [&self, f] { return f + 1 == self.size() ? PacketOutcome::Buffered : PacketOutcome::OutOfOrder; };

    if (p.IsRequest) {
        insertAt(self, f, p);
        PacketOutcome r = PacketOutcome::Delivered;
        if (f > 0) {
            saveAll(self);
            r = kept();
            if (overBudget(self, settings)) r = PacketOutcome::OverLimit;
        } else {
            TcpReader reader(self);
            switch (c.handler->OnRequest(p.Timestamp, reader)) {
                case DecoderResponse::NeedMoreData:
                    saveAll(self);
                    r = PacketOutcome::Pending;
                    if (overBudget(self, settings)) r = PacketOutcome::OverLimit;
                    break;
                case DecoderResponse::Consumed:
                    self.clear();
                    r = PacketOutcome::Delivered;
                    break;
                case DecoderResponse::StopDecoding:
                    self.clear();
                    r = PacketOutcome::Stopped;
                    break;
            }
        }
        other.clear();
        c.processingResponse = false;
        advanceNextSeq(c, p);
        return r;
    }

    if (answersThisTurn(c, p)) {
        insertAt(self, f, p);
        PacketOutcome r;
        if (f == 0) {
            TcpReader reader(self);
            if (c.handler->OnResponse(p.Timestamp, reader) == DecoderResponse::Consumed) {
                self.clear();
                other.clear();
                c.processingResponse = true;
                return PacketOutcome::Delivered;
            }
            r = PacketOutcome::Pending;
        } else {
            r = kept();
        }
        saveAll(self);
        other.clear();
        c.processingResponse = true;
        return r;
    }

    if (!self.empty() || !other.empty())
        log::Debugf(
            "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} cntOtherPackets={}",
            c.nextSequenceNumber, p.AckSeq, f, b, cOther);
    FlushTurns(c);
    c.handler->OnReset();
    c.processingResponse = false;
    c.nextSequenceNumber = 0;
    return PacketOutcome::Unacknowledged;
}

}  // namespace ks
