// The library's parsers fed the real kernel's replies without a VM: the
// captures of Debian's kernel with mac80211_hwsim radios (golden/realkernel)
// replayed by the simulated kernel, against what the simulated kernel itself
// answers in the same state. realkernel_parsers_test does the same live.
#include "real_replies.hpp"
#include "kernel_parity.hpp"
#include "nl_capture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_load.hpp"
#include "param_list_builder.hpp"
#include "regulatory.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace ostra_test {
namespace {

namespace rt = qor::runtime;
using qor::sim::command;
using qor::sim::sim_kernel;

nl_answer capture(std::string const& name) {
    return read_capture(capture_dir() / (name + ".nl"));
}

unsigned guest_index(std::string const& name) {
    std::ifstream in(capture_dir() / "interfaces.txt");
    for (std::string n; in >> n;) {
        unsigned index = 0;
        in >> index;
        if (n == name) return index;
    }
    ADD_FAILURE() << "no " << name << " in interfaces.txt";
    return 0;
}

class real_replies : public ::testing::Test {
protected:
    void SetUp() override { rt::reset(); }
    void TearDown() override { qor::ostra_hal::set_kernel(nullptr); }
    // The channel model of `band` from the captured wiphy dump of `country`.
    static std::vector<std::string> from_capture(std::string const& country, unsigned char band) {
        sim_kernel replaying;
        replaying.on(command::standard(NL80211_CMD_GET_WIPHY), replay(capture("get_wiphy_" + country)));
        qor::ostra_hal::set_kernel(&replaying);
        auto lines = channel_model(band);
        qor::ostra_hal::set_kernel(nullptr);
        return lines;
    }
    static std::vector<std::string> simulated(std::string const& country, unsigned char band,
                                              bool driver_cac) {
        sim_kernel k;
        mirror_hwsim_wiphys(k, channel_plan(capture("get_wiphy_00")));
        qor::sim::regulatory(k).driver_cac = driver_cac;
        qor::sim::regulatory(k).set_country(country);
        qor::ostra_hal::set_kernel(&k);
        auto lines = channel_model(band);
        qor::ostra_hal::set_kernel(nullptr);
        return lines;
    }
};

TEST_F(real_replies, channel_model_from_the_real_wiphy_is_the_simulated_one) {
    for (std::string const country : {"00", "DE", "US", "GB"}) {
        for (unsigned char const band :
             {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G, KESTRIX_RADIO_BAND_6G}) {
            SCOPED_TRACE(country + " band " + std::to_string(band));
            rt::clear_logs();
            auto const real = from_capture(country, band);
            // The S1G band in the same dump is passed over without a word;
            // hwsim's 5.9 GHz channels 5 MHz apart are ignored with one.
            EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "")) << country;
            for (auto const& record : rt::logs()) {
                if (record.level == CLOG_LEVEL_WARNING) {
                    EXPECT_NE(record.text.find("is not a 20 MHz channel of the band plan"), std::string::npos)
                        << record.text;
                }
            }
            EXPECT_EQ(real, simulated(country, band, false));
            // The world domain allows no 6 GHz channel.
            EXPECT_EQ(real.empty(), country == "00" && band == KESTRIX_RADIO_BAND_6G);
        }
    }
}

// The vendor driver's 600 s CAC on ETSI's weather radar channels is the one
// difference kept: with it, exactly those channels become DFS-WEATHER.
TEST_F(real_replies, the_vendor_weather_radar_cac_is_the_difference_kept) {
    for (std::string const country : {"DE", "GB", "US"}) {
        auto const real = from_capture(country, KESTRIX_RADIO_BAND_5G);
        auto const vendor = simulated(country, KESTRIX_RADIO_BAND_5G, true);
        std::vector<std::string> changed;
        for (auto const& line : difference(real, vendor))
            if (line[0] == '+') changed.push_back(line.substr(2, line.find(' ', 2) - 2));
        std::vector<std::string> const weather{"5600000", "5620000", "5640000"};
        EXPECT_EQ(changed, country == "US" ? std::vector<std::string>{} : weather) << country;
    }
}

// A radio on wlan0 of the guest, with the captured kernel behind it.
class real_replies_radio : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        qor::ostra_hal::set_kernel(&kernel);
        kernel.add_interface("wlan0", guest_index("wlan0"));
        hw_description board(295);
        board.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0");
        registry = std::make_unique<qor::ostra_hal::global_config>(board.get());
        r = registry->get_radios().begin()->second.get();
        rt::clear_events();
    }
    void TearDown() override {
        load.reset();
        registry.reset();
        rt::run_until_idle();
        qor::ostra_hal::set_kernel(nullptr);
    }

    sim_kernel kernel;
    std::unique_ptr<qor::ostra_hal::global_config> registry;
    qor::ostra_hal::radio* r = nullptr;
    std::unique_ptr<qor::ostra_hal::radio_load> load;
};

TEST_F(real_replies_radio, every_beaconing_bss_reaches_the_scan_records) {
    kernel.on(command::standard(NL80211_CMD_GET_SCAN), replay(capture("get_scan")));
    expect_guest_access_points(scan_records(guest_index("wlan0")));
}

// hwsim's survey entries carry noise, time and busy time but no receive or
// transmit time; the library needs all five, so it takes no sample: no
// airtime event, no history, and the load queries find nothing.
TEST_F(real_replies_radio, survey_without_receive_and_transmit_times_gives_no_sample) {
    kernel.on(command::standard(NL80211_CMD_GET_SURVEY), replay(capture("get_survey_station")));
    r->get_channels().set_current_info({2412000, 2412000, KESTRIX_CHANNEL_WIDTH_20, 0});
    load = std::make_unique<qor::ostra_hal::radio_load>(*r);
    rt::advance(5000);
    EXPECT_EQ(kernel.requests_of(command::standard(NL80211_CMD_GET_SURVEY)).size(), 5u);
    for (auto const& e : rt::events()) EXPECT_NE(e.id, qor::ostra_hal::event_id::airtime_data);
    EXPECT_TRUE(load->get_survey_lists().at(1).entries.empty());
    EXPECT_THROW(load->get_mean_channel_utilization_seconds(5, qor::ostra_hal::frequency::in_MHz(2412)),
                 std::out_of_range);
}

// The events the real kernel sent, through the library's event receiver: a
// hardware context whose 2.4 GHz radio has wlan0's index and wiphy 0.
class real_replies_events : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        root = std::make_unique<qor::sim::board_root>("/bin/true");
        qor::ostra_hal::set_filesystem_root(root->path());
        qor::ostra_hal::set_kernel(&kernel);
        kernel.add_interface("ra0", guest_index("wlan0"));
        kernel.add_interface("rai0", guest_index("wlan1"));
        state.transition(qor::ostra_hal::global_state::module_initialized);
        hardware = std::make_unique<qor::ostra_hal::hardware_context>(*infos.get(), state);
        hardware->config().get_radio(0).get_channels().update_channel_list_from_get_wiphy();
        rt::clear_logs();
        rt::clear_events();
    }
    void TearDown() override {
        hardware.reset();
        qor::ostra_hal::set_kernel(nullptr);
        qor::ostra_hal::set_filesystem_root("/");
    }
    std::size_t events_on(std::string const& channel) const {
        std::size_t n = 0;
        for (auto const& e : rt::events()) n += e.channel == channel;
        return n;
    }

    sim_kernel kernel;
    std::unique_ptr<qor::sim::board_root> root;
    qor::sim::hw_infos infos{qor::sim::default_board()};
    qor::ostra_hal::global_state_machine state;
    std::unique_ptr<qor::ostra_hal::hardware_context> hardware;
};

TEST_F(real_replies_events, scan_announcement_and_abort_reach_the_daemon) {
    kernel.on(command::standard(NL80211_CMD_GET_SCAN), replay(capture("get_scan")));
    replay_events(kernel, "scan", capture("scan_events").messages);
    rt::run_until_idle();
    ASSERT_EQ(events_on("scan_results"), 1u);
    for (auto const& e : rt::events()) {
        if (e.channel != "scan_results") continue;
        auto const* results = static_cast<kestrix_event_scan_results_t const*>(e.object.get());
        expect_guest_access_points(std::vector<kestrix_scan_entry_t>(
            results->results->table.entries,
            results->results->table.entries + results->results->table.count));
    }
    replay_events(kernel, "scan", capture("scan_abort_events").messages);
    rt::run_until_idle();
    EXPECT_EQ(events_on("scan_fail"), 1u);
    EXPECT_EQ(events_on("scan_results"), 1u);
}

// mac80211's switch (announced by hostapd) has no driver reason attribute,
// which the library needs: it logs the error and keeps its channel. A
// regulatory change is not an event the library acts on.
TEST_F(real_replies_events, channel_switch_without_the_driver_reason_is_left_alone) {
    auto& channels = hardware->config().get_radio(1).get_channels();
    kestrix_channel_info_t const before{2412000, 2412000, KESTRIX_CHANNEL_WIDTH_20, 0};
    channels.set_current_info(before);
    replay_events(kernel, "mlme", capture("ch_switch_events").messages);
    replay_events(kernel, "regulatory", capture("reg_change_DE").messages);
    rt::run_until_idle();
    kestrix_channel_info_t const after = channels.get_kestrix_channel_info();
    EXPECT_EQ(kestrix_types_channel_info_compare(&before, &after), 0);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Missing netlink attributes for channel switch event"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "unknown nl80211 standard event 36"));
}

}  // namespace
}  // namespace ostra_test
