// The watchdog's view of this host's loopback device "lo", as libpcap lists it on Linux.
#include <gtest/gtest.h>

#include "tcp/watchdog.h"

namespace ks {
namespace {

TEST(Watchdog, FingerprintOfTheLoopback) {
    EXPECT_EQ(BindingFingerprint({"lo"}, "127.0.0.1:3306", false), "lo-127.0.0.1:3306-");
    EXPECT_EQ(BindingFingerprint({"lo"}, "no-such-host.invalid:3306", false), "");
}

}  // namespace
}  // namespace ks
