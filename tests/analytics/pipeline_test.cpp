// From query events to datagrams on a real UDP socket: what the aggregator receives is
// exactly what the metrics loop counted.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/queue_capacities.h"
#include "../delivery/receivers.h"
#include "analytics/tasks.h"
#include "test_event.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::MakeEvent;

TEST(Pipeline, EventsToAggregatorDatagrams) {
    ks::testing::UdpReceiver rx;
    Channel<QueryEventPtr> events(queues::kQueryEvents);
    Channel<Sample> stats(queues::kStats);
    Channel<TickTime> ticks(1);
    Channel<Unit> quitSendAgg(0);

    // A metrics loop whose samples are copied for the test before they reach the sender.
    Channel<Sample> fromLoop(queues::kStats);
    std::vector<Sample> produced;
    std::thread tee([&] {
        while (auto s = fromLoop.receive()) {
            produced.push_back(*s);
            stats.send(std::move(*s));
        }
        stats.close();
    });
    MetricsSettings ms;
    ms.hostId = 123;
    ms.clock = [] { return TickTime(std::chrono::seconds(1'700'000'100)); };
    std::thread loop([&] { SampleMetrics(events, fromLoop, ticks, nullptr, ms); });
    AggregatorSettings as;
    as.uris = {rx.Address()};
    std::thread sender([&] { RunAggregatorSender(as, stats, &quitSendAgg); });

    // 200 digests over two databases and users, a few errors.
    for (int i = 0; i < 2000; ++i) {
        testing::EventData d{.action = i % 7 == 0 ? "execute" : "query",
                             .affectedRows = static_cast<uint64_t>(i % 3),
                             .database = i % 2 ? "Shop_1" : "crm",
                             .duration = std::chrono::microseconds(50 + i % 500),
                             .error = i % 101 == 0 ? "1146" : "",
                             .origin = "10.1.2." + std::to_string(i % 5) + ":40000",
                             .queryId = static_cast<uint64_t>(i % 200),
                             .user = i % 2 ? "app" : "report"};
        d.verb = "select";
        events.send(MakeEvent(d));
    }
    events.close();  // the loop reports what it counted and ends
    loop.join();
    fromLoop.close();
    tee.join();
    EXPECT_TRUE(quitSendAgg.receive().has_value());  // the sender's completion signal
    sender.join();

    ASSERT_EQ(produced.size(), 1u);
    const Sample& s = produced[0];
    EXPECT_EQ(s.Points.at("host.totals.queries.tput").Value, 2000);
    EXPECT_EQ(s.Points.at("host.dbs.shop_?.tput").Value, 1000);
    EXPECT_EQ(s.Points.at("host.callers.10_1_2_3.tput").Value, 400);

    Sample sent = s;
    AddSentCount(sent, SentCountName("ks-mysql-query"));
    std::map<std::string, Observation> want;
    for (const auto& o : GetObservations(sent)) want[o.Name] = o;
    std::map<std::string, Observation> got;
    for (int tries = 0; tries < 200 && got.size() < want.size(); ++tries) {
        got.clear();
        for (const auto& g : rx.Datagrams()) {
            EXPECT_LE(g.size(), kDatagramBufferSize);
            std::vector<Observation> obs;
            size_t consumed = 0;
            if (g.empty()) continue;  // the address probe
            ASSERT_TRUE(DecodeObservationsBinbuf(std::span(reinterpret_cast<const uint8_t*>(g.data()), g.size()), obs,
                                                 consumed));
            for (auto& o : obs) got[o.Name] = o;
        }
        if (got.size() < want.size()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.at("agents.ks_mysql_query.metrics_sent.count").Value, static_cast<double>(want.size() - 1));
    EXPECT_EQ(got.at("host.totals.queries.tput").Host, 123u);
    EXPECT_EQ(got.at("host.totals.queries.tput").Timestamp, 1'700'000'100u);
}

}  // namespace
}  // namespace ks
