// Arbitrary attributes of a driver's survey reply through a radio's load
// sampling, followed by the load queries over what was kept.
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_load.hpp"
#include "sim_kernel.hpp"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace qor::ostra_hal;

constexpr unsigned operating_khz = 5180000;

// One radio on a simulated kernel, built once: its registry asks the kernel
// for the country.
struct fuzz_board {
    fuzz_board() {
        set_kernel(&kernel);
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
        registry = std::make_unique<global_config>(infos);
        owner = registry->get_radios().begin()->second.get();
        owner->get_channels().set_current_info({operating_khz, operating_khz, KESTRIX_CHANNEL_WIDTH_20, 0});
        load = std::make_unique<radio_load>(*owner);
    }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<global_config> registry;
    radio* owner = nullptr;
    std::unique_ptr<radio_load> load;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static fuzz_board board;
    qor::runtime::clear_logs();
    qor::runtime::clear_events();

    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc_size(size + 64), &nlmsg_free);
    if (!msg) return 0;
    if (genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_SURVEY_RESULTS, 1) == nullptr) return 0;
    if (nlmsg_append(msg.get(), const_cast<std::uint8_t*>(data), size, NLMSG_ALIGNTO) != 0) return 0;

    frequency const f(operating_khz);
    try {
        // Three replies make the first airtime figures and aggregates.
        for (int i = 0; i < 3; ++i) board.load->process_survey_entry_cb(msg.get());
        (void)board.load->get_mean_channel_utilization_seconds(5, f);
        for (int interval : {1, 2, 60, 600}) (void)board.load->calculate_load_table(interval, 8, f);
    } catch (std::exception const&) {
        // A frequency without samples is the queries' own refusal; only crashes count.
    }
    return 0;
}
