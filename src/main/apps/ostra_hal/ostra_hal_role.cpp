/*
 * Keeps a role's interface identity and configuration, and produces station records for the role
 * itself and for single stations. The constructor and update_config both pass their configuration
 * entry through parameter_list, which rejects one without parameters. update_role_entry combines
 * the stored configuration with the radio's channel, stream count and band, while
 * station::get_kestrix_station_entry copies values already held. The interface index is looked up
 * when first needed and cached until reset_interface clears it.
 */
#include "ostra_hal_role.hpp"

#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace qor::ostra_hal {

namespace {

// The name may fill the array without a terminator, so the length search stops at the array's
// size.
std::string interface_name(char const (&text)[KESTRIX_IFNAME_SIZE]) {
    return std::string(text, strnlen(text, sizeof(text)));
}

kestrix_param_list const& parameter_list(kestrix_cfg_station const& entry) {
    if (entry.params == nullptr) {
        OSTRA_LOG_ERROR("Invalid param list given for role " << entry.role_id);
        throw kestrix_status_exception(-22);
    }
    return *entry.params;
}

}  // namespace

// Members are initialised in declaration order, whatever the order here, so config must stay
// declared before mac, which takes its address from it.
role::role(radio const& owner, kestrix_cfg_station const& entry)
    : id(entry.role_id),
      owner(owner),
      opmode(entry.opmode),
      name(interface_name(entry.ifname)),
      config(parameter_list(entry)),
      mac(config.at(param_own_mac).payload),
      mld_address(std::make_unique<mac_addr>()) {}

role::~role() = default;

unsigned role::get_ifindex() const {
    // Zero marks an index that is not known, so a lookup that yields 0 is repeated on the next
    // call.
    if (ifindex == 0) ifindex = kernel().if_nametoindex(name.c_str());
    return ifindex;
}

void role::update_config(kestrix_cfg_station const& entry, bool& changed) {
    config.update(parameter_list(entry), changed);
}

void role::update_config(kestrix_cfg_station const& entry) {
    bool changed = false;
    update_config(entry, changed);
}

// Clearing the index makes get_ifindex look the name up again, which is needed because a recreated
// interface gets a new index from the kernel.
void role::reset_interface() noexcept {
    clients.clear();
    ifindex = 0;
}

namespace {

// Building a std::string from a null pointer or streaming one is undefined behaviour, so null
// becomes an empty text.
char const* text_or_empty(char const* text) noexcept {
    return text != nullptr ? text : "";
}

// Per-stream rates in kbit/s of the highest mode, by band.
struct mode_rate {
    uint32_t mode;
    uint32_t rate_2g4;  // 0: the mode does not exist on the band
    uint32_t rate_5g;
};
// The order matters: calculate_max_ap_bitrate takes the first row whose bit is set, so a higher
// mode must stay above the lower ones.
constexpr mode_rate mode_rates[] = {
    {KESTRIX_MODE_BE, 344100, 1441200},
    {KESTRIX_MODE_AX, 286800, 1201000},
    {KESTRIX_MODE_AC, 0, 1083000},
    {KESTRIX_MODE_N, 200000, 150000},
};

// Turbo QAM per-stream rates in kbit/s.
constexpr uint32_t turbo_rate_20 = 96296;
constexpr uint32_t turbo_rate_40 = 200000;

// Capabilities of the interface's own entry, by band.
constexpr uint32_t own_caps_other = 0x17814;
constexpr uint32_t own_caps_2g4 = 0x37814;
constexpr uint32_t own_caps_5g = 0x57814;
constexpr uint32_t own_caps_common = 0xC0A80000;
constexpr int16_t rssi_not_measured = 32767;

}  // namespace

// The emlmr and nstr arguments are logged and add no bit. An AP with flag_b gets AP and STR; a
// client with both flags gets EMLSR and STR without the AP bit.
uint32_t role::evaluate_mlo_caps(bool is_client, bool emlmr, bool flag_a, bool flag_b, bool nstr) {
    if (emlmr) OSTRA_LOG_ERROR("Received unsupported MLO-mode: emlmr");
    if (nstr) OSTRA_LOG_ERROR("Received unsupported MLO-mode: nstr");
    uint32_t mode = is_client ? 0u : uint32_t{KESTRIX_MLO_MODE_AP};
    if (flag_a) mode |= KESTRIX_MLO_MODE_EMLSR;
    if (flag_b) mode |= KESTRIX_MLO_MODE_STR;
    // A link without either flag is a plain AP link, also for a client.
    return mode == 0 ? uint32_t{KESTRIX_MLO_MODE_AP} : mode;
}

// The mode is a bit mask: AX with N on 5 GHz and 2 streams uses the AX row, 1201000 * 2 = 2402000
// kbit/s. An unsupported band or mode is logged and gives 0.
uint32_t role::calculate_max_ap_bitrate(unsigned char band, unsigned int wlan_mode, unsigned char streams) {
    if (band != KESTRIX_RADIO_BAND_2G4 && band != KESTRIX_RADIO_BAND_5G) {
        OSTRA_LOG_ERROR("Unsupported band: " << text_or_empty(kestrix_str_radio_band(band)));
        return 0;
    }
    for (mode_rate const& row : mode_rates) {
        if ((wlan_mode & row.mode) == 0) continue;
        uint32_t const rate = band == KESTRIX_RADIO_BAND_2G4 ? row.rate_2g4 : row.rate_5g;
        // Ends the search instead of trying a lower row: AC together with N on 2.4 GHz gives 0,
        // not the N rate.
        if (rate == 0) break;
        return rate * streams;
    }
    uint32_t const shown = (wlan_mode & KESTRIX_MODE_AC) != 0 ? uint32_t{KESTRIX_MODE_AC} : wlan_mode;
    OSTRA_LOG_ERROR("WLAN mode not supported: " << text_or_empty(kestrix_str_wlan_mode(shown)));
    return 0;
}

// Two streams at 40 MHz give 400000 kbit/s; a width other than 20 or 40 MHz is logged and gives 0.
uint32_t role::calculate_max_rate_turbo(unsigned char streams, unsigned short width) {
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_20:
            return streams * turbo_rate_20;
        case KESTRIX_CHANNEL_WIDTH_40:
            return streams * turbo_rate_40;
        default:
            OSTRA_LOG_ERROR("BW not supported at 2.4 GHz!");
            return 0;
    }
}

// The connection state and the two T2LM fields are not written here, so the caller's values remain
// in them.
void role::update_role_entry(kestrix_station_entry_t& entry) {
    entry.wlan_mode = param_value<uint32_t>(config.at(param_wlan_mode));
    entry.security = config.at(param_security_code).payload[0];
    mac.copy_to_kestrix_mac(entry.mac);
    entry.rssi = rssi_not_measured;
    entry.signal_quality = -1;
    entry.channel_info = owner.get_channels().get_kestrix_channel_info();
    auto const streams = static_cast<uint8_t>(owner.get_nss());
    entry.streams_tx = streams;
    entry.streams_rx = streams;
    uint32_t const rate = calculate_max_ap_bitrate(owner.get_band(), entry.wlan_mode, streams);
    entry.rate_tx_max = rate;
    entry.rate_rx_max = rate;
    entry.rate_tx_current = 0;
    entry.rate_rx_current = 0;
    uint32_t caps = own_caps_other;
    if (owner.get_band() == KESTRIX_RADIO_BAND_2G4) caps = own_caps_2g4;
    if (owner.get_band() == KESTRIX_RADIO_BAND_5G) caps = own_caps_5g;
    // The band value and the common bits do not overlap: 5 GHz gives 0x57814 | 0xC0A80000 =
    // 0xC0AD7814.
    entry.capabilities = caps | own_caps_common;
    // Has to come before the MLO fields are copied, or a first call would hand out the not-read
    // marker without having tried a read.
    if (mlo_mode == mlo_mode_not_read) update_mlo_info();
    entry.mlo_mode = mlo_mode;
    mld_address->copy_to_kestrix_mac(entry.mld_mac);
    entry.mlo_link_id = mlo_link_id;
}

std::string station::get_channel_info_string() const {
    return text_or_empty(kestrix_str_channel_info(&channel_info));
}

// Copies held values without asking the driver; unlike role::update_role_entry it also fills the
// connection state and the T2LM fields.
void station::get_kestrix_station_entry(kestrix_station_entry_t& entry) const noexcept {
    entry.connection_state = connection_state;
    entry.wlan_mode = wlan_mode;
    entry.security = wlan_security;
    mac.copy_to_kestrix_mac(entry.mac);
    entry.rssi = signal_rssi;
    entry.signal_quality = signal_quality;
    entry.channel_info = channel_info;
    entry.rate_tx_max = rate_tx_max;
    entry.rate_rx_max = rate_rx_max;
    entry.rate_tx_current = rate_tx_current;
    entry.rate_rx_current = rate_rx_current;
    entry.streams_tx = streams_tx;
    entry.streams_rx = streams_rx;
    entry.capabilities = station_capabilities;
    mld_mac.copy_to_kestrix_mac(entry.mld_mac);
    entry.mlo_mode = mlo_mode;
    entry.mlo_link_id = mlo_link_id;
    entry.mlo_link_t2lm_ul = mlo_link_t2lm_ul;
    entry.mlo_link_t2lm_dl = mlo_link_t2lm_dl;
}

// The unsigned{} conversions keep eight-bit numbers from being printed as characters.
std::ostream& operator<<(std::ostream& os, station const& client) {
    return os << "MAC: " << client.get_mac() << '\n'
              << "connection_state: " << text_or_empty(kestrix_str_sta_state(client.get_connection_state()))
              << '\n'
              << "wlan_mode: " << text_or_empty(kestrix_str_wlan_mode(client.get_wlan_mode())) << '\n'
              << "wlan_security: " << text_or_empty(kestrix_str_security(client.get_wlan_security())) << '\n'
              << "signal_quality: " << client.get_signal_quality() << '\n'
              << "channel_info: " << client.get_channel_info_string() << '\n'
              << "rx_signal_strength: " << client.get_signal_rssi() << '\n'
              << "tx_max: " << client.get_rate_tx_max() << '\n'
              << "tx_cur: " << client.get_rate_tx_current() << '\n'
              << "rx_max: " << client.get_rate_rx_max() << '\n'
              << "rx_cur: " << client.get_rate_rx_current() << '\n'
              << "tx_streams: " << unsigned{client.get_streams_tx()} << '\n'
              << "rx_streams: " << unsigned{client.get_streams_rx()} << '\n'
              << "caps " << text_or_empty(kestrix_str_capabilities(client.get_station_capabilities())) << '\n'
              << "mld_mac: " << client.get_mld_mac() << '\n'
              << "mlo_mode: " << text_or_empty(kestrix_str_mlo_mode(client.get_mlo_mode())) << '\n'
              << "mlo_link_id: " << text_or_empty(kestrix_str_id(client.get_mlo_link_id())) << '\n'
              << "mlo_link_t2lm_ul: " << unsigned{client.get_mlo_link_t2lm_ul()} << '\n'
              << "mlo_link_t2lm_dl: " << unsigned{client.get_mlo_link_t2lm_dl()} << '\n';
}

// Tells what the configuration asks for, not whether the interface is running; is_up answers that
// separately.
bool role::is_enabled() const {
    return config.at(param_enabled).payload[0] != 0;
}

// Printing may trigger a kernel lookup through get_ifindex. The state shows configuration first,
// then operation: "enabled/inactive" is a role switched on in the configuration that is not up.
std::ostream& operator<<(std::ostream& os, role const& r) {
    char const* const opmode = kestrix_str_role_opmode(r.get_opmode());
    os << "role " << r.get_id() << '\n'
       << "name: " << r.get_name() << ", idx: " << r.get_ifindex() << ", opmode: " << (opmode ? opmode : "")
       << ", mac: " << r.get_mac() << ", state: " << (r.is_enabled() ? "enabled" : "disabled") << "/"
       << (r.is_up() ? "active" : "inactive");
    return os;
}

}  // namespace qor::ostra_hal
