// One radio-load sample as the one-second timer takes it: the GET_SURVEY
// dump through the simulated kernel and the processing of its replies
// (histories, aggregates, airtime event). The router samples every second
// per radio; the argument is the number of channels the driver reports.
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_load.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_survey.hpp"

#include <benchmark/benchmark.h>
#include <runtime/runtime_sim.hpp>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace qor::ostra_hal;

constexpr unsigned ifindex = 7;
constexpr unsigned operating_mhz = 5180;

void radio_load_sample(benchmark::State& state) {
    qor::runtime::reset();
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    kernel.add_interface("wlan1", ifindex);
    uint64_t now_ms = 0;
    qor::sim::survey_model& counters = qor::sim::survey(kernel);
    counters.set_clock([&now_ms] { return now_ms; });
    // 5 GHz channels 36 to 144 and 149 to 165, as many as asked for.
    for (int64_t i = 0; i < state.range(0); ++i) {
        unsigned const mhz =
            i < 28 ? 5180 + 20 * static_cast<unsigned>(i) : 5745 + 20 * static_cast<unsigned>(i - 28);
        counters.set_channel(ifindex, mhz, {-92, 0, 0, 0, 0}, {40, 25, 10});
    }

    kestrix_hw_info info{};
    info.radio_id = 1;
    info.band = KESTRIX_RADIO_BAND_5G;
    info.chip_type = 30;
    std::strncpy(info.ifname, "wlan1", sizeof info.ifname - 1);
    kestrix_hw_infos infos{};
    infos.revision = 295;
    infos.country_code = 276;
    infos.count = 1;
    infos.infos = &info;
    {
        global_config registry(infos);
        radio& r = *registry.get_radios().begin()->second;
        r.get_channels().set_current_info(
            {operating_mhz * 1000, operating_mhz * 1000, KESTRIX_CHANNEL_WIDTH_20, 0});
        radio_load load(r);
        // Full histories, as after a week of operation.
        for (int i = 0; i < 700; ++i) {
            now_ms += 1000;
            load.update_survey_information();
        }
        for (auto _ : state) {
            now_ms += 1000;
            load.update_survey_information();
            // The recorders keep every request and event; keep memory flat.
            if ((state.iterations() & 1023) == 0) {
                kernel.clear_requests();
                qor::runtime::clear_events();
            }
        }
        benchmark::DoNotOptimize(
            load.get_mean_channel_utilization_seconds(5, frequency::in_MHz(operating_mhz)));
    }
    qor::runtime::run_until_idle();
    set_kernel(nullptr);
}
BENCHMARK(radio_load_sample)->Arg(1)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
