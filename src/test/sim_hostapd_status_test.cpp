// What the simulated hostapd shows for the target's nl80211 BSSs, which
// Debian's hostapd cannot run here: the BSSID once enabled and the
// associated stations.
#include "hostapd_fixture.hpp"
#include "real_hostapd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sim = qor::sim::hostapd;

namespace {

// Drives one simulated hostapd through its control sockets and checks that STATUS and the station
// commands tell the same story. SetUp starts the fixture unless an environment variable rules out
// child programs. The test scripts two stations, adds the BSS over the global socket, then talks
// to that BSS on its own socket. The order matters: the BSS is added before its socket is used,
// and STATUS is read on both sides of ENABLE.
class sim_status_test : public ostra_test::hostapd_fixture {
protected:
    void SetUp() override {
        if (std::getenv("OSTRA_UNDER_EMULATOR") != nullptr)
            GTEST_SKIP() << "no child programs under the emulator";
        hostapd_fixture::SetUp();
    }
    static std::string line(std::string const& status, std::string const& key) {
        // The leading line break keeps a key from matching in the middle of a line, but it also
        // means a key on the very first line is not found. The test therefore checks state= with
        // rfind at position 0.
        size_t const at = status.find("\n" + key);
        return at == std::string::npos ? std::string()
                                       : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
    }
};

TEST_F(sim_status_test, nl80211_bss_takes_its_configured_bssid_and_counts_its_stations) {
    start_hostapd(sim::script().station("wlan5", "02:AA:00:00:00:01").station("wlan5", "02:aa:00:00:00:02"));
    ostra_test::ctrl_client global(qor::ostra_hal::target_path("/var/run/hostapd/global"));
    ASSERT_EQ(
        global.request("ADD wlan5 " + qor::ostra_hal::target_path("/var/run/hostapd").string() + " nl80211"),
        "OK\n");
    ostra_test::ctrl_client bss(qor::ostra_hal::target_path("/var/run/hostapd/wlan5"));

    ASSERT_EQ(bss.request("SET bssid 02:11:22:33:44:05"), "OK\n");
    std::string status = bss.request("STATUS").value_or("");
    EXPECT_EQ(line(status, "bssid[0]="), "bssid[0]=00:00:00:00:00:00") << "not before it is enabled";
    EXPECT_EQ(line(status, "num_sta[0]="), "num_sta[0]=2");
    ASSERT_EQ(bss.request("ENABLE"), "OK\n");
    status = bss.request("STATUS").value_or("");
    EXPECT_EQ(status.rfind("state=ENABLED\n", 0), 0u) << status;
    EXPECT_EQ(line(status, "bssid[0]="), "bssid[0]=02:11:22:33:44:05");

    // Stations are known by their address in any case; others are not associated.
    EXPECT_EQ(bss.request("BSS_TM_REQ 02:aa:00:00:00:01 pref=1"), "OK\n");
    // The reply is a number that counts up per accepted request, 1 and then 2, not OK.
    EXPECT_EQ(bss.request("REQ_BEACON 02:AA:00:00:00:02 req_mode=00 510b0000000001ffffffffffff0000"), "1\n");
    EXPECT_EQ(bss.request("REQ_BEACON 02:aa:00:00:00:02 req_mode=00 510b0000000001ffffffffffff0000"), "2\n");
    EXPECT_EQ(bss.request("BSS_TM_REQ 02:aa:00:00:00:03 pref=1"), "FAIL\n");
}

}  // namespace
