#include "core/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(Ids, FirstEightBytesOfMd5BigEndian) {
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e
    EXPECT_EQ(ks::IDFromString(""), 0xd41d8cd98f00b204ULL);
    // MD5("login") = d56b699830e77ba53855679cb1d252da
    EXPECT_EQ(ks::IDFromString("login"), 0xd56b699830e77ba5ULL);
    const uint8_t abc[] = {'a', 'b', 'c'};  // MD5 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ(ks::IDFromBytes(abc), 0x900150983cd24fb0ULL);
}

TEST(Ids, RecurringIdsMatchTheDirectOnesThroughSlotReuse) {
    // More texts than the memo has slots, so slots are shared and replaced; texts that
    // differ only at the end, the empty text and texts too long to be kept.
    std::vector<std::string> texts = {
        "", "select ?", "select ?;", std::string(512, 'x'), std::string(513, 'x'), std::string(4096, 'y')};
    for (int i = 0; i < 3000; ++i) texts.push_back("select * from t where id = ? and n" + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); i += 1 + static_cast<size_t>(round)) {
            ASSERT_EQ(ks::RecurringIDFromString(texts[i]), ks::IDFromString(texts[i])) << i << " round " << round;
        }
    }
    // Each thread has its own memo.
    std::thread other([&] {
        for (const auto& t : texts) EXPECT_EQ(ks::RecurringIDFromString(t), ks::IDFromString(t));
    });
    other.join();
}
