// DFS scenarios end to end below the C interface: the registry's radios with
// their access points (hostapd simulated), the library's own nl80211 event
// receiver, and the simulated driver's CAC, radar and NOP timing on the
// virtual clock. Radio 0 is wlan0 (2.4 GHz, wiphy 0), radio 1 wlan1 (5 GHz,
// wiphy 1), in Germany, where 120-128 are weather-radar channels.
#pragma once

#include "hostapd_fixture.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_timer.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "regulatory.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_dfs.hpp"
#include "wapp_events.hpp"

#include <runtime/qor_time.hpp>
#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ostra_test {

namespace dfs_test {

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::wapp_message;
using ostra_test::wapp_record;

constexpr unsigned wlan0_index = 10;
constexpr unsigned wlan1_index = 11;
constexpr uint32_t wiphy_5g = 1;
constexpr uint64_t second = 1000;

inline std::vector<unsigned> mhz_range(unsigned first, unsigned last) {
    std::vector<unsigned> all;
    for (unsigned mhz = first; mhz <= last; mhz += 20) all.push_back(mhz);
    return all;
}

// The driver's timed DFS work on the runtime's timers.
class runtime_scheduler {
public:
    qor::sim::dfs_model::scheduler get() {
        return [this](std::uint64_t delay_ms, std::function<void()> fire) {
            auto timer = std::make_unique<qor::time::Timer>();
            ASSERT_TRUE(timer->start(delay_ms, false, std::move(fire)));
            timers_.push_back(std::move(timer));
        };
    }

private:
    std::vector<std::unique_ptr<qor::time::Timer>> timers_;
};

inline uint64_t loop_clock() {
    return rt::now_ms();
}

template <class Record>
std::vector<Record> records_of(uint32_t id) {
    std::vector<Record> found;
    for (auto const& e : rt::events()) {
        if (e.channel != "event_mgr" || e.id != id) continue;
        Record record{};
        EXPECT_EQ(e.data.size(), sizeof record);
        std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
        found.push_back(record);
    }
    return found;
}

inline std::vector<event_mgr_ev_radar_blocked> radar_blocked_events() {
    return records_of<event_mgr_ev_radar_blocked>(event_id::radar_blocked);
}
inline std::vector<event_mgr_ev_radar_blocked> nop_finished_events() {
    return records_of<event_mgr_ev_radar_blocked>(event_id::nop_finished);
}
inline std::vector<event_mgr_ev_channel_change> channel_change_events() {
    return records_of<event_mgr_ev_channel_change>(event_id::channel_change);
}
// Descriptions of the sanity findings sent.
inline std::vector<std::string> sanity_findings() {
    std::vector<std::string> found;
    for (auto const& e : rt::events()) {
        if (e.channel != "sanity") continue;
        ostra_hal_event_sanity_t record{};
        std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
        found.emplace_back(record.description);
    }
    return found;
}

// The DFS starts the driver accepted: "mode channel width" each.
inline std::vector<std::string> dfs_starts(qor::sim::sim_kernel& kernel) {
    std::vector<std::string> lines;
    for (auto const& r : qor::sim::channel_commands(kernel).dfs) {
        if (!r.control || r.control->command != 2) continue;
        std::ostringstream text;
        text << unsigned(r.control->mode) << " " << unsigned(r.control->channel) << " "
             << unsigned(r.control->width);
        lines.push_back(text.str());
    }
    return lines;
}

// The driver's DFS vendor event (28) for the 5 GHz wiphy.
inline qor::sim::message dfs_event(uint8_t type, unsigned primary_mhz, unsigned center_mhz,
                                   uint32_t nl80211_width) {
    return qor::sim::message::vendor(28)
        .put_u32(NL80211_ATTR_WIPHY, wiphy_5g)
        .begin_nest(NL80211_ATTR_VENDOR_DATA)
        .put_u8(1, type)
        .put_u32(3, primary_mhz)
        .put_u32(4, center_mhz)
        .put_u32(6, nl80211_width)
        .end_nest();
}
inline qor::sim::message nop_event(unsigned mhz) {
    return qor::sim::message::vendor(28)
        .put_u32(NL80211_ATTR_WIPHY, wiphy_5g)
        .begin_nest(NL80211_ATTR_VENDOR_DATA)
        .put_u8(1, 4)
        .put_u32(3, mhz)
        .end_nest();
}

class dfs_fixture : public hostapd_fixture {
protected:
    void SetUp() override {
        hostapd_fixture::SetUp();
        set_loop_clock(&loop_clock);
        qor::sim::dfs(kernel).set_scheduler(scheduler_.get());
    }
    void TearDown() override {
        if (HasFailure())
            for (auto const& r : rt::logs())
                std::fprintf(stderr, "  %8llu [%s] %s: %s\n", static_cast<unsigned long long>(r.time_ms),
                             rt::level_name(r.level), r.function.c_str(), r.text.c_str());
        free_sanity_attachments();
        hardware_.reset();
        // Timers stopped on the way out are freed by work items.
        rt::run_until_idle();
        hostapd_fixture::TearDown();
        set_loop_clock(nullptr);
    }

    // The 5 GHz radio configured for `width` and `preferred` (0: automatic),
    // operating on `operating_mhz` at 80 MHz with `available_mhz` cleared;
    // both access points up. Records, events and logs emptied.
    void start(uint32_t preferred, std::vector<unsigned> const& available_mhz, unsigned operating_mhz = 5180,
               uint16_t width = KESTRIX_CHANNEL_WIDTH_160) {
        start_hostapd(qor::sim::hostapd::script());
        if (HasFatalFailure()) return;
        state_.transition(global_state::module_initialized);
        board_.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        // The driver loader looks for its modules when it is built.
        for (auto const& name : qor::sim::driver_module_names()) {
            std::filesystem::path const image = *root_ / "lib/modules/6.6.0-sim/extra" / (name + ".ko");
            std::filesystem::create_directories(image.parent_path());
            std::string const modinfo = std::string(
                                            "\x7f"
                                            "ELF",
                                            4) +
                                        '\0' + "name=" + name + '\0';
            std::ofstream(image, std::ios::binary) << modinfo;
        }
        hardware_ = std::make_unique<hardware_context>(board_.get(), state_);
        params_.resize(2);
        uint16_t const widths[] = {KESTRIX_CHANNEL_WIDTH_20, width};
        uint32_t const preferred_channels[] = {0, preferred};
        for (int i = 0; i < 2; ++i) {
            params_[i].add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)});
            params_[i].add_u8(param_enabled, 1).add_u8(param_wlan_mode, 0x40);
            params_[i].add(radio_param_channel_width,
                           {static_cast<uint8_t>(widths[i]), static_cast<uint8_t>(widths[i] >> 8)});
            params_[i].add_u32(radio_param_channel, preferred_channels[i]);
        }
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params_[1]);
        // The roles exist as the daemon described them; the scenarios bring them up themselves.
        ostra_test::add_roles(registry(), configuration.get());
        for (int id : {1, 2}) {
            role_ap& ap = registry().get_role_ap(id);
            hostapd_->global_control().add_interface(ap.get_name());
            ap.open_hapd_control();
        }
        auto& reg = qor::sim::regulatory(kernel);
        reg.dfs_states.clear();
        for (unsigned mhz : available_mhz) reg.set_dfs_state(wiphy_5g, mhz, NL80211_DFS_AVAILABLE);
        qor::sim::operate_interface(kernel, "wlan0", wlan0_index, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel, "wlan1", wlan1_index, wiphy_5g, operating_mhz,
                                    NL80211_CHAN_WIDTH_80);
        for (int id : {0, 1}) {
            channel_info& channels = registry().get_radio(id).get_channels();
            channels.invalidate_channel_list();
            channels.update_channel_list_from_get_wiphy();
            channels.update_current_info();
            channels.update_channel_states_from_info(true);
        }
        mark();
    }

    // The driver reports both access points started (WAPP BSS state).
    void bring_up() {
        for (unsigned ifindex : {wlan0_index, wlan1_index})
            deliver(wapp_message(wapp_record(25, ifindex, 15, {{11, 1}})));
    }
    void bring_down(unsigned ifindex) { deliver(wapp_message(wapp_record(25, ifindex, 15, {{11, 0}}))); }

    void deliver(qor::sim::message event, char const* group = "vendor") {
        kernel.queue_event(group, std::move(event));
        rt::run_until_idle();
    }
    // The loop's clock moves on; the driver's events arrive when they are due.
    void wait(uint64_t ms) {
        rt::advance(ms);
        rt::run_until_idle();
    }
    void mark() {
        free_sanity_attachments();
        kernel.state<qor::sim::channel_model>() = {};
        kernel.clear_requests();
        rt::clear_logs();
        rt::clear_events();
    }

    // What the daemon's sanity report frees; events are cleared right after.
    static void free_sanity_attachments() {
        for (auto const& e : rt::events()) {
            if (e.channel != "sanity") continue;
            ostra_hal_event_sanity_t record{};
            std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
            delete record.attachment;
        }
        rt::clear_events();
    }

    global_config& registry() { return hardware_->config(); }
    radio& radio5() { return registry().get_radio(1); }
    channel_info& channels5() { return radio5().get_channels(); }
    uint32_t state_of(unsigned mhz) { return channels5().get_channel_state(frequency::in_MHz(mhz)); }
    // The driver's own DFS state of a 5 GHz channel.
    uint32_t driver_state_of(unsigned mhz) {
        for (auto const& c : qor::sim::regulatory(kernel).channels(wiphy_5g))
            if (c.mhz == mhz) return c.dfs_state;
        ADD_FAILURE() << "no channel " << mhz;
        return ~0u;
    }
    std::size_t logged(clog_level level, std::string const& part) const {
        std::size_t n = 0;
        for (auto const& r : rt::logs())
            if (r.level == level && r.text.find(part) != std::string::npos) ++n;
        return n;
    }
    // Requests of the out-of-band info (WAPP 0x2B) the driver received.
    std::size_t outband_requests() { return kernel.requests_of(qor::sim::command::wapp(0x2B)).size(); }

    hw_description board_{295};
    std::vector<param_list_builder> params_;
    global_state_machine state_;
    std::unique_ptr<hardware_context> hardware_;
    runtime_scheduler scheduler_;
};

}  // namespace dfs_test

}  // namespace ostra_test
