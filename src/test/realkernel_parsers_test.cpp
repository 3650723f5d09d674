// The library's parsers on the real kernel's replies, inside the real-kernel
// guest (Debian's kernel, mac80211_hwsim radios), through the library's own
// code: the channel model of wiphy 0 for four countries against the one the
// simulated kernel gives in the same state, a scan of wlan0 while Debian's
// hostapd beacons on wlan1 and wlan2, and load sampling on the real survey.
#include "kernel_parity.hpp"
#include "nl_capture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_load.hpp"
#include "param_list_builder.hpp"
#include "parity_requests.hpp"
#include "real_kernel.hpp"
#include "real_replies.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace ostra_test {
namespace {

namespace rt = qor::runtime;
using namespace std::chrono_literals;

int shell(std::string const& command) {
    int const rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Waits for the kernel to apply a hint: the change comes after the ACK.
void set_country(std::string const& country) {
    listen(
        {"regulatory"}, [&] { parity::req_set_reg(country); }, 1500ms, 5000ms, NL80211_CMD_REG_CHANGE);
}

class realkernel_parsers : public ::testing::Test {
protected:
    void SetUp() override {
        OSTRA_REQUIRE_REAL_KERNEL();
        rt::reset();
        qor::ostra_hal::set_kernel(nullptr);
    }
    void TearDown() override {
        load.reset();
        registry.reset();
        rt::run_until_idle();
    }
    // The library's radio on wlan0 (wiphy 0, 2.4 GHz), from a board in DE.
    void make_radio() {
        hw_description board(295);
        board.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0");
        listen(
            {"regulatory"}, [&] { registry = std::make_unique<qor::ostra_hal::global_config>(board.get()); },
            1500ms, 5000ms, NL80211_CMD_REG_CHANGE);
        r = registry->get_radios().begin()->second.get();
    }

    std::unique_ptr<qor::ostra_hal::global_config> registry;
    qor::ostra_hal::radio* r = nullptr;
    std::unique_ptr<qor::ostra_hal::radio_load> load;
};

TEST_F(realkernel_parsers, channel_model_of_the_real_wiphy_is_the_simulated_one) {
    set_country("00");
    auto const plan = channel_plan(parity::get_wiphy_split(0));
    ASSERT_FALSE(plan.empty());
    for (std::string const country : {"DE", "US", "GB", "00"}) {
        set_country(country);
        for (unsigned char const band :
             {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G, KESTRIX_RADIO_BAND_6G}) {
            SCOPED_TRACE(country + " band " + std::to_string(band));
            rt::clear_logs();
            auto const real = channel_model(band);
            EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, ""));
            qor::sim::sim_kernel k;
            mirror_hwsim_wiphys(k, plan);
            qor::sim::regulatory(k).set_country(country);
            qor::ostra_hal::set_kernel(&k);
            auto const simulated = channel_model(band);
            qor::ostra_hal::set_kernel(nullptr);
            EXPECT_EQ(real, simulated);
            EXPECT_EQ(real.empty(), country == "00" && band == KESTRIX_RADIO_BAND_6G);
        }
    }
}

TEST_F(realkernel_parsers, every_beaconing_bss_reaches_the_scan_records) {
    make_radio();
    ASSERT_EQ(shell(realkernel_start_access_points()), 0);
    ASSERT_EQ(shell("ip link set wlan0 up"), 0);
    r->get_channels().update_channel_list_from_get_wiphy();
    auto const events = listen(
        {"scan"}, [&] { r->start_scan(); }, 1000ms, 60000ms, NL80211_CMD_NEW_SCAN_RESULTS);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(command_of(events.back()), NL80211_CMD_NEW_SCAN_RESULTS);

    // The announcement through the radio, as the event receiver hands it on.
    bytes announcement = events.back();
    nl_msg* msg = nlmsg_convert(reinterpret_cast<nlmsghdr*>(announcement.data()));
    ASSERT_NE(msg, nullptr);
    r->process_scan_results(qor::ostra_hal::nl_msg_wrapper::parse_msg(msg));
    nlmsg_free(msg);
    shell(realkernel_stop_access_points());
    kestrix_event_scan_results_t const* results = nullptr;
    for (auto const& e : rt::events())
        if (e.channel == "scan_results")
            results = static_cast<kestrix_event_scan_results_t const*>(e.object.get());
    ASSERT_NE(results, nullptr);
    // hwsim's wiphy has more bands than the radio: the scan of all its
    // channels is more than the radio's list, so it counts as partial.
    ASSERT_NE(results->params, nullptr);
    EXPECT_GT(results->params->frequencies.count, r->get_channels().get_channel_list().size());
    expect_guest_access_points(std::vector<kestrix_scan_entry_t>(
        results->results->table.entries, results->results->table.entries + results->results->table.count));
}

// hwsim keeps no receive or transmit times, so the library takes no sample.
TEST_F(realkernel_parsers, load_sampling_on_the_real_survey_takes_no_sample) {
    make_radio();
    ASSERT_EQ(shell("ip link set wlan0 up && iw dev wlan0 scan >/dev/null"), 0);
    nl_answer const survey = parity::get_survey(if_nametoindex("wlan0"));
    ASSERT_FALSE(survey.messages.empty()) << "hwsim reports the channels its scan visited";
    r->get_channels().set_current_info({2412000, 2412000, KESTRIX_CHANNEL_WIDTH_20, 0});
    load = std::make_unique<qor::ostra_hal::radio_load>(*r);
    rt::advance(5000);
    for (auto const& e : rt::events()) EXPECT_NE(e.id, qor::ostra_hal::event_id::airtime_data);
    EXPECT_TRUE(load->get_survey_lists().at(1).entries.empty());
}

}  // namespace
}  // namespace ostra_test
