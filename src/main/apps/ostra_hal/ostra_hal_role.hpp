// What an access point and a station-mode interface share: identity, the
// interface, the configured parameters and the multi-link data.
#pragma once

#include "ostra_hal_config.hpp"
#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>

#include <climits>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>

namespace qor::ostra_hal {

class radio;

// A client of an interface: what the daemon is told about it. The events
// create and advance it; the details are refreshed from the driver whenever
// the daemon asks for the client.
class station {
public:
    explicit station(mac_addr const& client) noexcept : mac(client) {}

    mac_addr const& get_mac() const noexcept { return mac; }
#define OSTRA_STATION_FIELD(type, field)           \
    type const& get_##field() const noexcept {     \
        return field;                              \
    }                                              \
    void set_##field(type const& value) noexcept { \
        field = value;                             \
    }
    OSTRA_STATION_FIELD(uint32_t, connection_state)
    OSTRA_STATION_FIELD(uint32_t, wlan_mode)
    OSTRA_STATION_FIELD(uint8_t, wlan_security)
    OSTRA_STATION_FIELD(int16_t, signal_quality)
    OSTRA_STATION_FIELD(kestrix_channel_info_t, channel_info)
    OSTRA_STATION_FIELD(int16_t, signal_rssi)
    OSTRA_STATION_FIELD(uint32_t, rate_tx_max)
    OSTRA_STATION_FIELD(uint32_t, rate_tx_current)
    OSTRA_STATION_FIELD(uint32_t, rate_rx_max)
    OSTRA_STATION_FIELD(uint32_t, rate_rx_current)
    OSTRA_STATION_FIELD(uint8_t, streams_tx)
    OSTRA_STATION_FIELD(uint8_t, streams_rx)
    OSTRA_STATION_FIELD(uint32_t, station_capabilities)
    OSTRA_STATION_FIELD(mac_addr, mld_mac)
    OSTRA_STATION_FIELD(uint32_t, mlo_mode)
    OSTRA_STATION_FIELD(int32_t, mlo_link_id)
    OSTRA_STATION_FIELD(uint8_t, mlo_link_t2lm_ul)
    OSTRA_STATION_FIELD(uint8_t, mlo_link_t2lm_dl)
#undef OSTRA_STATION_FIELD

    std::string get_channel_info_string() const;
    void get_kestrix_station_entry(kestrix_station_entry_t& entry) const noexcept;

private:
    mac_addr mac;
    uint32_t connection_state = KESTRIX_STA_STATE_AUTHENTICATED;
    uint32_t wlan_mode = 0;
    uint8_t wlan_security = 0;
    int16_t signal_quality = 0;
    kestrix_channel_info_t channel_info{};
    int16_t signal_rssi = 0;
    uint32_t rate_tx_max = 0;
    uint32_t rate_tx_current = 0;
    uint32_t rate_rx_max = 0;
    uint32_t rate_rx_current = 0;
    uint8_t streams_tx = 0;
    uint8_t streams_rx = 0;
    uint32_t station_capabilities = 0;
    mac_addr mld_mac;
    uint32_t mlo_mode = KESTRIX_MLO_MODE_NONE;
    int32_t mlo_link_id = KESTRIX_ID_NONE;
    uint8_t mlo_link_t2lm_ul = 0;
    uint8_t mlo_link_t2lm_dl = 0;
};

std::ostream& operator<<(std::ostream& os, station const& client);

// MLO mode until the driver has been asked.
constexpr uint32_t mlo_mode_not_read = KESTRIX_MLO_MODE_NOT_READ;

class role {
public:
    role(radio const& owner, kestrix_cfg_station const& entry);
    role(role const&) = delete;
    role& operator=(role const&) = delete;
    virtual ~role() = 0;

    // Fills the entry for a client of this interface, or for the interface
    // itself when the MAC is no client of it.
    virtual void update_station(mac_addr const& client, kestrix_station_entry_t& entry) = 0;
    virtual void update_mlo_info() = 0;

    int get_id() const noexcept { return id; }
    radio const& get_radio() const noexcept { return owner; }
    unsigned char get_opmode() const noexcept { return opmode; }
    std::string const& get_name() const noexcept { return name; }
    wlan_config const& get_config() const noexcept { return config; }
    mac_addr const& get_mac() const noexcept { return mac; }

    // Set from the driver's BSS state.
    bool is_up() const noexcept { return up; }
    void set_up(bool running) noexcept { up = running; }

    uint8_t get_mld_group() const noexcept { return mld_group; }
    void set_mld_group(uint8_t group) noexcept { mld_group = group; }
    mac_addr const& get_mld_address() const noexcept { return *mld_address; }
    int get_mlo_link_id() const noexcept { return mlo_link_id; }
    uint32_t get_mlo_mode() const noexcept { return mlo_mode; }

    // Looked up on first use; 0 while the interface does not exist.
    unsigned get_ifindex() const;
    void update_from_new_interface(unsigned int index) noexcept { ifindex = index; }

    void update_config(kestrix_cfg_station const& entry, bool& changed);
    void update_config(kestrix_cfg_station const& entry);

    using client_table = std::unordered_map<mac_addr, station>;
    client_table& get_clients() noexcept { return clients; }
    client_table const& get_clients() const noexcept { return clients; }

    bool role_supports_mlo() const noexcept { return !config.mld_links().empty(); }
    // The interface went away: its clients and its index with it.
    void reset_interface() noexcept;

    // The MLO mode code from the driver's multi-link flags.
    static uint32_t evaluate_mlo_caps(bool is_client, bool emlmr, bool flag_a, bool flag_b, bool nstr);
    // kbit/s; 0 after an error line when the mode or band has no rate.
    static uint32_t calculate_max_ap_bitrate(unsigned char band, unsigned int wlan_mode,
                                             unsigned char streams);
    static uint32_t calculate_max_rate_turbo(unsigned char streams, unsigned short width);
    // The entry that describes the interface itself.
    void update_role_entry(kestrix_station_entry_t& entry);

    // Whether parameter 5 is set; std::out_of_range without it.
    bool is_enabled() const;

protected:
    void set_mlo(mac_addr const& address, int link_id, uint32_t mode) {
        *mld_address = address;
        mlo_link_id = link_id;
        mlo_mode = mode;
    }
    void set_mlo_mode(uint32_t mode) noexcept { mlo_mode = mode; }

    int id;
    radio const& owner;
    unsigned char opmode;
    std::string name;
    wlan_config config;
    mac_addr mac;
    bool up = false;
    client_table clients;
    uint8_t mld_group = 0;
    std::unique_ptr<mac_addr> mld_address;
    int mlo_link_id = 0;
    uint32_t mlo_mode = mlo_mode_not_read;
    mutable unsigned ifindex = 0;
};

std::ostream& operator<<(std::ostream& os, role const& r);

}  // namespace qor::ostra_hal
