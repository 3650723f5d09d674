// One apply_best_channel of a 5 GHz radio through the simulated driver: the
// channel list's choice of width, the SET_CHANNEL vendor command on its own
// socket with the driver's acknowledgement, and the channel-change event.
#include "ap_params.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "regulatory.hpp"
#include "sim_board.hpp"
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

void apply_best_channel(benchmark::State& state) {
    qor::runtime::reset();
    // The update writes the radio's driver profile below the root.
    auto root = std::make_unique<qor::sim::board_root>("/bin/true");
    set_filesystem_root(root->path());
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    qor::sim::operate_interface(kernel, "wlan1", 11, 1, 5180, NL80211_CHAN_WIDTH_80);
    {
        ostra_test::hw_description board(295);
        board.radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        global_config registry(board.get());
        // Channels 100 to 128 cleared (the country set above starts them
        // usable): a 160 MHz block to move to from 36.
        for (unsigned mhz = 5500; mhz <= 5640; mhz += 20)
            qor::sim::regulatory(kernel).set_dfs_state(1, mhz, NL80211_DFS_AVAILABLE);

        // The daemon's whole list for an access point that leaves the
        // channel to the library, on up to 160 MHz; disabled, so that the
        // update asks hostapd for no BSS.
        ostra_test::ap_settings settings;
        settings.enabled = 0;
        settings.channel = 0;
        settings.width = KESTRIX_CHANNEL_WIDTH_160;
        ostra_test::param_list_builder params = ostra_test::ap_param_list(settings);
        ostra_test::configuration_builder configuration;
        configuration.role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params);
        // Neither the event receiver nor hostapd is reached then.
        alignas(64) unsigned char unused[64]{};
        registry.update(configuration.get(), *reinterpret_cast<nl80211_event_handler*>(unused),
                        *reinterpret_cast<hal_hapd_global_control*>(unused));

        radio& r = registry.get_radio(1);
        r.get_channels().update_channel_list_from_get_wiphy();
        r.get_channels().update_current_info();
        r.get_channels().update_channel_states_from_info(true);

        std::size_t calls = 0;
        for (auto _ : state) {
            // Back and forth, so that every call is a move: the radio already
            // on a channel makes no move to it and tells the daemon nothing.
            r.apply_best_channel(calls % 2 == 0 ? 100 : 36, 2);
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
    set_filesystem_root("/");
}
BENCHMARK(apply_best_channel);

}  // namespace

BENCHMARK_MAIN();
