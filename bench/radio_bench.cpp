// One apply_best_channel of a 5 GHz radio through the simulated driver: the
// channel list's choice of width, the SET_CHANNEL vendor command on its own
// socket with the driver's acknowledgement, and the channel-change event.
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"

#include <benchmark/benchmark.h>
#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace qor::ostra_hal;

kestrix_param param(uint32_t id, std::vector<uint8_t> const& payload) {
    kestrix_param p{};
    p.id = id;
    p.length = static_cast<uint16_t>(payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) p.payload[i] = payload[i];
    return p;
}

void apply_best_channel(benchmark::State& state) {
    qor::runtime::reset();
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    qor::sim::operate_interface(kernel, "wlan1", 11, 1, 5180, NL80211_CHAN_WIDTH_80);
    {
        kestrix_hw_info hw[1]{};
        hw[0].radio_id = 1;
        hw[0].band = KESTRIX_RADIO_BAND_5G;
        hw[0].chip_type = 30;
        std::snprintf(hw[0].ifname, sizeof hw[0].ifname, "wlan1");
        kestrix_hw_infos infos{};
        infos.revision = 295;
        infos.country_code = 276;
        infos.count = 1;
        infos.infos = hw;
        global_config registry(infos);
        // Channels 100 to 128 cleared (the country set above starts them
        // usable): a 160 MHz block to move to from 36.
        for (unsigned mhz = 5500; mhz <= 5640; mhz += 20)
            qor::sim::regulatory(kernel).set_dfs_state(1, mhz, NL80211_DFS_AVAILABLE);

        std::vector<kestrix_param> params{param(param_own_mac, {2, 0x11, 0x22, 0x33, 0x44, 1}),
                                          param(param_enabled, {1}), param(param_wlan_mode, {0x40}),
                                          param(radio_param_channel_width, {KESTRIX_CHANNEL_WIDTH_160, 0}),
                                          param(radio_param_channel, {0, 0, 0, 0})};
        kestrix_cfg_station role{};
        role.role_id = 2;
        role.radio_id = 1;
        role.opmode = KESTRIX_ROLE_OPMODE_AP;
        std::snprintf(role.ifname, sizeof role.ifname, "wlan1");
        kestrix_param_list list{static_cast<uint32_t>(params.size()),
                                static_cast<uint32_t>(params.size() * sizeof(kestrix_param)), params.data()};
        role.params = &list;
        kestrix_hal_configuration configuration{};
        configuration.count = 1;
        configuration.stations = &role;
        // Neither the event receiver nor hostapd is reached by the update.
        alignas(64) unsigned char unused[64]{};
        registry.update(configuration, *reinterpret_cast<nl80211_event_handler*>(unused),
                        *reinterpret_cast<hal_hapd_global_control*>(unused));

        radio& r = registry.get_radio(1);
        r.get_channels().update_channel_list_from_get_wiphy();
        r.get_channels().update_current_info();
        r.get_channels().update_channel_states_from_info(true);

        std::size_t calls = 0;
        for (auto _ : state) {
            r.apply_best_channel(100, 2);
            // The records the simulation keeps would otherwise grow without end.
            if (++calls % 1024 == 0) {
                state.PauseTiming();
                kernel.clear_requests();
                kernel.state<qor::sim::channel_model>() = {};
                qor::runtime::clear_logs();
                qor::runtime::clear_events();
                state.ResumeTiming();
            }
        }
        // Each call must have been a move the daemon hears of.
        if (qor::runtime::events().size() != calls % 1024)
            state.SkipWithError("not every call moved the radio");
    }
    set_kernel(nullptr);
}
BENCHMARK(apply_best_channel);

}  // namespace

BENCHMARK_MAIN();
