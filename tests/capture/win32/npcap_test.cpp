// The run-time loading of wpcap.dll: the stand-in beside the test program, or none at
// all. This program does not link libpcap itself, so it also starts without the DLL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/pcap.h"
#include "capture/pcap_lib.h"

namespace ks {
namespace {

// scripts/test-windows runs this program a second time with wpcap.dll disabled in wine
// and this variable set: as on a Windows host without Npcap.
bool wpcapAbsent() {
    const char* v = std::getenv("KS_TEST_NO_WPCAP");
    return v && std::string(v) == "1";
}

TEST(Npcap, LoadedFromProgramFolderOrExplained) {
    auto lib = pcaplib::Load();
    if (!wpcapAbsent()) {
        ASSERT_TRUE(lib) << lib.error().text();
        return;
    }
    ASSERT_FALSE(lib);
    const std::string text = lib.error().text();
    EXPECT_EQ(text.rfind("Npcap is not installed: wpcap.dll was not found", 0), 0u) << text;
    EXPECT_NE(text.find("\\Npcap"), std::string::npos) << text;
    EXPECT_NE(text.find("https://npcap.com"), std::string::npos) << text;
    // Every way into the library gives the same explanation.
    auto [file, ferr] = Pcap::OpenOffline(std::string(KS_TEST_DATA) + "/pcap/cli_basic.pcap");
    EXPECT_EQ(ferr.text(), text);
    auto [live, lerr] = OpenLive("{4A1B3C2D-0000-1111-2222-333344445555}", 1 << 20, 65535, false, 0);
    EXPECT_EQ(lerr.text(), text);
    auto devs = FindAllDevs();
    ASSERT_FALSE(devs);
    EXPECT_EQ(devs.error().text(), text);
}

TEST(Npcap, LiveDevicesNeedTheDriver) {
    if (wpcapAbsent()) GTEST_SKIP() << "no wpcap.dll in this run";
    // The stand-in has no capture back end: a live open fails with the library's text,
    // after the name was put in the driver's namespace.
    auto [live, err] = OpenLive("{4A1B3C2D-0000-1111-2222-333344445555}", 1 << 20, 65535, false, 0);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.text().empty());
}

}  // namespace
}  // namespace ks
