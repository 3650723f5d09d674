// An access point's view of the driver: its AP MLD and the details the
// driver holds of each client (GET_STA, the connected MLD table).
#include "ostra_hal_role_ap.hpp"

#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/handlers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qor::ostra_hal {

namespace {

// GET_AP_MLD and its answer.
constexpr int ap_mld_attr_group = 2;
constexpr int ap_mld_attr_address = 3;
constexpr int ap_mld_attr_links = 5;
constexpr int ap_mld_link_attr_mac = 6;
constexpr int ap_mld_link_attr_id = 7;
constexpr int ap_mld_link_attr_emlmr = 10;
constexpr int ap_mld_link_attr_flag_a = 11;
constexpr int ap_mld_link_attr_flag_b = 12;
constexpr int ap_mld_link_attr_nstr = 13;
constexpr int ap_mld_attr_max = 13;

struct ap_mld_answer {
    mac_addr const& own;
    std::optional<mac_addr> address;
    std::optional<int> link_id;
    uint32_t mode = 0;
};

int read_ap_mld(nl_msg* msg, void* context) noexcept {
    auto& answer = *static_cast<ap_mld_answer*>(context);
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        auto const data = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), ap_mld_attr_max);
        if (!data || attr_at(*data, ap_mld_attr_group) == nullptr) return NL_SKIP;
        auto const address = attr_mac(*data, ap_mld_attr_address);
        nlattr const* links = attr_at(*data, ap_mld_attr_links);
        if (!address || links == nullptr) return NL_SKIP;
        nlattr* link = nullptr;
        int rest = 0;
        nla_for_each_nested(link, links, rest) {
            auto const entry = parse_nested(link, ap_mld_attr_max);
            if (!entry) continue;
            auto const link_mac = attr_mac(*entry, ap_mld_link_attr_mac);
            auto const link_id = attr_u8(*entry, ap_mld_link_attr_id);
            if (!link_mac || *link_mac != answer.own || !link_id) continue;
            answer.address = *address;
            answer.link_id = *link_id;
            answer.mode = role::evaluate_mlo_caps(false, attr_at(*entry, ap_mld_link_attr_emlmr) != nullptr,
                                                  attr_at(*entry, ap_mld_link_attr_flag_a) != nullptr,
                                                  attr_at(*entry, ap_mld_link_attr_flag_b) != nullptr,
                                                  attr_at(*entry, ap_mld_link_attr_nstr) != nullptr);
            break;
        }
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to read the AP MLD: " << e.what());
    }
    return NL_SKIP;
}

}  // namespace

void role_ap::update_mlo_info() {
    if (!role_supports_mlo()) return;
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_GET_AP_MLD, get_ifindex());
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_u8(msg.get(), ap_mld_attr_group, mld_group) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR("Failed to build GET AP MLD request: ");
        throw kestrix_status_exception(status_failure);
    }
    ap_mld_answer answer{mac, std::nullopt, std::nullopt, 0};
    socket.send_sync(std::move(msg), read_ap_mld, &answer);
    if (answer.address && answer.link_id) set_mlo(*answer.address, *answer.link_id, answer.mode);
}

namespace {

// The driver's client-information block of GET_STA, by byte offset.
namespace sta_block {
constexpr std::size_t mac = 0;
constexpr std::size_t bandwidth = 8;
constexpr std::size_t bandwidth_other = 9;
constexpr std::size_t rssi = 48;
constexpr std::size_t rssi_count = 4;
constexpr std::size_t tx_rate = 56;
constexpr std::size_t rx_rate = 64;
constexpr std::size_t mld_mac = 74;
constexpr std::size_t security = 304;
constexpr std::size_t phy_mode = 312;
constexpr std::size_t phy_caps = 316;
constexpr std::size_t streams = 320;
constexpr std::size_t max_rate = 328;
constexpr std::size_t turbo = 367;
constexpr std::size_t link_id = 370;
constexpr std::size_t t2lm_ul = 371;
constexpr std::size_t t2lm_dl = 372;
// Everything read lies below this; a shorter block is not the driver's.
constexpr std::size_t min_size = 379;
}  // namespace sta_block

constexpr int sta_info_attr_max = 7;
constexpr int sta_info_attr_block = 2;

constexpr int sta_mld_attr_max = 37;
constexpr int sta_mld_attr_emlmr = 3;
constexpr int sta_mld_attr_flag_a = 4;
constexpr int sta_mld_attr_flag_b = 5;
constexpr int sta_mld_attr_nstr = 6;
constexpr int sta_mld_attr_entries = 8;
constexpr int sta_mld_entry_attr_mac = 9;

// Capability bits of the client entry.
constexpr uint32_t cap_turbo_qam = 0x400000;
constexpr uint32_t cap_band_5g = 0x40000;
constexpr uint32_t cap_band_other = 0x20000;
constexpr uint32_t cap_multi_link = 0x10000000;

struct flag_byte {
    uint32_t bit;
    std::size_t offset;
};
constexpr flag_byte capability_bytes[] = {
    {0x10, 349},     {0x20, 350},      {0x40, 351},       {0x80, 352},       {0x100, 353},
    {0x200, 354},    {0x400, 355},     {0x800, 356},      {0x1000, 308},     {0x2000, 357},
    {0x4000, 358},   {0x8000, 359},    {0x10000, 360},    {0x80000, 378},    {0x100000, 365},
    {0x200000, 366}, {0x2000000, 348}, {0x40000000, 310}, {0x80000000, 309},
};

struct security_row {
    uint32_t driver;
    uint8_t security;
    uint32_t bit;
};
constexpr security_row security_rows[] = {
    {0, KESTRIX_SECURITY_WPA2_PSK, 0},
    {1, KESTRIX_SECURITY_WPA3_SAE, 0x4},
    {2, KESTRIX_SECURITY_OWE, 0x800000},
    {3, KESTRIX_SECURITY_WPA3_SAE_EXT_KEY, 0x1000000},
};

constexpr uint16_t station_widths[] = {KESTRIX_CHANNEL_WIDTH_20, KESTRIX_CHANNEL_WIDTH_40,
                                       KESTRIX_CHANNEL_WIDTH_80, KESTRIX_CHANNEL_WIDTH_160};

uint32_t wlan_mode_of(uint32_t phy_mode, uint32_t caps, unsigned char band) {
    bool const on_2g4 = band == KESTRIX_RADIO_BAND_2G4;
    bool const on_5g = band == KESTRIX_RADIO_BAND_5G;
    uint32_t mode = 0;
    if ((caps & 0x4) != 0 || phy_mode == 4) mode |= on_2g4 ? KESTRIX_MODE_N : KESTRIX_MODE_AC;
    if ((caps & 0x3) != 0 || phy_mode == 2 || phy_mode == 3) mode |= KESTRIX_MODE_N;
    if ((caps & 0x1C0) != 0) mode |= KESTRIX_MODE_BE;
    if ((caps & 0x38) != 0) mode |= KESTRIX_MODE_AX;
    if (phy_mode == 1) mode |= on_5g ? KESTRIX_MODE_A : KESTRIX_MODE_G;
    if (phy_mode == 0) mode |= KESTRIX_MODE_B;
    if (mode == 0) mode = on_5g ? KESTRIX_MODE_A : KESTRIX_MODE_B;
    return mode;
}

int16_t signal_quality_of(int rssi) noexcept {
    if (rssi < -100) return 10;
    if (rssi < -80) return 30;
    if (rssi < -60) return 50;
    if (rssi < -50) return 70;
    return 100;
}

// Mbit/s to kbit/s; a figure no radio reaches stays the largest one.
uint32_t kbits_of(uint32_t mbits) noexcept {
    constexpr uint32_t limit = UINT32_MAX / 1000;
    return mbits > limit ? UINT32_MAX : mbits * 1000;
}

// The block is long enough for every offset read.
void read_sta_block(byte_view const block, role_ap& ap) {
    mac_addr const client(block.data() + sta_block::mac);
    auto const found = ap.get_clients().find(client);
    if (found == ap.get_clients().end()) {
        OSTRA_LOG_WARNING("unknown station - continue (" << client << ")");
        return;
    }
    station& sta = found->second;
    unsigned char const band = ap.get_radio().get_band();
    bool const on_2g4 = band == KESTRIX_RADIO_BAND_2G4;
    uint32_t const phy_mode = *block.le32(sta_block::phy_mode);
    uint32_t const phy_caps = *block.le32(sta_block::phy_caps);
    sta.set_wlan_mode(wlan_mode_of(phy_mode, phy_caps, band));

    uint8_t const bandwidth = *block.u8(sta_block::bandwidth);
    uint8_t const width_code = std::max(bandwidth, *block.u8(sta_block::bandwidth_other));
    if (width_code >= std::size(station_widths)) {
        OSTRA_LOG_WARNING("undefined band width retrieved from driver: " << unsigned{bandwidth}
                                                                         << " - continue");
        return;
    }
    sta.set_channel_info(
        ap.get_radio().get_channels().get_station_kestrix_channel_info(station_widths[width_code]));

    int rssi = INT8_MIN;
    for (std::size_t i = 0; i < sta_block::rssi_count; ++i)
        rssi = std::max<int>(rssi, *block.s8(sta_block::rssi + i));
    sta.set_signal_rssi(static_cast<int16_t>(rssi));
    sta.set_signal_quality(signal_quality_of(rssi));

    sta.set_rate_tx_current(kbits_of(*block.le32(sta_block::tx_rate)));
    sta.set_rate_rx_current(kbits_of(*block.le32(sta_block::rx_rate)));
    uint32_t const max_rate = kbits_of(*block.le32(sta_block::max_rate));
    sta.set_rate_tx_max(max_rate);
    sta.set_rate_rx_max(max_rate);
    uint8_t const streams = *block.u8(sta_block::streams);
    sta.set_streams_tx(streams);
    sta.set_streams_rx(streams);

    uint32_t caps = 0;
    uint32_t const security = *block.le32(sta_block::security);
    for (security_row const& row : security_rows)
        if (row.driver == security) {
            sta.set_wlan_security(row.security);
            caps |= row.bit;
        }
    for (flag_byte const& flag : capability_bytes)
        if (*block.u8(flag.offset) != 0) caps |= flag.bit;

    if (on_2g4 && *block.u8(sta_block::turbo) != 0) {
        caps |= cap_turbo_qam;
        if (phy_mode >= 2 && phy_mode <= 4) {
            uint32_t const turbo =
                role::calculate_max_rate_turbo(streams, sta.get_channel_info().channel_width);
            sta.set_rate_tx_max(turbo);
            sta.set_rate_rx_max(turbo);
        }
    }
    caps |= band == KESTRIX_RADIO_BAND_5G ? cap_band_5g : cap_band_other;

    mac_addr const mld(block.data() + sta_block::mld_mac);
    if (mld != mac_addr()) {
        caps |= cap_multi_link;
        sta.set_mld_mac(mld);
        sta.set_mlo_link_id(*block.u8(sta_block::link_id));
        sta.set_mlo_link_t2lm_ul(*block.u8(sta_block::t2lm_ul));
        sta.set_mlo_link_t2lm_dl(*block.u8(sta_block::t2lm_dl));
    }
    sta.set_station_capabilities(caps);
}

int callback_failure(char const* what) noexcept {
    try {
        throw;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Error while updating " << what << ": " << e.status());
        return e.status();
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Unknown error while updating " << what << ": " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Unknown error while updating " << what << ": unknown exception");
    }
    return status_failure;
}

int get_sta_info_for_mac_cb(nl_msg* msg, void* context) noexcept {
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        auto const data = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), sta_info_attr_max);
        if (!data) return NL_SKIP;
        auto const block = attr_bytes(*data, sta_info_attr_block);
        if (!block) return NL_SKIP;
        if (block->size() < sta_block::min_size) {
            OSTRA_LOG_WARNING("client information from driver too short: " << block->size()
                                                                           << " bytes - continue");
            return NL_SKIP;
        }
        read_sta_block(*block, *static_cast<role_ap*>(context));
        return NL_SKIP;
    } catch (...) {
        return callback_failure("client info");
    }
}

struct sta_mld_query {
    role_ap& ap;
    mac_addr const& client;
};

int get_sta_mld_info_cb(nl_msg* msg, void* context) noexcept {
    auto const& query = *static_cast<sta_mld_query*>(context);
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        auto const data = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), sta_mld_attr_max);
        if (!data) return NL_SKIP;
        nlattr const* entries = attr_at(*data, sta_mld_attr_entries);
        if (entries == nullptr) return NL_SKIP;
        uint32_t const mode = role::evaluate_mlo_caps(true, attr_at(*data, sta_mld_attr_emlmr) != nullptr,
                                                      attr_at(*data, sta_mld_attr_flag_a) != nullptr,
                                                      attr_at(*data, sta_mld_attr_flag_b) != nullptr,
                                                      attr_at(*data, sta_mld_attr_nstr) != nullptr);
        nlattr* entry = nullptr;
        int rest = 0;
        nla_for_each_nested(entry, entries, rest) {
            auto const fields = parse_nested(entry, sta_mld_attr_max);
            if (!fields) continue;
            auto const address = attr_mac(*fields, sta_mld_entry_attr_mac);
            if (!address || *address != query.client) continue;
            auto const found = query.ap.get_clients().find(*address);
            if (found == query.ap.get_clients().end() ||
                found->second.get_mlo_mode() != KESTRIX_MLO_MODE_NONE)
                continue;
            found->second.set_mlo_mode(mode);
            break;
        }
        return NL_SKIP;
    } catch (...) {
        return callback_failure("client mld info");
    }
}

// Opens the vendor data of a request that carries attributes; the caller
// closes it.
nlattr* open_vendor_data(nl_msg_wrapper& msg, char const* command) {
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr) {
        OSTRA_LOG_ERROR("Failed to build vendor command: " << command);
        throw kestrix_status_exception(status_failure);
    }
    return nest;
}

}  // namespace

void role_ap::update_sta_info_for_mac(mac_addr const& client) {
    static constexpr char command[] = "MTK_NL80211_VENDOR_SUBCMD_GET_STA";
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_GET_STA, get_ifindex());
    nlattr* nest = open_vendor_data(msg, command);
    if (nla_put(msg.get(), mtk_vendor_attr_sta_mac, 6, client.bytes().data()) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR("Failed to build vendor command: " << command);
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg), get_sta_info_for_mac_cb, this);
}

void role_ap::update_sta_mld_info(mac_addr const& client) {
    static constexpr char command[] = "MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD";
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg =
        socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD, get_ifindex());
    nlattr* nest = open_vendor_data(msg, command);
    if (nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR("Failed to build vendor command: " << command);
        throw kestrix_status_exception(status_failure);
    }
    sta_mld_query query{*this, client};
    socket.send_sync(std::move(msg), get_sta_mld_info_cb, &query);
}

void role_ap::update_station(mac_addr const& client, kestrix_station_entry_t& entry) {
    client.copy_to_kestrix_mac(entry.mac);
    if (clients.count(client) == 0) {
        entry.connection_state = KESTRIX_STA_STATE_NONE;
        update_role_entry(entry);
        return;
    }
    update_sta_info_for_mac(client);
    // The callbacks neither add nor remove clients.
    station const& known = clients.at(client);
    if (known.get_connection_state() == KESTRIX_STA_STATE_CONNECTED &&
        known.get_mlo_mode() == KESTRIX_MLO_MODE_NONE)
        update_sta_mld_info(client);
    known.get_kestrix_station_entry(entry);
}

}  // namespace qor::ostra_hal
