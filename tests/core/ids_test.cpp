#include "core/ids.h"

#include <gtest/gtest.h>

TEST(Ids, FirstEightBytesOfMd5BigEndian) {
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e
    EXPECT_EQ(ks::IDFromString(""), 0xd41d8cd98f00b204ULL);
    // MD5("login") = d56b699830e77ba53855679cb1d252da
    EXPECT_EQ(ks::IDFromString("login"), 0xd56b699830e77ba5ULL);
    const uint8_t abc[] = {'a', 'b', 'c'};  // MD5 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ(ks::IDFromBytes(abc), 0x900150983cd24fb0ULL);
}
