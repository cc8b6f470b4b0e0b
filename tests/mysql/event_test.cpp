#include "mysql/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ks::mysql {
namespace {

class CountingProducer : public TextProducer {
public:
    explicit CountingProducer(std::atomic<int>& calls) : calls_(calls) {}
    std::string String() override {
        ++calls_;
        return "SELECT 1";
    }

private:
    std::atomic<int>& calls_;
};

TEST(QueryEventRecord, FixedAnswersAndFlags) {
    MySQLQueryEventData d;
    d.errors = 1205;
    d.flags = 0x0830;
    d.connectionId = 0;
    d.query = 7;
    MySQLQueryEvent ev(std::move(d));
    EXPECT_EQ(ev.Error(), "1205");
    EXPECT_TRUE(ev.SlowQueryFlag());
    EXPECT_TRUE(ev.BadIndexFlag());
    EXPECT_TRUE(ev.NoIndexFlag());
    EXPECT_EQ(ev.ConnectionId(), "");
    EXPECT_EQ(ev.ApplicationName(), "");
    EXPECT_EQ(ev.ExaminedRows(), 0u);
    EXPECT_FALSE(ev.IsCursorOp());
    EXPECT_EQ(ev.LockTime().count(), 0);
    EXPECT_TRUE(ev.Tags().empty());

    MySQLQueryEventData d2;
    d2.connectionId = 42;
    d2.flags = 0x0010;
    MySQLQueryEvent ev2(std::move(d2));
    EXPECT_EQ(ev2.Error(), "");
    EXPECT_EQ(ev2.ConnectionId(), "42");
    EXPECT_TRUE(ev2.BadIndexFlag());
    EXPECT_FALSE(ev2.NoIndexFlag());
    EXPECT_FALSE(ev2.SlowQueryFlag());
}

TEST(QueryEventRecord, DeferredTextProducedOnceAcrossConsumers) {
    std::atomic<int> calls{0};
    MySQLQueryEventData d;
    d.uncookedText = std::make_unique<CountingProducer>(calls);
    auto ev = std::make_shared<MySQLQueryEvent>(std::move(d));
    EXPECT_FALSE(ev->TextIsEmpty());
    std::string a, b;
    std::thread t1([&] { a = ev->Text(); });
    std::thread t2([&] { b = ev->Text(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, "SELECT 1");
    EXPECT_EQ(b, "SELECT 1");
    EXPECT_EQ(ev->Text(), "SELECT 1");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(ev->TextIsEmpty());
}

TEST(QueryEventRecord, EmptyTextReason) {
    MySQLQueryEventData d;
    d.textEmptyReason = "sampling-disabled";
    MySQLQueryEvent ev(std::move(d));
    EXPECT_TRUE(ev.TextIsEmpty());
    EXPECT_EQ(ev.TextEmptyReason(), "sampling-disabled");
    EXPECT_EQ(ev.Text(), "");
}

}  // namespace
}  // namespace ks::mysql
