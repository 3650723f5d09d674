// A radio's channel operations against the simulated driver and hostapd:
// channel moves and what the daemon is told about them, ACS from trigger to
// result, the DFS, radar and simulation requests, and refusals.
#include "driver_listener.hpp"
#include "hostapd_fixture.hpp"
#include "logs.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace hsim = qor::sim::hostapd;
using ostra_test::configuration_builder;
using ostra_test::count_logged;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using ostra_test::status_of;
using qor::sim::command;

namespace {

constexpr unsigned wlan0_index = 10;  // radio 0, 2.4 GHz, wiphy 0
constexpr unsigned wlan1_index = 11;  // radio 1, 5 GHz, wiphy 1

// What a receiver joined to the driver's "mlme" and "vendor" groups saw.
struct driver_event {
    int cmd = 0;
    std::optional<uint32_t> ifindex, wiphy, frequency_mhz, width, center_mhz, switch_reason;
    std::optional<uint32_t> vendor_subcmd;
    std::optional<uint32_t> acs_frequency_mhz;
};

driver_event decode_driver_event(nl_msg* msg) {
    auto const attrs = nl_msg_wrapper::parse_msg(msg);
    driver_event e;
    e.cmd = nl_msg_wrapper::get_standard_cmd_id(msg);
    e.ifindex = attr_u32(attrs, NL80211_ATTR_IFINDEX);
    e.wiphy = attr_u32(attrs, NL80211_ATTR_WIPHY);
    e.frequency_mhz = attr_u32(attrs, NL80211_ATTR_WIPHY_FREQ);
    e.width = attr_u32(attrs, NL80211_ATTR_CHANNEL_WIDTH);
    e.center_mhz = attr_u32(attrs, NL80211_ATTR_CENTER_FREQ1);
    e.switch_reason = attr_u32(attrs, qor::sim::chan_switch_reason_attr);
    e.vendor_subcmd = attr_u32(attrs, NL80211_ATTR_VENDOR_SUBCMD);
    if (auto const inner = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), 7))
        e.acs_frequency_mhz = attr_u32(*inner, 1);
    return e;
}
using driver_events = ostra_test::driver_listener<driver_event>;

using ostra_test::sent_command;
using ostra_test::sent_commands;

// The driver's accepted channel commands, decoded, one line each.
std::vector<std::string> accepted(qor::sim::channel_model const& model) {
    // Lines are grouped by command, 204 before 211, 212 and 222, and not by time. An expectation
    // that mixes commands has to follow this grouping. Optional attributes appear only if they
    // were sent, so "211 width 1" also proves that no channel went along.
    std::vector<std::string> lines;
    auto list = [](std::vector<uint8_t> const& channels) {
        std::ostringstream text;
        for (auto c : channels) text << " " << unsigned(c);
        return text.str();
    };
    for (auto const& r : model.parameters) lines.push_back("204 " + r.key + "=" + r.value);
    for (auto const& r : model.set_channel) {
        std::ostringstream text;
        text << "211";
        if (r.channel) text << " channel " << unsigned(*r.channel);
        if (r.width) text << " width " << *r.width;
        if (r.coex) text << " coex " << unsigned(*r.coex);
        lines.push_back(text.str());
    }
    for (auto const& r : model.acs) {
        std::ostringstream text;
        text << "212 trigger " << unsigned(r.trigger);
        // A list that was sent but is empty still prints its word. "212 trigger 7 allowed 1 6 11
        // skipped" therefore means an empty skip list, while a line without "allowed" means that
        // the attribute was absent.
        if (r.allowed) text << " allowed" << list(*r.allowed);
        if (r.skipped) text << " skipped" << list(*r.skipped);
        lines.push_back(text.str());
    }
    for (auto const& r : model.dfs) {
        std::ostringstream text;
        text << "222";
        if (r.control)
            text << " command " << unsigned(r.control->command) << " mode " << unsigned(r.control->mode)
                 << " channel " << unsigned(r.control->channel) << " width " << unsigned(r.control->width)
                 << " start " << unsigned(r.control->start);
        if (r.stop_in_band) text << " stop in band";
        lines.push_back(text.str());
    }
    return lines;
}

// Takes MHz and stores kHz, so channel(5500, 5570, width) holds 5500000 and 5570000. The puncture
// map is 0.
kestrix_channel_info_t channel(unsigned primary_mhz, unsigned center_mhz, uint16_t width) {
    return {primary_mhz * 1000, center_mhz * 1000, width, 0};
}
bool same(kestrix_channel_info_t const& a, kestrix_channel_info_t const& b) {
    return a.primary_frequency == b.primary_frequency && a.center_frequency == b.center_frequency &&
           a.channel_width == b.channel_width && a.puncture_map == b.puncture_map;
}
// Gives readable failure messages, but leaves out the puncture map. A comparison through text()
// cannot notice a difference there; same() does.
std::string text(kestrix_channel_info_t const& c) {
    std::ostringstream os;
    os << c.primary_frequency << "/" << c.center_frequency << "/" << c.channel_width;
    return os.str();
}

std::vector<event_mgr_ev_channel_change> channel_change_events() {
    std::vector<event_mgr_ev_channel_change> found;
    for (auto const& e : rt::events()) {
        if (e.channel != "event_mgr" || e.id != event_id::channel_change) continue;
        // The event data is a plain byte buffer, so it is copied into a real record instead of
        // being cast. The smaller of the two sizes bounds the copy, and the zeroed record keeps a
        // short event from leaving random values after the size check has failed.
        event_mgr_ev_channel_change record{};
        EXPECT_EQ(e.data.size(), sizeof record);
        std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
        found.push_back(record);
    }
    return found;
}

// Whole seconds of the steady clock, the scale on which the event's time_s is compared. Taken
// before and after a call, two readings enclose the time that the event may carry.
int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Radios 0 (wlan0, 2.4 GHz, on channel 1) and 1 (wlan1, 5 GHz, on 36 at
// 80 MHz), each with one access point that hostapd serves, in Germany.
class radio_channel_test : public ostra_test::hostapd_fixture {
protected:
    void TearDown() override {
        if (HasFailure()) ostra_test::print_logs();
        events_.reset();
        registry_.reset();
        hostapd_fixture::TearDown();
    }

    // Configured widths and preferred channels of the two radios.
    void start(uint16_t width0 = KESTRIX_CHANNEL_WIDTH_20, uint16_t width1 = KESTRIX_CHANNEL_WIDTH_160,
               uint32_t preferred1 = 0) {
        start_hostapd(script_);
        if (HasFatalFailure()) return;
        board_.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        params_.resize(3);
        uint16_t const widths[] = {width0, width1, width1};
        uint32_t const preferred[] = {0, preferred1, preferred1};
        for (int i = 0; i < 3; ++i) {
            params_[i].add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)});
            params_[i].add_u8(param_enabled, 1).add_u8(param_wlan_mode, 0x40);
            params_[i].add(radio_param_channel_width,
                           {static_cast<uint8_t>(widths[i]), static_cast<uint8_t>(widths[i] >> 8)});
            params_[i].add_u32(radio_param_channel, preferred[i]);
        }
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params_[1]);
        if (guest_) configuration.role(3, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1.2", &params_[2]);
        ostra_test::add_roles(*registry_, configuration.get());
        for (int id : guest_ ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2}) {
            role_ap& ap = registry_->get_role_ap(id);
            hostapd_->global_control().add_interface(ap.get_name());
            ap.open_hapd_control();
        }
        events_ = std::make_unique<driver_events>(decode_driver_event, "mlme", "vendor");
        place({});
    }

    // Both radios back on their first channel with these 5 GHz frequencies
    // cleared by a CAC; records, events and logs emptied.
    void place(std::vector<unsigned> const& available_mhz) {
        // The simulated regulatory state is global to the kernel, so what an earlier case cleared
        // is dropped first. After place({}) none of the 5 GHz channels that need a CAC is
        // available.
        auto& reg = qor::sim::regulatory(kernel);
        reg.dfs_states.clear();
        for (unsigned mhz : available_mhz) reg.set_dfs_state(1, mhz, NL80211_DFS_AVAILABLE);
        qor::sim::operate_interface(kernel, "wlan0", wlan0_index, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel, "wlan1", wlan1_index, 1, 5180, NL80211_CHAN_WIDTH_80);
        // The HAL keeps its own copy of channels and states. It is thrown away and read again
        // after the simulated kernel was changed, in this order: list, current channel, states.
        // Otherwise flags set by one case, such as clearing or interference, could reach the next.
        for (int id : {0, 1}) {
            channel_info& channels = registry_->get_radio(id).get_channels();
            channels.invalidate_channel_list();
            channels.update_channel_list_from_get_wiphy();
            channels.update_current_info();
            channels.update_channel_states_from_info(true);
        }
        // Setting up the interfaces may itself produce events and commands. They are dropped last,
        // so a case sees only its own.
        events_->read();
        mark();
    }

    void mark() {
        mark_commands();
        kernel.state<qor::sim::channel_model>() = {};
        kernel.clear_requests();
        rt::clear_logs();
        rt::clear_events();
    }
    sent_commands sent() const { return bss_commands(); }
    std::vector<std::string> driver() { return accepted(qor::sim::channel_commands(kernel)); }
    std::size_t logged_anywhere(std::string const& part) const {
        return count_logged(CLOG_LEVEL_ERROR, part) + count_logged(CLOG_LEVEL_WARNING, part) +
               count_logged(CLOG_LEVEL_INFO, part);
    }
    kestrix_channel_info_t reported_channel(int radio_id) {
        channel_info& channels = registry_->get_radio(radio_id).get_channels();
        channels.update_current_info();
        return channels.get_kestrix_channel_info();
    }
    // Hands each ACS-complete event the driver sent to the radio of its wiphy.
    void deliver_acs_completions() {
        for (auto const& e : events_->read()) {
            if (e.cmd != NL80211_CMD_VENDOR || e.vendor_subcmd != 10u || !e.wiphy) continue;
            std::optional<frequency> f;
            if (e.acs_frequency_mhz) f = frequency::in_MHz(*e.acs_frequency_mhz);
            registry_->get_radio_by_wiphy(*e.wiphy).acs_completed(f);
        }
    }

    radio& radio_of(int id) { return registry_->get_radio(id); }

    // Set before start: what hostapd is scripted to do, and a guest BSS
    // (role 3, "wlan1.2") beside wlan1.
    hsim::script script_;
    bool guest_ = false;
    hw_description board_{295};
    std::vector<param_list_builder> params_;
    std::unique_ptr<global_config> registry_;
    std::unique_ptr<driver_events> events_;
};

// Steps through 20 MHz channels with both ends included. mhz_range(5500, 5640) gives eight
// channels, a full 160 MHz block; mhz_range(5500, 5560) gives four, enough for 80 MHz only.
std::vector<unsigned> mhz_range(unsigned first, unsigned last) {
    std::vector<unsigned> all;
    for (unsigned mhz = first; mhz <= last; mhz += 20) all.push_back(mhz);
    return all;
}

TEST_F(radio_channel_test, best_channel_moves_the_radio_and_tells_the_daemon_once) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    struct move_case {
        char const* name;
        int radio_id;
        std::vector<unsigned> available_mhz;
        std::optional<int> channel;
        std::optional<unsigned> reason;
        std::string driver;  // the 211 the driver accepted, "" for none
        std::optional<kestrix_channel_info_t> now;
        std::string log;
    };
    std::vector<move_case> const cases{
        {"provided channel at the configured 160 MHz", 1, mhz_range(5500, 5640), 100, 2,
         "211 channel 100 width 3", channel(5500, 5570, KESTRIX_CHANNEL_WIDTH_160),
         "wlan1: Provided channel 100 was applied successfully!"},
        {"without a cause of its own the daemon hears of it all the same", 1, mhz_range(5500, 5640), 100,
         std::nullopt, "211 channel 100 width 3", channel(5500, 5570, KESTRIX_CHANNEL_WIDTH_160),
         "wlan1: Provided channel 100 was applied successfully!"},
        {"160 MHz configured on an 80 MHz block", 1, mhz_range(5500, 5560), 100, 2, "211 channel 100 width 2",
         channel(5500, 5530, KESTRIX_CHANNEL_WIDTH_80),
         "wlan1: Provided channel 100 was applied successfully!"},
        {"already on the channel at that width",
         1,
         {},
         36,
         2,
         "",
         std::nullopt,
         "wlan1: Provided channel 36 was applied successfully!"},
        {"a channel still to be cleared falls to the biggest block", 1, mhz_range(5500, 5640), 52, 2,
         "211 channel 100 width 3", channel(5500, 5570, KESTRIX_CHANNEL_WIDTH_160),
         "wlan1: Biggest available channel 100 was applied successfully!"},
        {"a channel the band lacks is not sent; channel 1 stays the best block",
         0,
         {},
         36,
         2,
         "",
         std::nullopt,
         "wlan0: channel 36 is not (yet) available"},
        {"configured 20 MHz narrows the 40 MHz available",
         0,
         {},
         6,
         3,
         "211 channel 6 width 0",
         channel(2437, 2437, KESTRIX_CHANNEL_WIDTH_20),
         "wlan0: Provided channel 6 was applied successfully!"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        place(c.available_mhz);
        radio& r = radio_of(c.radio_id);
        kestrix_channel_info_t const before = r.get_channels().get_kestrix_channel_info();
        int64_t const earliest = steady_seconds();
        r.apply_best_channel(c.channel, c.reason);
        int64_t const latest = steady_seconds();

        EXPECT_EQ(count_logged(CLOG_LEVEL_INFO, c.log), 1u);
        std::string const ifname = c.radio_id == 0 ? "wlan0" : "wlan1";
        auto const changes = channel_change_events();
        auto const seen = events_->read();
        if (c.driver.empty()) {
            EXPECT_EQ(driver(), std::vector<std::string>{});
            EXPECT_EQ(sent(), sent_commands{});
            EXPECT_TRUE(changes.empty());
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(same(reported_channel(c.radio_id), before));
            continue;
        }
        EXPECT_EQ(driver(), std::vector<std::string>{c.driver});
        ASSERT_TRUE(c.now);
        unsigned const new_channel = kestrix_frequency_to_channel(c.now->primary_frequency);
        EXPECT_EQ(sent(), (sent_commands{{ifname, "SET channel " + std::to_string(new_channel)}}));
        // The driver moved and says so.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].cmd, NL80211_CMD_CH_SWITCH_NOTIFY);
        EXPECT_EQ(seen[0].ifindex, c.radio_id == 0 ? wlan0_index : wlan1_index);
        EXPECT_EQ(seen[0].frequency_mhz, c.now->primary_frequency / 1000);
        EXPECT_EQ(seen[0].center_mhz, c.now->center_frequency / 1000);
        EXPECT_EQ(seen[0].switch_reason, qor::sim::chan_switch_reason_user);
        EXPECT_EQ(text(r.get_channels().get_kestrix_channel_info()), text(*c.now))
            << "the library's record before the driver's notification";
        EXPECT_EQ(text(reported_channel(c.radio_id)), text(*c.now));
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].radio_id, c.radio_id);
        EXPECT_EQ(text(changes[0].channel_prev), text(before));
        EXPECT_EQ(text(changes[0].channel_new), text(*c.now));
        EXPECT_EQ(changes[0].reason, c.reason.value_or(KESTRIX_CHANNEL_CHANGE_REASON_NONE));
        EXPECT_GE(changes[0].time_s, earliest);
        EXPECT_LE(changes[0].time_s, latest);
    }
}

TEST_F(radio_channel_test, a_refused_move_is_no_move) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    place(mhz_range(5500, 5640));
    radio& r = radio_of(1);

    kernel.fail_next(command::vendor(211), EBUSY);
    EXPECT_FALSE(r.apply_channel(100, 2));
    EXPECT_EQ(
        count_logged(
            CLOG_LEVEL_INFO,
            "wlan1: switch from channel 36 with bandwidth 80 MHz to channel 100 with bandwidth 160 MHz"),
        1u);
    EXPECT_EQ(count_logged(CLOG_LEVEL_WARNING, "wlan1: failed to set channel with error: 16"), 1u);
    EXPECT_TRUE(driver().empty());
    EXPECT_TRUE(channel_change_events().empty());
    EXPECT_TRUE(events_->read().empty());
    // hostapd was told before the driver refused, and is put back.
    EXPECT_EQ(sent(), (sent_commands{{"wlan1", "SET channel 100"}, {"wlan1", "SET channel 36"}}));
    EXPECT_TRUE(same(reported_channel(1), channel(5180, 5210, KESTRIX_CHANNEL_WIDTH_80)));

    // Every attempt refused: the best channel is not reported either.
    mark();
    for (int i = 0; i < 3; ++i) kernel.fail_next(command::vendor(211), EIO);
    r.apply_best_channel(100, 2);
    EXPECT_TRUE(channel_change_events().empty());
    EXPECT_EQ(count_logged(CLOG_LEVEL_INFO, "applied successfully"), 0u);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back(), (sent_command{"wlan1", "SET channel 36"}));

    mark();
    kernel.fail_next(command::vendor(211), EBUSY);
    EXPECT_FALSE(r.set_channel_num(100));
    EXPECT_EQ(sent(), (sent_commands{{"wlan1", "SET channel 100"}, {"wlan1", "SET channel 36"}}));
}

TEST_F(radio_channel_test, a_channel_hostapd_refuses_for_one_bss_is_taken_back_from_the_others) {
    script_.answer("wlan1.2", "SET channel 100", hsim::reply::fail());
    guest_ = true;
    start();
    ASSERT_FALSE(HasFatalFailure());
    place(mhz_range(5500, 5640));
    radio& r = radio_of(1);

    for (bool with_width : {true, false}) {
        SCOPED_TRACE(with_width ? "channel and width" : "channel only");
        mark();
        if (with_width)
            EXPECT_FALSE(r.apply_channel(100, 2));
        else
            EXPECT_THROW(r.set_channel_num(100), kestrix_status_exception)
                << "the refusal reaches the caller";
        // One radio, one channel: wlan1 goes back to where the radio is.
        EXPECT_EQ(sent(), (sent_commands{{"wlan1", "SET channel 100"},
                                         {"wlan1.2", "SET channel 100"},
                                         {"wlan1", "SET channel 36"}}));
        EXPECT_TRUE(driver().empty()) << "the driver is not moved";
        EXPECT_TRUE(channel_change_events().empty());
    }
}

TEST_F(radio_channel_test, acs_trigger_sends_the_channels_to_skip_and_allow) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    struct entry {
        uint32_t channel;
        uint8_t enabled;
    };
    struct acs_case {
        char const* name;
        bool allow_12_13;
        std::vector<entry> entries;
        int32_t status;
        std::string driver;  // "" when nothing may be sent
        std::string error;
    };
    std::vector<entry> all_off, too_many, just_fit;
    for (uint32_t c = 1; c <= 13; ++c) all_off.push_back({c, 0});
    for (uint32_t c = 14; c < 14 + 60; ++c) too_many.push_back({c, 0});
    for (uint32_t c = 14; c < 14 + 59; ++c) just_fit.push_back({c, 0});
    std::string just_fit_skipped;
    for (uint32_t c = 14; c < 14 + 59; ++c) just_fit_skipped += " " + std::to_string(c);
    std::vector<acs_case> const cases{
        {"no settings", false, {}, 0, "212 trigger 7 allowed 1 6 11 skipped", ""},
        {"a disabled channel is skipped",
         false,
         {{1, 1}, {6, 0}},
         0,
         "212 trigger 7 allowed 1 6 11 skipped 6",
         ""},
        {"12 and 13 without the flag are skipped",
         false,
         {{12, 1}, {13, 1}},
         0,
         "212 trigger 7 allowed 1 6 11 skipped 12 13",
         ""},
        {"the flag allows 13", true, {{12, 1}, {13, 1}}, 0, "212 trigger 7 allowed 1 6 11 13 skipped", ""},
        {"the flag does not allow a disabled 13",
         true,
         {{13, 0}},
         0,
         "212 trigger 7 allowed 1 6 11 skipped 13",
         ""},
        {"59 channels fill the array", false, just_fit, 0,
         "212 trigger 7 allowed 1 6 11 skipped" + just_fit_skipped, ""},
        {"every channel disabled", false, all_off, -22, "",
         "wlan0: All channels marked to be skipped - abort"},
        {"more channels than the array holds", false, too_many, -22, "",
         "wlan0: too many channels for ACS: 60"},
        {"a channel number beyond a byte",
         false,
         {{292, 0}},
         -22,
         "",
         "wlan0: invalid channel number for ACS: 292"},
    };
    radio& r = radio_of(0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        r.destroy_context();
        r.create_context();
        kestrix_priv_acs_settings settings{};
        settings.allow_channel_12_13 = c.allow_12_13;
        settings.count = static_cast<uint32_t>(c.entries.size());
        for (std::size_t i = 0; i < c.entries.size() && i < KESTRIX_ACS_MAX_CHANNELS; ++i)
            settings.channels[i] = {c.entries[i].channel, c.entries[i].enabled, {}};
        EXPECT_EQ(status_of([&] { r.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, &settings); }), c.status);
        if (c.driver.empty()) {
            EXPECT_TRUE(kernel.requests_of(command::vendor(212)).empty());
            EXPECT_FALSE(r.get_context()->acs_running);
            EXPECT_EQ(count_logged(CLOG_LEVEL_ERROR, c.error), 1u);
        } else {
            EXPECT_EQ(driver(), std::vector<std::string>{c.driver});
            EXPECT_TRUE(r.get_context()->acs_running);
        }
    }
}

TEST_F(radio_channel_test, acs_round_trip_moves_to_the_result) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    struct round_case {
        char const* name;
        bool interference_on_current;
        std::string trigger;
        unsigned reason;
    };
    for (auto const& c :
         {round_case{"clean channel", false, "212 trigger 3 skipped 52 56 60 64 132 136 140 144", 6},
          round_case{"interfered channel", true, "212 trigger 3 skipped 36 52 56 60 64 132 136 140 144",
                     1}}) {
        SCOPED_TRACE(c.name);
        place(mhz_range(5500, 5640));
        radio& r = radio_of(1);
        r.destroy_context();
        r.create_context();
        if (c.interference_on_current)
            r.get_channels().set_channel_state_flag(5180000, channel_state::interference);

        r.trigger_acs(ACS_TRIGGER_AVOID_UNAVAILABLE, nullptr);
        // A 5 GHz radio sends no allowed set; the skipped are those not cleared.
        EXPECT_EQ(driver(), std::vector<std::string>{c.trigger});
        EXPECT_TRUE(r.get_context()->acs_running);

        EXPECT_EQ(status_of([&] { r.trigger_acs(ACS_TRIGGER_AVOID_UNAVAILABLE, nullptr); }), -16);
        EXPECT_EQ(count_logged(CLOG_LEVEL_ERROR, "ACS can't be triggered on wlan1 yet, return busy!"), 1u);
        EXPECT_EQ(kernel.requests_of(command::vendor(212)).size(), 1u);

        mark();
        qor::sim::complete_acs(kernel, 1, 5500);
        deliver_acs_completions();
        EXPECT_FALSE(r.get_context()->acs_running);
        EXPECT_EQ(r.get_preferred_channel(), 100u);
        EXPECT_EQ(count_logged(CLOG_LEVEL_INFO, "wlan1: ACS complete, found primary frequency"), 1u);
        EXPECT_EQ(count_logged(CLOG_LEVEL_INFO, "wlan1: Preferred channel 100 was applied successfully!"),
                  1u);
        EXPECT_EQ(driver(), std::vector<std::string>{"211 channel 100 width 3"});
        auto const changes = channel_change_events();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].reason, c.reason);
        EXPECT_EQ(text(reported_channel(1)), text(channel(5500, 5570, KESTRIX_CHANNEL_WIDTH_160)));

        // The finished ACS leaves room for the next.
        EXPECT_EQ(status_of([&] { r.trigger_acs(ACS_TRIGGER_AVOID_UNAVAILABLE, nullptr); }), 0);
    }
}

TEST_F(radio_channel_test, acs_that_fails_or_ends_without_result_leaves_the_next_acs_free) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    radio& r = radio_of(1);
    r.create_context();

    kernel.fail_next(command::vendor(212), EBUSY);
    EXPECT_EQ(status_of([&] { r.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, nullptr); }), 16);
    EXPECT_EQ(count_logged(CLOG_LEVEL_WARNING, "wlan1: failed to trigger acs with error: 16"), 1u);
    EXPECT_FALSE(r.get_context()->acs_running);

    r.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, nullptr);
    EXPECT_EQ(driver(), std::vector<std::string>{"212 trigger 7 skipped"});
    mark();
    qor::sim::complete_acs(kernel, 1, std::nullopt);
    deliver_acs_completions();
    EXPECT_EQ(count_logged(CLOG_LEVEL_WARNING, "wlan1: ACS complete without a primary frequency"), 1u);
    EXPECT_TRUE(kernel.requests_of(command::vendor(211)).empty());
    EXPECT_EQ(status_of([&] { r.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, nullptr); }), 0);

    // No roles up, no context: the result only warns.
    mark();
    r.destroy_context();
    qor::sim::complete_acs(kernel, 1, 5500);
    deliver_acs_completions();
    EXPECT_EQ(count_logged(CLOG_LEVEL_WARNING, "wlan1: received ACS complete event on uninitialized radio!"),
              1u);
    EXPECT_TRUE(kernel.requests_of(command::vendor(211)).empty());
    EXPECT_EQ(r.get_preferred_channel(), 0u);
}

TEST_F(radio_channel_test, driver_settings_and_simulations) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    struct setting_case {
        char const* name;
        int radio_id;
        std::function<void(radio&)> act;
        // 0 for success, a positive number for an error from the driver, a negative one or
        // status_failure for a call that the HAL rejects itself.
        int32_t status;
        std::vector<std::string> driver;
        sent_commands hostapd;
        std::string log;  // a line the call writes
    };
    // Arms one refusal for the given vendor command. The rows that use it capture by reference for
    // this.
    auto refuse = [this](unsigned subcmd) { kernel.fail_next(command::vendor(subcmd), EBUSY); };
    // In DfsDedicatedBwCh the fields are mode, channel, width and whether a CAC starts: zero-wait
    // mode on channel 100 at 80 MHz with CAC gives 2:100:2:1, in-band on 36 at 40 MHz without
    // gives 1:36:1:0. RadarDetectMode is inverted, so switching the handling on writes 0.
    std::vector<setting_case> const cases{
        {"zero-wait CAC is at most 80 MHz wide",
         1,
         [](radio& r) { r.start_dfs(DFS_MODE_ZWDFS, 100, BW_160); },
         0,
         {"222 command 2 mode 2 channel 100 width 2 start 1"},
         {},
         "Start ZWDFS on channel 100 with BW 80 MHz"},
        {"in-band CAC keeps 160 MHz",
         1,
         [](radio& r) { r.start_dfs(DFS_MODE_CAC, 100, BW_160); },
         0,
         {"222 command 2 mode 1 channel 100 width 3 start 1"},
         {},
         "Start CAC on channel 100 with BW 160 MHz"},
        {"a refused CAC start passes on",
         1,
         [&](radio& r) {
             // Armed inside the action and not beforehand, so that the refusal meets the command
             // under test and nothing that place() does.
             refuse(222);
             r.start_dfs(DFS_MODE_CAC, 100, BW_80);
         },
         16,
         {},
         {},
         "Driver rejected nl80211 cmd"},
        {"in-band stop",
         1,
         [](radio& r) { r.stop_dfs(DFS_MODE_CAC); },
         0,
         {"222 stop in band"},
         {},
         "wlan1: Stop CAC"},
        {"zero-wait stop",
         1,
         [](radio& r) { r.stop_dfs(DFS_MODE_ZWDFS); },
         0,
         {"222 command 0 mode 0 channel 0 width 0 start 0"},
         {},
         "wlan1: Stop ZWDFS"},
        {"stop of an unknown mode",
         1,
         [](radio& r) { r.stop_dfs(static_cast<dfs_mode>(3)); },
         status_failure,
         {},
         {},
         "Invalid DFS mode: 3"},
        {"zero-wait antenna to a channel",
         1,
         [](radio& r) { r.force_set_channel(DFS_MODE_ZWDFS, 100, BW_80, true); },
         0,
         {"204 DfsDedicatedBwCh=2:100:2:1"},
         {},
         "wlan1: Set outband radio to channel 100 with bandwidth 80 MHz, start CAC"},
        {"in-band radio to a channel without CAC",
         1,
         [](radio& r) { r.force_set_channel(DFS_MODE_CAC, 36, BW_40, false); },
         0,
         {"204 DfsDedicatedBwCh=1:36:1:0"},
         {},
         "wlan1: Set inband radio to channel 36 with bandwidth 40 MHz"},
        {"forcing an unknown mode",
         1,
         [](radio& r) { r.force_set_channel(static_cast<dfs_mode>(0), 36, BW_40, false); },
         status_failure,
         {},
         {},
         "Invalid DFS mode: 0"},
        {"zero-wait antenna reset",
         1,
         [](radio& r) { r.reset_zwdfs_antenna(); },
         0,
         {"204 DfsDedicatedBwCh=2:0:0:1"},
         {},
         "wlan1: Turn off ZWDFS antenna (set to channel 0 / 20 MHz)"},
        {"a refused reset only warns",
         1,
         [&](radio& r) {
             // Here the refusal ends in a log line and status 0, whereas a refused CAC start
             // throws. A caller of the reset cannot learn of the failure from the call.
             refuse(204);
             r.reset_zwdfs_antenna();
         },
         0,
         {},
         {},
         "Exception while resetting ZWDFS antenna: "},
        {"driver radar handling on",
         1,
         [](radio& r) { r.configure_channel_change_on_radar(true); },
         0,
         {"204 RadarDetectMode=0"},
         {},
         "[HW DFS TEST] Enable RADAR handling!"},
        {"driver radar handling off",
         1,
         [](radio& r) { r.configure_channel_change_on_radar(false); },
         0,
         {"204 RadarDetectMode=1"},
         {},
         "[HW DFS TEST] Disable RADAR handling!"},
        {"radar on the operating channel",
         1,
         [](radio& r) { r.simulate_radar(frequency::in_MHz(5180)); },
         0,
         {"204 RDDReport=1"},
         {},
         "wlan1: RADAR simulation requested on "},
        {"radar on a channel in CAC",
         1,
         [](radio& r) {
             // The radio operates on channel 36, so 5500 MHz counts as in use only through the
             // clearing flag. That flag also selects report 2 instead of the 1 used for the
             // operating channel. The next place() removes it.
             r.get_channels().set_channel_state_flag(frequency::in_MHz(5500), channel_state::clearing);
             r.simulate_radar(frequency::in_MHz(5500));
         },
         0,
         {"204 RDDReport=2"},
         {},
         "wlan1: RADAR simulation requested on "},
        {"radar on a channel not in use",
         1,
         [](radio& r) { r.simulate_radar(frequency::in_MHz(5260)); },
         -22,
         {},
         {},
         ": channel not in use"},
        {"interference away from the primary channel",
         1,
         [](radio& r) { r.simulate_interference(frequency::in_MHz(5200)); },
         -22,
         {},
         {},
         "wlan1: provided frequency "},
        {"a channel number beyond a byte",
         1,
         [](radio& r) { r.set_channel_num(300); },
         -22,
         {},
         {},
         "wlan1: invalid channel number 300"},
        {"width alone",
         1,
         [](radio& r) { r.set_channel_width(KESTRIX_CHANNEL_WIDTH_40); },
         0,
         {"211 width 1"},
         {},
         ""},
        {"a width the driver refuses only warns",
         1,
         [](radio& r) { r.set_channel_width(KESTRIX_CHANNEL_WIDTH_160); },
         0,
         {},
         {},
         "wlan1: failed to set channel width with error: 16"},
        {"coexistence on 2.4 GHz asks hostapd for HT40 first",
         0,
         [](radio& r) { r.set_channel_coex(true); },
         0,
         {"211 coex 1"},
         {{"wlan0", "SET ht_capab \"[HT40+]\""}},
         ""},
        {"coexistence off", 0, [](radio& r) { r.set_channel_coex(false); }, 0, {"211 coex 0"}, {}, ""},
        {"a refused coexistence only warns",
         0,
         [&](radio& r) {
             // This refusal is armed, while in the row with 160 MHz width the simulated driver
             // answers 16 on its own. Both setters only warn and return normally.
             refuse(211);
             r.set_channel_coex(false);
         },
         0,
         {},
         {},
         "wlan0: failed to set channel coex with error: 16"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each action changes the channel, the states or the width, so every case starts again
        // from the same position with nothing cleared.
        place({});
        EXPECT_EQ(status_of([&] { c.act(radio_of(c.radio_id)); }), c.status);
        EXPECT_EQ(driver(), c.driver);
        EXPECT_EQ(sent(), c.hostapd);
        // An empty text would match any record and turn the check into a demand for some log line,
        // so rows without one skip it. At least one match is enough, at whichever of the three
        // levels it was written.
        if (!c.log.empty()) {
            EXPECT_GE(logged_anywhere(c.log), 1u);
        }
    }

    // A frequency the radio does not have is out of its list.
    EXPECT_THROW(radio_of(1).simulate_radar(frequency::in_MHz(2412)), std::out_of_range);
}

TEST_F(radio_channel_test, interference_simulation_goes_to_the_driver_as_a_wapp_request) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    // 5180 MHz is the primary channel, the frequency this simulation accepts; the table above
    // shows 5200 MHz refused although it lies inside the same 80 MHz block.
    radio_of(1).simulate_interference(frequency::in_MHz(5180));
    auto const requests = kernel.requests_of(command::wapp(WAPP_REQ_SIMULATE_INTERFERENCE));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ifindex, wlan1_index);
    // Fatal on a wrong size, because the copy below reads a full wapp_req from the payload. The
    // interface index is then checked twice, once beside the payload and once inside it.
    ASSERT_EQ(requests[0].wapp.size(), sizeof(wapp_req));
    wapp_req sent_req;
    std::memcpy(&sent_req, requests[0].wapp.data(), sizeof sent_req);
    EXPECT_EQ(sent_req.get_ifindex(), wlan1_index);
}

TEST(radio_channel_text, dfs_modes_print_their_names) {
    struct mode_case {
        unsigned mode;
        char const* text;
    };
    // Values outside the two known modes, below as well as above, print nothing at all instead of
    // a number.
    for (auto const& c : {mode_case{1, "CAC"}, mode_case{2, "ZWDFS"}, mode_case{0, ""}, mode_case{7, ""}}) {
        std::ostringstream os;
        os << static_cast<dfs_mode>(c.mode);
        EXPECT_EQ(os.str(), c.text) << c.mode;
    }
}

}  // namespace
