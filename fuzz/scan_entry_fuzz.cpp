// Arbitrary attributes as one message of the driver's scan dump, through the
// entry callback into a scan table, and as a results announcement through the
// radio's reading of the scan parameters.
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "sim_kernel.hpp"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <kestrix/cpp_wrapper.hpp>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace qor::ostra_hal;

// One 5 GHz radio with its channel list, built once.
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
        owner->get_channels().update_channel_list_from_get_wiphy();
    }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<global_config> registry;
    radio* owner = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static fuzz_board board;
    qor::runtime::clear_logs();

    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc_size(size + 64), &nlmsg_free);
    if (!msg) return 0;
    if (genlmsg_put(msg.get(), 0, 0, 0x1c, 0, NLM_F_MULTI, NL80211_CMD_NEW_SCAN_RESULTS, 1) == nullptr)
        return 0;
    if (nlmsg_append(msg.get(), const_cast<std::uint8_t*>(data), size, NLMSG_ALIGNTO) != 0) return 0;

    qor::kestrix::owned<kestrix_scan_results_t> results;
    // The callback contains every failure itself.
    scan_dump dump(results->table);
    (void)process_scan_entry_cb(msg.get(), &dump);
    for (uint32_t i = 0; i < results->table.count; ++i) (void)results->table.entries[i].signal;

    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg.get());
        qor::kestrix::owned<kestrix_scan_parameter_t> params =
            qor::kestrix::owned<kestrix_scan_parameter_t>::adopt(board.owner->parse_scan_parameters(attrs));
    } catch (std::exception const&) {
        // Attributes libnl cannot parse are refused before the radio reads them.
    }
    return 0;
}
