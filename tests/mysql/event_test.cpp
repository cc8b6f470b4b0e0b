/*
 * Tests MySQLQueryEvent on its own. One group checks the answers it derives from its data fields,
 * such as the error code as text, the flag bits and the connection id. Another checks that
 * deferred text from a TextProducer is produced once, however many threads ask for it, and how the
 * empty-text reason is reported. The last checks recycling: NewMySQLQueryEvent hands back the
 * thread's last dropped event with every field blanked, its text bytes refunded to the budget and
 * its tags released.
 */
#include "mysql/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace ks::mysql {
namespace {

// Counts each String call in an atomic counter it shares with the test, so a test can prove how
// often an event asked for its text.
class CountingProducer : public TextProducer {
public:
    explicit CountingProducer(std::atomic<int>& calls) : calls_(calls) {}
    std::string String() override {
        ++calls_;
        return "SELECT 1";
    }

private:
    // A reference, not a copy: the counter must outlive the producer, so each test keeps it in a
    // local declared before the event.
    std::atomic<int>& calls_;
};

TEST(QueryEventRecord, FixedAnswersAndFlags) {
    MySQLQueryEventData d;
    d.errors = 1205;
    // 0x0830 sets the bits the event reads as slow-query, bad-index and no-index; the second event
    // below shows that 0x0010 alone is the bad-index bit.
    d.flags = 0x0830;
    // A connection id of 0 reads back as an empty string, while 42 reads back as "42"; likewise
    // errors 1205 gives "1205" and the default of no error gives "".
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

// Two threads call Text at once, and the producer's count must still be one at the end: the first
// result is kept and served to every later caller, including the third call made after the joins.
TEST(QueryEventRecord, DeferredTextProducedOnceAcrossConsumers) {
    std::atomic<int> calls{0};
    MySQLQueryEventData d;
    d.uncookedText = std::make_unique<CountingProducer>(calls);
    auto ev = std::make_shared<MySQLQueryEvent>(std::move(d));
    // Answered from the producer's presence alone: the final count is still one, so this call did
    // not produce the text a second time.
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

// With neither text nor a producer, the event reports itself empty, Text gives "" and the reason
// given is passed back unchanged.
TEST(QueryEventRecord, EmptyTextReason) {
    MySQLQueryEventData d;
    d.textEmptyReason = "sampling-disabled";
    MySQLQueryEvent ev(std::move(d));
    EXPECT_TRUE(ev.TextIsEmpty());
    EXPECT_EQ(ev.TextEmptyReason(), "sampling-disabled");
    EXPECT_EQ(ev.Text(), "");
}

TEST(QueryEventRecord, RecycledEventComesBackEmpty) {
    std::atomic<int> calls{0};
    auto tags = std::make_shared<const std::vector<Tag>>(std::vector<Tag>{{"app", "x"}});
    const MySQLQueryEvent* first;
    // The budget holds 1000 bytes and 300 are charged up front, standing for the event's text;
    // textCharged below tells the event to hand those 300 back when it is dropped.
    auto budget = std::make_shared<TextBudget>(1000);
    ASSERT_TRUE(budget->TryCharge(300));
    {
        auto ev = NewMySQLQueryEvent();
        first = ev.get();
        MySQLQueryEventData& d = ev->Edit();
        d.query = 1;
        d.database = "db";
        d.origin = "127.0.0.1:5000";
        d.user = "u";
        d.action = "query";
        d.verb = "select";
        d.text = std::string(300, 's');
        d.digest = std::string(9000, 'd');  // above what a recycled event keeps
        d.tags = tags;
        d.uncookedText = std::make_unique<CountingProducer>(calls);
        d.timestamp = CaptureTime(std::chrono::nanoseconds(5));
        d.duration = std::chrono::nanoseconds(6);
        d.affectedRows = 7;
        d.warnings = 8;
        d.connectionId = 9;
        d.errors = 10;
        d.flags = 11;
        d.blacklist = true;
        d.truncated = true;
        d.textEmptyReason = "r";
        d.textBudget = budget;
        d.textCharged = 300;
    }
    EXPECT_EQ(budget->Used(), 0) << "the dropped event gave its text's bytes back";
    EXPECT_EQ(tags.use_count(), 1) << "the dropped event let go of its tags";
    auto again = NewMySQLQueryEvent();
    // Pointer equality holds only because this thread creates no other event between the drop and
    // this call.
    ASSERT_EQ(again.get(), first) << "the thread's last dropped event is handed out again";
    const MySQLQueryEventData& d = again->data();
    // A default-constructed record is the reference value for every field the recycle must reset.
    const MySQLQueryEventData blank;
    EXPECT_EQ(d.query, blank.query);
    for (const std::string* s :
         {&d.database, &d.origin, &d.user, &d.action, &d.verb, &d.text, &d.digest, &d.textEmptyReason}) {
        EXPECT_TRUE(s->empty());
    }
    EXPECT_GE(d.text.capacity(), 300u) << "an ordinary buffer is kept";
    EXPECT_LT(d.digest.capacity(), 9000u) << "a huge buffer is released";
    EXPECT_EQ(d.tags, nullptr);
    EXPECT_EQ(d.uncookedText, nullptr);
    EXPECT_EQ(d.spareText, nullptr) << "a producer that cannot be reused is not kept";
    EXPECT_EQ(d.timestamp, blank.timestamp);
    EXPECT_EQ(d.duration, blank.duration);
    EXPECT_EQ(d.affectedRows, blank.affectedRows);
    EXPECT_EQ(d.warnings, blank.warnings);
    EXPECT_EQ(d.connectionId, blank.connectionId);
    EXPECT_EQ(d.errors, blank.errors);
    EXPECT_EQ(d.flags, blank.flags);
    EXPECT_EQ(d.blacklist, blank.blacklist);
    EXPECT_EQ(d.truncated, blank.truncated);
    EXPECT_EQ(d.textBudget, nullptr);
    EXPECT_EQ(d.textCharged, 0u);
    EXPECT_TRUE(again->TextIsEmpty());
    // Neither dropping nor reusing the event ran its producer.
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace ks::mysql
