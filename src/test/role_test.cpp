// What access points and station uplinks share: the rate and multi-link
// tables, the interface's own entry, printing.
#include "ap_params.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;

namespace {

// Each case gives a band, a mask of modes and a stream count. For the AX row the rate is a
// per-stream figure times the streams: 4 x 1201000 = 4804000. When the mask holds several modes,
// one of them decides alone: N, AC and BE together on 5 GHz give the BE rate.
TEST(role_rates, maximum_bss_rate_by_band_mode_and_streams) {
    struct rate_case {
        char const* name;
        unsigned char band;
        unsigned mode;
        unsigned char streams;
        uint32_t rate;
        char const* error;  // "" when none is logged
    };
    std::vector<rate_case> const cases{
        {"ax_5g_4x4", KESTRIX_RADIO_BAND_5G, KESTRIX_MODE_AX, 4, 4804000, ""},
        {"n_5g_4x4", KESTRIX_RADIO_BAND_5G, KESTRIX_MODE_N, 4, 600000, ""},
        {"highest_mode_wins", KESTRIX_RADIO_BAND_5G, KESTRIX_MODE_N | KESTRIX_MODE_AC | KESTRIX_MODE_BE, 2,
         2882400, ""},
        {"ac_5g", KESTRIX_RADIO_BAND_5G, KESTRIX_MODE_AC, 3, 3249000, ""},
        {"n_2g4_higher_than_5g", KESTRIX_RADIO_BAND_2G4, KESTRIX_MODE_N, 2, 400000, ""},
        {"be_2g4", KESTRIX_RADIO_BAND_2G4, KESTRIX_MODE_BE | KESTRIX_MODE_N, 2, 688200, ""},
        // No rate is 0 with an error, never the failure status as a rate.
        {"ac_on_2g4", KESTRIX_RADIO_BAND_2G4, KESTRIX_MODE_AC | KESTRIX_MODE_N, 2, 0,
         "WLAN mode not supported: "},
        {"legacy_only", KESTRIX_RADIO_BAND_5G, KESTRIX_MODE_A, 2, 0, "WLAN mode not supported: "},
        {"6ghz", 4, KESTRIX_MODE_AX, 2, 0, "Unsupported band: "},
    };
    for (auto const& c : cases) {
        // Without this, an error logged by an earlier case could satisfy or spoil the check of a
        // later one.
        rt::clear_logs();
        EXPECT_EQ(role::calculate_max_ap_bitrate(c.band, c.mode, c.streams), c.rate) << c.name;
        // Both sides must agree: a case with a text needs a matching error, a case with "" must
        // find none. The texts stop before the offending value, so a match on part of the record
        // is enough.
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR, c.error), *c.error != '\0') << c.name;
    }
    rt::clear_logs();
    // AC and N are both set, yet the message names AC. The mode is picked first and then found to
    // have no rate on this band, with no second try for N.
    role::calculate_max_ap_bitrate(KESTRIX_RADIO_BAND_2G4, KESTRIX_MODE_AC | KESTRIX_MODE_N, 2);
    EXPECT_TRUE(rt::logged(
        CLOG_LEVEL_ERROR, std::string("WLAN mode not supported: ") + kestrix_str_wlan_mode(KESTRIX_MODE_AC)));
}

// Two streams give 2 x 96296 = 192592 at width 20. At width 40 they give 400000, the same as the
// plain N rate for two streams on 2.4 GHz. A width without a rate gives 0 and an error.
TEST(role_rates, turbo_rate_by_width) {
    EXPECT_EQ(role::calculate_max_rate_turbo(2, KESTRIX_CHANNEL_WIDTH_20), 192592u);
    EXPECT_EQ(role::calculate_max_rate_turbo(2, KESTRIX_CHANNEL_WIDTH_40), 400000u);
    rt::clear_logs();
    EXPECT_EQ(role::calculate_max_rate_turbo(2, KESTRIX_CHANNEL_WIDTH_80), 0u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "BW not supported at 2.4 GHz!"));
}

// The table reads as a sum: flag_a adds 8, flag_b adds 16, and an access point adds 2. So both
// flags give 8 + 16 = 24 for a client and 26 for an access point. A client with neither flag does
// not end at 0 but at 2.
TEST(role_mlo, mode_from_the_driver_flags) {
    struct mlo_case {
        bool client;
        bool flag_a;
        bool flag_b;
        uint32_t mode;
    };
    std::vector<mlo_case> const cases{
        {true, true, true, 24},  {false, true, true, 26},  {true, true, false, 8},  {false, true, false, 10},
        {true, false, true, 16}, {false, false, true, 18}, {true, false, false, 2}, {false, false, false, 2},
    };
    // The three flags are printed as digits, so a failure marked 010 is the access point with only
    // flag_a set. The second and the last argument stay false here and have their own check below.
    for (auto const& c : cases)
        EXPECT_EQ(role::evaluate_mlo_caps(c.client, false, c.flag_a, c.flag_b, false), c.mode)
            << c.client << c.flag_a << c.flag_b;
    rt::clear_logs();
    // Both unsupported modes are asked for in one call. Each has to log its own error, so the
    // first must not end the evaluation, and the result stays at the plain access point value 2.
    EXPECT_EQ(role::evaluate_mlo_caps(false, true, false, false, true), 2u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Received unsupported MLO-mode: emlmr"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Received unsupported MLO-mode: nstr"));
}

// Gives each test a simulated kernel and a configuration with one 5 GHz radio, on which the tests
// build their roles.
class role_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        // The kernel is installed before the configuration is built, so that whatever the
        // construction asks of it reaches the simulation.
        set_kernel(&kernel);
        board_.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        radio_ = &registry_->get_radio(0);
    }
    void TearDown() override {
        // The reverse of the set-up order: the configuration goes while the kernel is still
        // installed. From here on radio_ dangles.
        registry_.reset();
        set_kernel(nullptr);
    }

    qor::sim::sim_kernel kernel;
    hw_description board_{295};
    std::unique_ptr<global_config> registry_;
    // Borrowed from registry_, which owns the radio; roles built on it must not outlive the
    // registry.
    radio* radio_ = nullptr;
};

// The parameter list carries only the enabled flag. Both constructors must throw instead of
// building a role without an address, and role_sta does so although the entry's opmode is that of
// an access point.
TEST_F(role_test, an_entry_without_its_own_mac_is_no_role) {
    param_list_builder params;
    params.add_u8(param_enabled, 1);
    configuration_builder entry;
    entry.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params);
    EXPECT_THROW(role_ap(*radio_, entry.get().stations[0]), std::out_of_range);
    EXPECT_THROW(role_sta(*radio_, entry.get().stations[0]), std::out_of_range);
}

TEST_F(role_test, own_entry_describes_the_interface) {
    ostra_test::ap_settings settings;
    settings.wlan_mode = KESTRIX_MODE_AX | KESTRIX_MODE_N;
    auto params = ostra_test::ap_param_list(settings);
    configuration_builder entry;
    entry.role(7, 0, KESTRIX_ROLE_OPMODE_STA, "apcli1", &params);
    role_sta uplink(*radio_, entry.get().stations[0]);

    // The entry starts zeroed, so the nonzero values checked below must have been written by
    // update_station.
    kestrix_station_entry_t own{};
    mac_addr const peer(std::string("02:00:00:00:00:05"));
    uplink.update_station(peer, own);
    // The address written is the uplink's own, not that of the peer passed in.
    EXPECT_EQ(mac_addr(own.mac), uplink.get_mac());
    EXPECT_EQ(own.connection_state, unsigned{KESTRIX_STA_STATE_DISCONNECTED});
    EXPECT_EQ(own.wlan_mode, unsigned{KESTRIX_MODE_AX | KESTRIX_MODE_N});
    EXPECT_EQ(own.security, 6);
    EXPECT_EQ(own.rssi, 32767);
    EXPECT_EQ(own.signal_quality, -1);
    EXPECT_EQ(own.streams_tx, radio_->get_nss());
    // The mode is AX and N together, and the higher one counts: 1201000 is the AX rate per stream
    // on 5 GHz, the same as in the rate table above.
    EXPECT_EQ(own.rate_tx_max, 1201000u * radio_->get_nss());
    EXPECT_EQ(own.rate_rx_max, own.rate_tx_max);
    // The two values have no bit in common, so together they make 0xC0AD7814.
    EXPECT_EQ(own.capabilities, 0x57814u | 0xC0A80000u);
}

// Both roles are built from the same parameters and differ in id, opmode and name.
TEST_F(role_test, printing_names_the_kind_of_role) {
    auto params = ostra_test::ap_param_list();
    configuration_builder entry;
    entry.role(3, 0, KESTRIX_ROLE_OPMODE_STA, "apcli1", &params);
    role_sta uplink(*radio_, entry.get().stations[0]);
    std::ostringstream sta;
    sta << uplink;
    // rfind with position 0 looks only at the start of the text, so this means "begins with".
    EXPECT_EQ(sta.str().rfind("STA role 3\nname: apcli1, idx: 0, opmode: ", 0), 0u) << sta.str();
    EXPECT_NE(sta.str().find(", mac: 02:11:22:33:44:01, state: enabled/inactive"), std::string::npos)
        << sta.str();

    configuration_builder ap_entry;
    ap_entry.role(4, 0, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params);
    role_ap ap(*radio_, ap_entry.get().stations[0]);
    // Puts one station on the access point, so that the printed list has a count and an entry to
    // check.
    ap.client_authenticated(mac_addr(std::string("02:00:00:00:00:05")));
    std::ostringstream printed;
    printed << ap;
    // Two spaces follow AP, which keeps the text after it in line with the three letters of STA.
    EXPECT_EQ(printed.str().rfind("AP  role 4\n", 0), 0u) << printed.str();
    EXPECT_NE(printed.str().find("Connected stations (1):\nMAC: 02:00:00:00:00:05\n"), std::string::npos)
        << printed.str();
}

}  // namespace
