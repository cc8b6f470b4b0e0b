#include <gtest/gtest.h>

#include "recording_handler.h"
#include "tcp/connection.h"

namespace ks {
namespace {

using testing::Call;
using testing::CallLog;
using testing::RecordingHandler;

constexpr uint32_t kClientIsn = 1000;
constexpr uint32_t kServerIsn = 5000;

// Builds segments of one connection; payload views strings the fixture keeps alive.
struct Fixture {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::vector<DecoderResponse> answers;  // consumed in order; Consumed once exhausted
    TcpConnection conn{DecoderOutputs{}};
    ReassemblySettings settings;
    std::vector<std::unique_ptr<std::string>> keep;
    int64_t clock = 1'000'000'000;

    explicit Fixture(std::vector<DecoderResponse> a = {}) : answers(std::move(a)) {
        conn.handler = std::make_unique<RecordingHandler>(log, [this](bool, TcpReader&) {
            if (answers.empty()) return DecoderResponse::Consumed;
            auto r = answers.front();
            answers.erase(answers.begin());
            return r;
        });
    }

    TcpPacket seg(bool request, uint32_t seq, uint32_t ack, const std::string& data, uint16_t flags = kAck | kPsh) {
        keep.push_back(std::make_unique<std::string>(data));
        TcpPacket p;
        p.IsRequest = request;
        p.Seq = seq;
        p.AckSeq = ack;
        p.Flags = flags;
        p.SrcAddr0 = request ? 0x0100007F : 0x0100007F;
        p.Source = request ? 40000 : 3306;
        p.Dest = request ? 3306 : 40000;
        p.Timestamp = CaptureTime(std::chrono::nanoseconds(clock += 1000));
        p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keep.back()->data()), data.size());
        return p;
    }
    PacketOutcome push(const TcpPacket& p) {
        PacketOutcome r = PushPacket(conn, p, settings);
        // Whatever stays buffered must own its bytes: scribble over the source.
        for (auto& k : keep) std::fill(k->begin(), k->end(), '#');
        return r;
    }
    std::vector<Call> calls() { return log->of(0); }
    std::vector<std::string> trace() {
        std::vector<std::string> t;
        for (const auto& c : calls()) t.push_back(c.bytes.empty() ? c.kind : c.kind + ":" + c.bytes);
        return t;
    }
};

using Trace = std::vector<std::string>;

// A new request turn always starts with OnReset, so traces begin with "reset".
TEST(Reassembly, SingleSegmentQueryAndResult) {
    Fixture f;
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q1"));
    f.push(f.seg(false, kServerIsn, kClientIsn + 2, "R1"));
    f.push(f.seg(true, kClientIsn + 2, kServerIsn + 2, "Q2"));
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:Q1", "resp:R1", "reset", "req:Q2"}));
    const auto calls = f.calls();
    EXPECT_LT(calls[1].time, calls[2].time);  // each at its own packet's arrival
}

TEST(Reassembly, RequestOverThreeSegments) {
    using D = DecoderResponse;
    Fixture f({D::NeedMoreData});
    EXPECT_EQ(f.push(f.seg(true, kClientIsn, kServerIsn, "aaa")), PacketOutcome::Pending);
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 3, kServerIsn, "bbb")), PacketOutcome::Buffered);
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 6, kServerIsn, "ccc")), PacketOutcome::Buffered);
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:aaa"}));  // later segments are only buffered
    // The response acknowledges the end of the third segment.
    EXPECT_EQ(f.push(f.seg(false, kServerIsn, kClientIsn + 9, "ok")), PacketOutcome::Delivered);
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:aaa", "req:aaabbbccc", "resp:ok"}));
    // The flushed request carries the time of its last segment.
    EXPECT_EQ(f.calls()[2].packets, 3u);
}

// The server's answer acknowledges the client's data of this turn: all of it, or part
// of it when the client sent more before the answer (pipelining) and the server
// answered before that reached it. An answer acknowledging data the capture never
// saw (a lost client segment), or no more than an earlier answer did (sent again),
// is not matched.
TEST(Reassembly, ResponseMustAcknowledgeRequestData) {
    using D = DecoderResponse;
    {
        Fixture f({D::NeedMoreData});
        f.push(f.seg(true, kClientIsn, kServerIsn, "aaa"));
        f.push(f.seg(true, kClientIsn + 3, kServerIsn, "bbb"));
        // Acknowledges more than was seen: a client segment was lost from our view.
        EXPECT_EQ(f.push(f.seg(false, kServerIsn, kClientIsn + 9, "r1")), PacketOutcome::Unacknowledged);
        EXPECT_EQ(f.trace(), (Trace{"reset", "req:aaa", "req:aaabbb", "reset"}));
        EXPECT_EQ(f.conn.nextSequenceNumber, 0u);
        // A new request re-establishes the expected acknowledgement.
        f.push(f.seg(true, kClientIsn + 6, kServerIsn + 2, "Q"));
        f.push(f.seg(false, kServerIsn + 2, kClientIsn + 7, "R"));
        const auto t = f.trace();
        EXPECT_EQ(Trace(t.end() - 3, t.end()), (Trace{"reset", "req:Q", "resp:R"}));
    }
    {
        // Two requests sent back to back; the first is answered before the second
        // reached the server, the second after.
        Fixture f;
        f.push(f.seg(true, kClientIsn, kServerIsn, "Q1"));
        f.push(f.seg(true, kClientIsn + 2, kServerIsn, "Q2"));
        EXPECT_EQ(f.push(f.seg(false, kServerIsn, kClientIsn + 2, "R1")), PacketOutcome::Delivered);
        EXPECT_EQ(f.push(f.seg(false, kServerIsn + 2, kClientIsn + 4, "R2")), PacketOutcome::Delivered);
        // The second answer acknowledges more: a new turn of the server's, announced
        // to the decoder as such (it keeps a request still waiting for its answer).
        EXPECT_EQ(f.trace(), (Trace{"reset", "req:Q1", "req:Q2", "resp:R1", "reset", "resp:R2"}));
        // The first answer sent again acknowledges nothing new.
        EXPECT_EQ(f.push(f.seg(false, kServerIsn + 4, kClientIsn + 2, "R1")), PacketOutcome::Unacknowledged);
    }
}

TEST(Reassembly, Duplicates) {
    using D = DecoderResponse;
    Fixture f({D::NeedMoreData, D::NeedMoreData});
    f.push(f.seg(true, kClientIsn, kServerIsn, "aaa"));
    f.push(f.seg(true, kClientIsn + 3, kServerIsn, "bbb"));
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 3, kServerIsn, "bbb")), PacketOutcome::Duplicate);  // still buffered
    EXPECT_EQ(f.push(f.seg(true, kClientIsn, kServerIsn, "aaa")), PacketOutcome::Duplicate);      // the first one
    EXPECT_EQ(f.conn.request.size(), 2u);
    f.push(f.seg(false, kServerIsn, kClientIsn + 6, "R"));
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:aaa", "req:aaabbb", "resp:R"}));

    // The segment just consumed arrives again.
    Fixture g;
    EXPECT_EQ(g.push(g.seg(true, kClientIsn, kServerIsn, "Q")), PacketOutcome::Delivered);
    EXPECT_EQ(g.push(g.seg(true, kClientIsn, kServerIsn, "Q")), PacketOutcome::Duplicate);
    EXPECT_EQ(g.trace(), (Trace{"reset", "req:Q"}));
}

TEST(Reassembly, ReorderedSegmentsAreReadInOrder) {
    using D = DecoderResponse;
    Fixture f({D::NeedMoreData, D::Consumed});
    f.push(f.seg(true, kClientIsn, kServerIsn, "aa"));
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 4, kServerIsn, "cc")), PacketOutcome::Buffered);    // ahead of a gap
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 2, kServerIsn, "bb")), PacketOutcome::OutOfOrder);  // fills it
    f.push(f.seg(false, kServerIsn, kClientIsn + 6, "R"));
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:aa", "req:aabbcc", "resp:R"}));
}

// The decoder hears of the lost place as a gap, not as a new connection: the session
// it knows goes on.
TEST(Reassembly, SegmentBeforeTheBufferedOnesIsAStreamGap) {
    using D = DecoderResponse;
    Fixture f({D::NeedMoreData, D::NeedMoreData});
    f.push(f.seg(true, kClientIsn + 10, kServerIsn, "late"));
    f.push(f.seg(true, kClientIsn + 14, kServerIsn, "more"));
    f.push(f.seg(true, kClientIsn, kServerIsn, "early"));
    const Trace want = {"reset", "req:late", "req:latemore", "gap", "req:early"};
    EXPECT_EQ(f.trace(), want);
}

// One turn's worth of ordering cases, placed at sequence numbers where the 32-bit
// counter wraps inside the turn: the outcomes and what the decoder reads must be
// those of the same traffic far from the wrap.
TEST(Reassembly, SequenceNumbersThatWrapAreComparedAsSerialNumbers) {
    using D = DecoderResponse;
    using O = PacketOutcome;
    struct Row {
        const char* what;
        uint32_t clientIsn, serverIsn;
    };
    const Row rows[] = {
        {"far from the wrap", kClientIsn, kServerIsn},
        {"client wraps between the first and second segment", 0xFFFFFFFEu, kServerIsn},
        {"client wraps inside the first segment", 0xFFFFFFFFu, kServerIsn},
        {"client crosses the sign boundary", 0x7FFFFFFEu, kServerIsn},
        {"server acknowledges across the wrap", 0xFFFFFFFCu, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t c = row.clientIsn, s = row.serverIsn;
        Fixture f({D::NeedMoreData, D::Consumed, D::Consumed, D::NeedMoreData});
        EXPECT_EQ(f.push(f.seg(true, c, s, "aa")), O::Pending);
        EXPECT_EQ(f.push(f.seg(true, c + 4, s, "cc")), O::Buffered);    // ahead of a gap
        EXPECT_EQ(f.push(f.seg(true, c + 2, s, "bb")), O::OutOfOrder);  // fills it
        EXPECT_EQ(f.push(f.seg(true, c + 2, s, "bb")), O::Duplicate);
        EXPECT_EQ(f.conn.nextSequenceNumber, c + 6);
        EXPECT_EQ(f.push(f.seg(false, s, c + 6, "R")), O::Delivered);
        // The next turn starts past its beginning; the segment before it is a gap.
        EXPECT_EQ(f.push(f.seg(true, c + 10, s + 1, "late")), O::Pending);
        EXPECT_EQ(f.push(f.seg(true, c + 6, s + 1, "early")), O::Delivered);
        EXPECT_EQ(f.trace(),
                  (Trace{"reset", "req:aa", "req:aabbcc", "resp:R", "reset", "req:late", "gap", "req:early"}));
    }
}

TEST(Reassembly, LostServerSegmentLeavesAGap) {
    using D = DecoderResponse;
    Fixture f({D::Consumed, D::NeedMoreData});
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q"));
    f.push(f.seg(false, kServerIsn, kClientIsn + 1, "r1"));
    // kServerIsn+2 .. +4 never captured.
    f.push(f.seg(false, kServerIsn + 4, kClientIsn + 1, "r3"));
    f.push(f.seg(true, kClientIsn + 1, kServerIsn + 6, "Q2"));
    // The flush offers the response, but the reader stops at the gap.
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:Q", "resp:r1", "resp:r1", "reset", "req:Q2"}));
}

TEST(Reassembly, OverloadedTurnIsDiscarded) {
    Fixture f(std::vector<DecoderResponse>(2000, DecoderResponse::NeedMoreData));
    f.settings.streamLengthLimit = 400;
    for (uint32_t i = 0; i < 400; ++i) f.push(f.seg(true, kClientIsn + i, kServerIsn, "x"));
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 400, kServerIsn, "x")), PacketOutcome::OverLimit);
    ASSERT_EQ(f.conn.request.size(), 400u);
    for (const auto& p : f.conn.request.packets) EXPECT_TRUE(p.Payload.empty());
    // Later segments are dropped too, with an outcome of their own: the turn was
    // counted as dropped once.
    EXPECT_EQ(f.push(f.seg(true, kClientIsn + 401, kServerIsn, "y")), PacketOutcome::PastLimit);
    EXPECT_EQ(f.conn.request.size(), 400u);
    f.push(f.seg(false, kServerIsn, kClientIsn + 402, "R"));
    // Only the first segment ever reached the decoder; the flush skips the placeholders.
    const Trace t = f.trace();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[1], "req:x");
    EXPECT_EQ(std::count(t.begin(), t.end(), "req:x"), 1);
    for (const auto& s : t) EXPECT_EQ(s.find("xx"), std::string::npos);

    // With the limit off the stream keeps growing.
    Fixture g(std::vector<DecoderResponse>(2000, DecoderResponse::NeedMoreData));
    g.settings.streamLengthLimit = 0;
    for (uint32_t i = 0; i < 450; ++i) g.push(g.seg(true, kClientIsn + i, kServerIsn, "x"));
    EXPECT_EQ(g.conn.request.size(), 450u);
}

TEST(Reassembly, SynSetsTheExpectedAcknowledgement) {
    Fixture f;
    EXPECT_EQ(f.push(f.seg(true, kClientIsn, 0, "", kSyn)), PacketOutcome::Syn);
    EXPECT_EQ(f.conn.nextSequenceNumber, kClientIsn + 1);
    f.push(f.seg(false, kServerIsn, kClientIsn + 1, "", kSyn | kAck));
    f.push(f.seg(false, kServerIsn + 1, kClientIsn + 1, "greeting"));
    EXPECT_EQ(f.trace(), (Trace{"clear", "clear", "resp:greeting"}));
}

TEST(Reassembly, SynFinRstPayloadIsNeverDelivered) {
    using D = DecoderResponse;
    Fixture f({D::NeedMoreData});
    f.push(f.seg(true, kClientIsn, kServerIsn, "aa"));
    f.push(f.seg(true, kClientIsn + 2, kServerIsn, "bb"));
    // A SYN with data in the middle of a turn flushes and clears, its data unseen.
    f.push(f.seg(true, kClientIsn + 4, kServerIsn, "SYNDATA", kSyn));
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:aa", "req:aabb", "clear"}));
    EXPECT_TRUE(f.conn.request.empty());
}

TEST(Reassembly, OnlyARequestCanStopTheConnection) {
    using D = DecoderResponse;
    Fixture f({D::Consumed, D::StopDecoding});
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q"));
    EXPECT_EQ(f.push(f.seg(false, kServerIsn, kClientIsn + 1, "R")), PacketOutcome::Pending);
    Fixture g({D::StopDecoding});
    EXPECT_EQ(g.push(g.seg(true, kClientIsn, kServerIsn, "\x16\x03\x01")), PacketOutcome::Stopped);
    EXPECT_TRUE(g.conn.request.empty());
}

TEST(Reassembly, TheLatestConninfoIsDeliveredAtTheTurnChange) {
    Fixture f;
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q"));
    f.conn.SetConninfo(MetricAgentData{2, "127.0.0.1:39999", "x"});
    f.conn.SetConninfo(MetricAgentData{2, "127.0.0.1:40000", "x"});  // replaces the first
    f.push(f.seg(false, kServerIsn, kClientIsn + 1, "R"));
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:Q", "conninfo:127.0.0.1:40000", "resp:R"}));
    EXPECT_FALSE(f.conn.HasConninfo());
    // One left untaken goes with the connection (the sanitizer builds see a leak).
    f.conn.SetConninfo(MetricAgentData{2, "127.0.0.1:40001", "x"});
    EXPECT_TRUE(f.conn.HasConninfo());
}

TEST(Reassembly, MultiSegmentResponseIsFlushedByTheNextRequest) {
    using D = DecoderResponse;
    Fixture f({D::Consumed, D::NeedMoreData, D::Consumed});
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q"));
    f.push(f.seg(false, kServerIsn, kClientIsn + 1, "r1"));
    f.push(f.seg(false, kServerIsn + 2, kClientIsn + 1, "r2"));
    f.push(f.seg(false, kServerIsn + 4, kClientIsn + 1, "r3"));
    FlushTurns(f.conn);  // the connection ends
    EXPECT_EQ(f.trace(), (Trace{"reset", "req:Q", "resp:r1", "resp:r1r2r3"}));
    EXPECT_EQ(f.calls().back().time, CaptureTime(std::chrono::nanoseconds(f.clock)));
}

TEST(Reassembly, ALongTurnGivesItsRoomBackWhenItEnds) {
    using D = DecoderResponse;
    // The response asks for more until its 100th segment; the next request ends it.
    std::vector<D> answers(100, D::NeedMoreData);
    answers[0] = D::Consumed;  // the request
    Fixture f(answers);
    f.push(f.seg(true, kClientIsn, kServerIsn, "Q"));
    for (uint32_t i = 0; i < 100; ++i) f.push(f.seg(false, kServerIsn + 2 * i, kClientIsn + 1, "rr"));
    EXPECT_EQ(f.conn.response.size(), 100u);
    f.push(f.seg(true, kClientIsn + 1, kServerIsn + 200, "Q"));
    EXPECT_TRUE(f.conn.response.empty());
    EXPECT_LE(f.conn.response.packets.capacity(), TcpStream::kKeptSegmentRoom);
    // A short turn keeps its room for the next one.
    EXPECT_GE(f.conn.request.packets.capacity(), 1u);
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// A turn that keeps more bytes than one connection may, or that would take every
// connection's kept bytes past the shared budget, is dropped like a turn over the
// segment limit; the bytes are given back when a turn ends, and the next turn of the
// connection is read again.
TEST(Reassembly, ByteLimitsDropTheTurnThatGoesOver) {
    const std::string chunk(300, 'x');
    struct Case {
        const char* name;
        size_t turnByteLimit;
        int64_t budget;
        size_t othersKeep;  // bytes another connection keeps meanwhile
        PacketOutcome fourth;
    } cases[] = {
        {"within both limits", 2000, 100000, 0, PacketOutcome::Buffered},
        {"over the turn's limit", 1000, 100000, 0, PacketOutcome::OverLimit},
        {"over the shared budget", 100000, 1500, 400, PacketOutcome::OverLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<BufferBudget>(c.budget);
        Fixture f(std::vector<DecoderResponse>(8, DecoderResponse::NeedMoreData));
        f.settings.turnByteLimit = c.turnByteLimit;
        f.settings.budget = budget;
        f.conn.request.budget = f.conn.response.budget = budget.get();
        Fixture other(std::vector<DecoderResponse>(8, DecoderResponse::NeedMoreData));
        other.settings = f.settings;
        other.conn.request.budget = budget.get();
        if (c.othersKeep) {
            other.push(other.seg(true, kClientIsn, kServerIsn, std::string(c.othersKeep, 'o')));
            ASSERT_EQ(budget->used.load(), static_cast<int64_t>(c.othersKeep));
        }
        uint32_t seq = kClientIsn;
        for (int i = 0; i < 3; ++i, seq += 300) {
            // The first segment is offered to the decoder; the rest wait behind it.
            EXPECT_EQ(f.push(f.seg(true, seq, kServerIsn, chunk)),
                      i == 0 ? PacketOutcome::Pending : PacketOutcome::Buffered)
                << i;
        }
        EXPECT_EQ(f.push(f.seg(true, seq, kServerIsn, chunk)), c.fourth);
        seq += 300;
        if (c.fourth == PacketOutcome::OverLimit) {
            EXPECT_EQ(budget->used.load(), static_cast<int64_t>(c.othersKeep)) << "the dropped turn's bytes are back";
            EXPECT_EQ(f.push(f.seg(true, seq, kServerIsn, chunk)), PacketOutcome::PastLimit);
            seq += 300;
        } else {
            EXPECT_EQ(budget->used.load(), 1200);
        }
        // The server answers; the next request turn starts afresh.
        f.answers.assign(4, DecoderResponse::Consumed);
        f.push(f.seg(false, kServerIsn, seq, "R"));
        EXPECT_EQ(f.push(f.seg(true, seq, kServerIsn + 1, "Q2")), PacketOutcome::Delivered);
        other.conn.request.clear();
        EXPECT_EQ(budget->used.load(), 0);
    }
}

}  // namespace
}  // namespace ks
