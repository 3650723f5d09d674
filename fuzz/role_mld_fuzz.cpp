// Arbitrary vendor data from the driver as the answer to an access point's
// GET_AP_MLD (first byte even) or a station uplink's GET_APCLI_MLD (odd),
// through the roles' readers of the nested multi-link records.
#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"
#include "sim_kernel.hpp"

#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// Builds one parameter record whose unset bytes stay zero. The payload is copied without a length
// check, so it must fit the record's fixed payload array; the six-byte MAC below gives length 6.
kestrix_param param(uint32_t id, std::vector<uint8_t> const& payload) {
    kestrix_param record{};
    record.id = id;
    record.length = static_cast<uint16_t>(payload.size());
    std::memcpy(record.payload, payload.data(), payload.size());
    return record;
}

// One radio with an access point and an uplink that both have links.
struct setup {
    // Declared first, so it is destroyed last: the registry and the roles below are torn down
    // while the simulated kernel they were built on still exists.
    qor::sim::sim_kernel kernel;
    std::unique_ptr<global_config> registry;
    std::vector<kestrix_param> params{param(param_own_mac, {2, 0, 0, 0, 0, 1}), param(param_enabled, {0}),
                                      param(param_mld_links, {2, 0, 0, 0})};
    // Points into the vector above, so params must not grow once the constructor has filled this
    // in.
    kestrix_param_list list{};
    std::unique_ptr<role_ap> ap;
    std::unique_ptr<role_sta> uplink;

    setup() {
        qor::runtime::reset();
        // The simulated kernel and its two interfaces have to be in place before the registry and
        // the roles are built, since these are constructed against whatever kernel is set.
        set_kernel(&kernel);
        kernel.add_interface("wlan1", 5);
        kernel.add_interface("apcli1", 6);
        kestrix_hw_info hw{};
        hw.radio_id = 0;
        hw.band = KESTRIX_RADIO_BAND_5G;
        hw.chip_type = 30;
        std::strcpy(hw.ifname, "wlan1");
        kestrix_hw_infos infos{};
        infos.revision = 295;
        infos.country_code = 276;
        infos.count = 1;
        infos.infos = &hw;
        registry = std::make_unique<global_config>(infos);
        list.count = static_cast<uint32_t>(params.size());
        list.size = static_cast<uint32_t>(params.size() * sizeof(kestrix_param));
        list.params = params.data();
        kestrix_cfg_station entry{};
        entry.role_id = 1;
        entry.opmode = KESTRIX_ROLE_OPMODE_AP;
        std::strcpy(entry.ifname, "wlan1");
        entry.params = &list;
        radio& owner = registry->get_radio(0);
        ap = std::make_unique<role_ap>(owner, entry);
        // The same entry is reused for the uplink: only the interface name and the operating mode
        // change, so both roles share role id 1 and the parameter list.
        std::strcpy(entry.ifname, "apcli1");
        entry.opmode = KESTRIX_ROLE_OPMODE_STA;
        uplink = std::make_unique<role_sta>(owner, entry);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Built on the first call and kept, so whatever one input leaves in the roles is still there
    // for the next.
    static setup s;
    if (size == 0) return 0;
    bool const uplink = (data[0] & 1) != 0;
    std::vector<std::uint8_t> const vendor_data(data + 1, data + size);
    unsigned const subcmd =
        uplink ? MTK_NL80211_VENDOR_SUBCMD_GET_APCLI_MLD : MTK_NL80211_VENDOR_SUBCMD_GET_AP_MLD;
    qor::sim::message answer = qor::sim::message::vendor(subcmd);
    answer.put_data(NL80211_ATTR_VENDOR_DATA, vendor_data);
    // The answer must be scripted before the role asks for it. First byte 0x03 is odd, so the
    // bytes after it answer the uplink's query.
    s.kernel.script_next(qor::sim::command::vendor(subcmd), qor::sim::outcome::reply(answer));
    qor::runtime::clear_logs();
    try {
        if (uplink)
            s.uplink->update_mlo_info();
        else
            s.ap->update_mlo_info();
    } catch (std::exception const&) {
    }
    // Reached after a refused answer too, since the catch above swallows the exception; without it
    // the recorded requests would pile up over a long run.
    s.kernel.clear_requests();
    return 0;
}
