/*
 * Drives the aggregator senders end to end. Each test feeds Samples into a bounded Channel and
 * runs SendGobsToAggregator (binary datagrams) or SendToAggregator (text lines), on a thread or
 * inline. It then closes the channel and waits on the done channel before reading what a UDP or
 * Unix-socket receiver captured. Received bytes are decoded with the telemetry decoders and
 * compared by name against the sample plus its sent-count point, so the order across datagrams
 * does not matter. Tests that inject a frozen clock through SenderOptions pin down when the binary
 * sender holds or releases samples within a second.
 */
#include "delivery/sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "delivery/client.h"
#include "receivers.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::UdpReceiver;
using testing::UnixReceiver;

// A sample whose names vary in length so the datagrams fill unevenly.
Sample makeSample(uint64_t host, Ts ts, int points, const std::string& prefix = "host.queries.q.") {
    Sample s;
    s.Host = host;
    s.Timestamp = ts;
    for (int i = 0; i < points; ++i) {
        // Point i gets i % 37 x's plus its own index, so names are unique and vary in length; for
        // example i = 40 gives prefix + "xxx.40". Values are i * 1.25 and the types cycle c, d, g,
        // t.
        std::string name = prefix + std::string(static_cast<size_t>(i % 37), 'x') + "." + std::to_string(i);
        s.Add(name, i * 1.25, "cdgt"[i % 4]);
    }
    return s;
}

// A repeated name keeps the last observation, so callers that mix samples sharing names must split
// them first.
std::map<std::string, Observation> byName(const std::vector<Observation>& obs) {
    std::map<std::string, Observation> m;
    for (const auto& o : obs) m[o.Name] = o;
    return m;
}

// The expected result is the sample's own points plus the sent-count point AddSentCount adds for
// that agent, keyed by name.
std::map<std::string, Observation> expected(const Sample& s, const std::string& agent) {
    Sample copy = s;
    AddSentCount(copy, SentCountName(agent));
    return byName(GetObservations(copy));
}

// The path is unique per process id and tag, so separate tests and concurrent runs do not share a
// listener.
std::string tempSocketPath(const char* tag) {
    return (std::filesystem::temp_directory_path() / ("ks-agg-" + std::to_string(::getpid()) + "-" + tag + ".sock"))
        .string();
}

TEST(SentCount, PointCountBeforeItselfAndNoneForEmptySamples) {
    // Dashes in the agent name become underscores inside the counter name.
    EXPECT_EQ(SentCountName("ks-mysql-query"), "agents.ks_mysql_query.metrics_sent.count");
    Sample empty;
    // An empty sample gets no counter, and the call reports false.
    EXPECT_FALSE(AddSentCount(empty, SentCountName("a")));
    EXPECT_TRUE(empty.Points.empty());
    Sample s = makeSample(1, 2, 3);
    ASSERT_TRUE(AddSentCount(s, SentCountName("ks-mysql-query")));
    ASSERT_EQ(s.Points.size(), 4u);
    // The counter holds the three points present before it was added, not itself, and is typed as
    // a counter ('c').
    EXPECT_EQ(s.Points["agents.ks_mysql_query.metrics_sent.count"].Value, 3);
    EXPECT_EQ(s.Points["agents.ks_mysql_query.metrics_sent.count"].Type, 'c');
    Sample anon = makeSample(1, 2, 3);
    // An empty name still returns true but adds no point, so an anonymous sender reports nothing
    // extra.
    ASSERT_TRUE(AddSentCount(anon, ""));
    EXPECT_EQ(anon.Points.size(), 3u);
}

TEST(RateLimitedLog, FirstPassesThenOncePerInterval) {
    RateLimitedLog every(50ms);
    // The first call passes at once, and later calls within the interval are refused. Once the
    // interval has elapsed, exactly one passes again.
    EXPECT_TRUE(every.Allow());
    EXPECT_FALSE(every.Allow());
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(every.Allow());
    EXPECT_FALSE(every.Allow());
    RateLimitedLog minute;  // the senders' default
    // The default interval outlasts the test, so a second immediate call is refused.
    EXPECT_TRUE(minute.Allow());
    EXPECT_FALSE(minute.Allow());
}

TEST(BinarySender, UdpDatagramsDecodeBackToTheSample) {
    UdpReceiver rx;
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    const Sample s = makeSample(77, 1700000000, 120);
    std::thread t([&] {
        // The sender runs until the channel is closed and drained, then signals done. The name
        // "ks-mysql-query" makes it add a sent-count point to each sample it sends.
        aggregator::SendGobsToAggregator(samples, &done, rx.Address(), {"ks-mysql-query", true, {}});
    });
    samples.send(Sample{});  // no points: nothing sent
    samples.send(s);
    samples.close();
    ASSERT_TRUE(done.receive().has_value());
    t.join();

    const auto want = expected(s, "ks-mysql-query");
    std::vector<Observation> got;
    // WaitFor returns once at least one datagram has arrived. The loop then polls Datagrams until
    // the decoded count reaches the expected 121 observations (120 points plus the sent count).
    auto grams = rx.WaitFor(1);
    // Keep reading until every observation has arrived (loopback UDP does not reorder).
    for (int tries = 0; tries < 100; ++tries) {
        got.clear();
        for (const auto& g : grams) {
            size_t consumed = 0;
            // Each datagram stands alone: its length field must cover exactly the bytes received.
            ASSERT_TRUE(DecodeObservationsBinbuf(std::span(reinterpret_cast<const uint8_t*>(g.data()), g.size()), got,
                                                 consumed));
            EXPECT_EQ(consumed, g.size());
        }
        if (got.size() >= want.size()) break;
        std::this_thread::sleep_for(10ms);
        grams = rx.Datagrams();
    }
    // 120 observations of at least 27 encoded bytes each cannot fit one 508-byte datagram, so the
    // sender must have split them.
    ASSERT_GT(grams.size(), 1u);
    for (const auto& g : grams) EXPECT_LE(g.size(), kDatagramBufferSize);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(byName(got), want);
}

TEST(BinarySender, UnixStreamCarriesBackToBackDatagrams) {
    UnixReceiver rx(tempSocketPath("bin"));
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    const Sample a = makeSample(5, 1700000001, 900);  // more than one 7735-byte chunk
    const Sample b = makeSample(5, 1700000002, 3, "host.dbs.");
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, rx.Path(), {"agent", true, {}}); });
    samples.send(a);
    samples.send(b);
    samples.close();
    done.receive();
    t.join();

    auto wantA = expected(a, "agent");
    auto wantB = expected(b, "agent");
    size_t wantBytes = 0;
    // Wait for the stream, then split it into datagrams by their length fields.
    std::string bytes = rx.WaitForBytes(1);
    std::vector<Observation> got;
    std::vector<size_t> sizes;
    for (int tries = 0; tries < 200; ++tries) {
        got.clear();
        sizes.clear();
        std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        size_t consumed = 0;
        // Each call decodes one length-prefixed datagram from the front of the stream and reports
        // its size in consumed. A short tail stops the loop until more bytes arrive.
        while (!rest.empty() && DecodeObservationsBinbuf(rest, got, consumed)) {
            sizes.push_back(consumed);
            rest = rest.subspan(consumed);
        }
        if (got.size() >= wantA.size() + wantB.size()) break;
        std::this_thread::sleep_for(10ms);
        bytes = rx.Bytes();
    }
    for (size_t n : sizes) {
        EXPECT_LE(n, kStreamBufferSize);
        wantBytes += n;
    }
    // The frames account for every received byte, so nothing was written between or after them.
    EXPECT_EQ(wantBytes, bytes.size());
    EXPECT_GT(sizes.size(), 1u);
    std::map<std::string, Observation> gotA, gotB;
    // Both samples carry a sent-count point with the same name, so observations are split by
    // timestamp before being compared by name.
    for (const auto& o : got) (o.Timestamp == a.Timestamp ? gotA : gotB)[o.Name] = o;
    EXPECT_EQ(gotA, wantA);
    EXPECT_EQ(gotB, wantB);
}

TEST(BinarySender, UnixStreamReconnectsAfterTheReceiverRestarts) {
    const std::string path = tempSocketPath("re");
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    auto rx = std::make_unique<UnixReceiver>(path);
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, path, {"agent", true, {}}); });
    samples.send(makeSample(1, 10, 2));
    ASSERT_FALSE(rx->WaitForBytes(1).empty());
    rx.reset();  // the aggregator goes away; the next writes fail and reset the client
    // This sample may be lost while the sender discovers that the connection is dead.
    samples.send(makeSample(1, 11, 2));
    std::this_thread::sleep_for(50ms);
    rx = std::make_unique<UnixReceiver>(path);
    // The first write after the restart may still hit the dead connection; keep sending
    // until one arrives through a fresh connection.
    std::string got;
    // Samples at timestamp 12 keep being sent until one reaches the new listener within 100 ms.
    for (int i = 0; i < 50 && got.empty(); ++i) {
        samples.send(makeSample(1, 12, 2));
        got = rx->WaitForBytes(1, 100ms);
    }
    samples.close();
    done.receive();
    t.join();
    EXPECT_FALSE(got.empty());
    // The new listener saw a single connection: the sender reconnected once, not once per sample.
    EXPECT_EQ(rx->Connections(), 1);
}

TEST(BinarySender, EarlierSecondGoesAtOnceCurrentSecondWaits) {
    UdpReceiver rx;
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    // A clock frozen 10 ms into second 1000: ticks in the first 29 ms of a second send
    // nothing, so only the rule for earlier seconds can send before the queue closes.
    const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(1000)) + 10ms;
    aggregator::SenderOptions opts{"", true, [frozen] { return frozen; }};
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, rx.Address(), opts); });
    // The current-second sample is queued first, yet the earlier one arrives first. With an empty
    // agent name no sent count is added, so each sample is one observation in one datagram.
    samples.send(makeSample(1, 1000, 1, "current."));
    samples.send(makeSample(1, 999, 1, "earlier."));
    auto first = rx.WaitFor(1);
    ASSERT_EQ(first.size(), 1u);
    std::vector<Observation> obs;
    size_t consumed = 0;
    ASSERT_TRUE(DecodeObservationsBinbuf(std::span(reinterpret_cast<const uint8_t*>(first[0].data()), first[0].size()),
                                         obs, consumed));
    EXPECT_EQ(obs.at(0).Timestamp, 999u);
    std::this_thread::sleep_for(150ms);  // several ticks pass; the pending sample stays
    EXPECT_EQ(rx.Datagrams().size(), 1u);
    samples.close();  // closing flushes what is pending
    done.receive();
    t.join();
    auto all = rx.WaitFor(2);
    ASSERT_EQ(all.size(), 2u);
    obs.clear();
    ASSERT_TRUE(DecodeObservationsBinbuf(std::span(reinterpret_cast<const uint8_t*>(all[1].data()), all[1].size()), obs,
                                         consumed));
    // The held current-second sample is the second datagram, sent only when the queue closed.
    EXPECT_EQ(obs.at(0).Timestamp, 1000u);
}

TEST(BinarySender, MidSecondStepsSendHeldSamplesAfterAnIdleSpell) {
    UdpReceiver rx;
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    // 300 ms into the second: current samples are held and go out one per step. The
    // sender first waits idle for several steps, which it now does without stepping.
    const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(3000)) + 300ms;
    aggregator::SenderOptions opts{"", true, [frozen] { return frozen; }};
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, rx.Address(), opts); });
    // This is the idle spell before any sample arrives, long enough to cover several steps.
    std::this_thread::sleep_for(120ms);
    for (int i = 0; i < 3; ++i) samples.send(makeSample(1, 3000, 1, "held" + std::to_string(i) + "."));
    // Before the queue closes (which would flush them): the steps must send all three.
    auto got = rx.WaitFor(3);
    // The count is taken before close, so all three datagrams are known to come from the steps and
    // not from the closing flush.
    const size_t beforeClose = got.size();
    samples.close();
    done.receive();
    t.join();
    EXPECT_EQ(beforeClose, 3u);
    ASSERT_EQ(got.size(), 3u);
    // Datagrams arrive in the order the samples were queued.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(got[static_cast<size_t>(i)].find("held" + std::to_string(i) + "."), std::string::npos);
}

TEST(BinarySender, LateInTheSecondSendsPendingThenTheSample) {
    UdpReceiver rx;
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    // 800 ms into the second: anything current is sent right away, in order.
    const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(2000)) + 800ms;
    aggregator::SenderOptions opts{"", true, [frozen] { return frozen; }};
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, rx.Address(), opts); });
    for (int i = 0; i < 3; ++i) samples.send(makeSample(1, 2000, 1, "s" + std::to_string(i) + "."));
    auto got = rx.WaitFor(3);
    samples.close();
    done.receive();
    t.join();
    // One datagram per sample, in queue order, all sent without waiting for close.
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(got[static_cast<size_t>(i)].find("s" + std::to_string(i) + "."), std::string::npos);
}

TEST(TextSender, LinesOverUdpWithinOneDatagramLimit) {
    UdpReceiver rx;
    Channel<Sample> samples(400);
    Channel<Unit> done(1);
    const Sample s = makeSample(42, 7, 60);
    // The text sender writes newline-separated lines. With host 42, each line reads host, name,
    // value, type.
    std::thread t([&] { aggregator::SendToAggregator(samples, &done, rx.Address(), {"ks-mysql-query", true, {}}); });
    samples.send(Sample{});
    samples.send(s);
    samples.close();
    done.receive();
    t.join();
    const auto want = expected(s, "ks-mysql-query");
    std::map<std::string, std::string> lines;
    for (int tries = 0; tries < 100 && lines.size() < want.size(); ++tries) {
        lines.clear();
        for (const auto& g : rx.WaitFor(1)) {
            // A datagram is written once it passes 507 bytes: at most one line beyond.
            EXPECT_LE(g.size(), kTextBufferSize);
            size_t start = 0;
            while (start < g.size()) {
                size_t end = g.find('\n', start);
                if (end == std::string::npos) end = g.size();
                std::string line = g.substr(start, end - start);
                // The name is taken as the second space-separated field. This relies on a non-zero
                // host, because host 0 drops the first field.
                const size_t sp1 = line.find(' ');
                const size_t sp2 = line.find(' ', sp1 + 1);
                lines[line.substr(sp1 + 1, sp2 - sp1 - 1)] = line;
                start = end + 1;
            }
        }
        if (lines.size() < want.size()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lines.size(), want.size());
    for (const auto& [name, o] : want) {
        std::string line;
        // Each received line must equal the encoder's text for the expected observation, so the
        // sender and the encoder format identically.
        EncodeObservationText(o, line);
        EXPECT_EQ(lines[name], line);
    }
}

TEST(BinarySender, OverlongNamesAreRefusedTheRestIsSent) {
    UdpReceiver rx;
    Channel<Sample> samples(4);
    Channel<Unit> done(1);
    Sample s = makeSample(1, 5, 20);
    s.Add(std::string(300, 'n'), 1, 'c');  // cannot be described by the length byte
    std::thread t([&] { aggregator::SendGobsToAggregator(samples, &done, rx.Address(), {"agent", true, {}}); });
    samples.send(s);
    samples.close();
    done.receive();
    t.join();
    std::map<std::string, Observation> got;
    // 21 names are expected: the 20 points plus the sent count.
    for (int tries = 0; tries < 100 && got.size() < 21; ++tries) {
        got.clear();
        for (const auto& g : rx.WaitFor(1)) {
            std::vector<Observation> obs;
            size_t consumed = 0;
            ASSERT_TRUE(DecodeObservationsBinbuf(std::span(reinterpret_cast<const uint8_t*>(g.data()), g.size()), obs,
                                                 consumed));
            for (auto& o : obs) got[o.Name] = o;
        }
        if (got.size() < 21) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got.size(), 21u);
    // The 300-byte name never reaches the wire.
    EXPECT_EQ(got.count(std::string(300, 'n')), 0u);
    // The sent count says what was sent: the 20 points, not the refused one.
    EXPECT_EQ(got.at(SentCountName("agent")).Value, 20);
}

// Conditions the agent cannot run with come back as errors, at once, for the caller
// to decide on; nothing is sent and the done signal stays silent.
TEST(Sender, UnusableAddressesAreErrors) {
    const std::string sock =
        (std::filesystem::temp_directory_path() / ("ks-sender-" + std::to_string(::getpid()) + ".sock")).string();
    Channel<Unit> done(1);
    {
        Channel<Sample> q(1);
        // Plain text over a Unix socket path is refused before anything is sent.
        const Error e = aggregator::SendToAggregator(q, &done, sock, {"", true, {}});
        EXPECT_EQ(e.text(), "plain over unix socket not yet supported");
    }
    {
        Channel<Sample> q(1);
        AggregatorSettings st;
        st.uris = {"no-such-host.invalid:1"};
        st.budget = 50ms;
        st.retryDelay = 10ms;
        // An unresolvable host leaves no usable URI once the 50 ms budget, with 10 ms retries,
        // runs out.
        EXPECT_EQ(SendToAggregator(st, q, &done).text(), "No valid aggregator URIs");
    }
    {
        Channel<Sample> q(1);
        const Error e = aggregator::SendGobsToAggregator(q, &done, "bad address", {"", true, {}});
        // With the second option true, the error names the address and appends a detail. With
        // false, only the short message comes back.
        EXPECT_EQ(e.text().rfind("unable to create client for bad address: ", 0), 0u) << e.text();
        EXPECT_EQ(aggregator::SendGobsToAggregator(q, &done, "bad address", {"", false, {}}).text(),
                  "unable to create client");
    }
    // None of the failures sent a done signal.
    EXPECT_EQ(done.size(), 0u);
}

TEST(TextSender, DummyClientGetsEveryLine) {
    Channel<Sample> samples(4);
    Sample s;
    s.Host = 0;
    s.Timestamp = 1;
    s.Add("a.b", 1.5, 'c');
    samples.send(s);
    samples.close();
    // The channel is already closed, so this call drains it and returns on this thread. The done
    // channel may be null here.
    aggregator::SendToAggregator(samples, nullptr, aggregator::kTestDummyAddress, {"", true, {}});
    // Host 0 is omitted from the text line.
    EXPECT_EQ(aggregator::DummyClientContents(), "a.b 1.5 c\n");
}

}  // namespace
}  // namespace ks
