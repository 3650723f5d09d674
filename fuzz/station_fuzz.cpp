// Arbitrary vendor data from the driver as the answer to an access point's
// GET_STA (first byte even) or GET_CONNECTED_STA_MLD (odd), through the
// readers of the client-information block and the multi-link client list.
// Bit 1 of the first byte puts the access point on 2.4 GHz instead of 5 GHz.
#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "sim_kernel.hpp"

#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// Builds one parameter record with its unused bytes zeroed. Nothing checks the payload's length
// against the record's array, so callers must pass one that fits.
kestrix_param param(uint32_t id, std::vector<uint8_t> const& payload) {
    kestrix_param record{};
    record.id = id;
    record.length = static_cast<uint16_t>(payload.size());
    std::memcpy(record.payload, payload.data(), payload.size());
    return record;
}

// The client the seeds name: 02:aa:00:00:00:01.
mac_addr const client(std::string("02:aa:00:00:00:01"));

struct setup {
    qor::sim::sim_kernel kernel;
    std::unique_ptr<global_config> registry;
    // The list handed to both access points refers to this vector's storage, so it must keep its
    // size after construction.
    std::vector<kestrix_param> params{param(param_own_mac, {2, 0, 0, 0, 0, 1}), param(param_enabled, {0})};
    kestrix_param_list list{};
    std::unique_ptr<role_ap> aps[2];

    setup() {
        qor::runtime::reset();
        set_kernel(&kernel);
        kernel.add_interface("wlan0", 4);
        kernel.add_interface("wlan1", 5);
        kestrix_hw_info hw[2]{};
        // Index 0 is the 5 GHz radio on wlan1 and index 1 the 2.4 GHz radio on wlan0. The loop
        // below and the choice of access point per input rely on this order.
        for (int i = 0; i < 2; ++i) {
            hw[i].radio_id = i;
            hw[i].band = i == 0 ? KESTRIX_RADIO_BAND_5G : KESTRIX_RADIO_BAND_2G4;
            hw[i].chip_type = 30;
            std::strcpy(hw[i].ifname, i == 0 ? "wlan1" : "wlan0");
        }
        kestrix_hw_infos infos{};
        infos.revision = 295;
        infos.country_code = 276;
        infos.count = 2;
        infos.infos = hw;
        registry = std::make_unique<global_config>(infos);
        list.count = static_cast<uint32_t>(params.size());
        list.size = static_cast<uint32_t>(params.size() * sizeof(kestrix_param));
        list.params = params.data();
        for (int i = 0; i < 2; ++i) {
            kestrix_cfg_station entry{};
            entry.role_id = i + 1;
            entry.opmode = KESTRIX_ROLE_OPMODE_AP;
            std::strcpy(entry.ifname, hw[i].ifname);
            entry.params = &list;
            radio& owner = registry->get_radio(i);
            kestrix_channel_info_t current{};
            // Frequencies are in kHz. 5180000 is channel 36, whose 80 MHz block is centred on
            // 5210000; at 20 MHz the centre equals the primary, hence 2412000 twice.
            current.primary_frequency = i == 0 ? 5180000 : 2412000;
            current.center_frequency = i == 0 ? 5210000 : 2412000;
            current.channel_width = i == 0 ? KESTRIX_CHANNEL_WIDTH_80 : KESTRIX_CHANNEL_WIDTH_20;
            // The radio gets its current channel before the access point on it is built, so the
            // role starts on a radio with a known band and width.
            owner.get_channels().set_current_info(current);
            aps[i] = std::make_unique<role_ap>(owner, entry);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static setup s;
    if (size == 0) return 0;
    bool const multi_link = (data[0] & 1) != 0;
    // Bit 1 picks the array index: 0x00 and 0x01 give the 5 GHz access point, 0x02 and 0x03 the
    // 2.4 GHz one. With bit 0, 0x03 means the multi-link query on 2.4 GHz.
    role_ap& ap = *s.aps[(data[0] >> 1) & 1];
    // A fresh, connected client each run: the multi-link reader only sets an unset mode.
    station connected(client);
    connected.set_connection_state(KESTRIX_STA_STATE_CONNECTED);
    // Assigning replaces the entry the previous input changed, as the setup is static and its
    // client tables outlive a run.
    ap.get_clients().insert_or_assign(client, connected);

    std::vector<std::uint8_t> const vendor_data(data + 1, data + size);
    unsigned const subcmd =
        multi_link ? MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD : MTK_NL80211_VENDOR_SUBCMD_GET_STA;
    qor::sim::message answer = qor::sim::message::vendor(subcmd);
    answer.put_data(NL80211_ATTR_VENDOR_DATA, vendor_data);
    // Scripted ahead of the update call below, which sends the matching vendor command and reads
    // these bytes as its reply.
    s.kernel.script_next(qor::sim::command::vendor(subcmd), qor::sim::outcome::reply(answer));
    qor::runtime::clear_logs();
    try {
        if (multi_link)
            ap.update_sta_mld_info(client);
        else
            ap.update_sta_info_for_mac(client);
    } catch (std::exception const&) {
    }
    // Runs whether or not the reader threw, so that recorded requests do not add up across inputs.
    s.kernel.clear_requests();
    return 0;
}
