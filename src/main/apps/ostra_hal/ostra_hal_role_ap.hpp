// An access-point BSS of a radio.
#pragma once

#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_role.hpp"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace qor::ostra_hal {

class hal_hapd_global_control;

// The driver's event record of a new client.
struct _qor_new_sta_info_event {
    uint8_t mac[6];
    uint8_t is_mlo;         // a link of a multi-link client
    uint8_t assoc_pending;  // zero: the multi-link client is connected already
    uint8_t mld_mac[6];
    uint8_t link_id;
    uint8_t reserved;
};
static_assert(sizeof(_qor_new_sta_info_event) == 16);

class role_ap : public role, public hapd_event_sink {
public:
    role_ap(radio const& owner, kestrix_cfg_station const& entry);
    ~role_ap() override;

    void update_station(mac_addr const& client, kestrix_station_entry_t& entry) override;
    // Refresh a known client's details and multi-link mode from the driver.
    void update_sta_info_for_mac(mac_addr const& client);
    void update_sta_mld_info(mac_addr const& client);
    void update_mlo_info() override;

    // The role's own table already holds the new values.
    void apply_config(wlan_config const& new_list, hal_hapd_global_control& global);
    void update_hapd(wlan_config const& new_list, hal_hapd_global_control& global);
    // Whether the new list changes what only a restart of the BSS applies.
    bool does_diff_require_restart(wlan_config const& new_list) const;
    static bool does_feature_diff_require_restart(uint32_t features) noexcept;

    // Uninitialized while the BSS is not added to hostapd.
    hapd_state get_hapd_state() const;
    bool is_hapd_enabled() const { return get_hapd_state() == hapd_state::enabled; }
    // Up, configured enabled and enabled in hostapd agree; std::out_of_range
    // without parameter 5.
    bool check_state() const;
    // Throws 0x80000001 while hostapd has the BSS disabled, -16 while it is busy.
    void assert_hapd_enabled() const;
    // The channel hostapd is given: on 5 GHz never a DFS one, never 0 elsewhere.
    unsigned get_channel_config() const;

    void configure_wifi_security();
    void apply_full_hapd_config();
    void apply_partial_hapd_config(wlan_config const& new_list);
    void apply_mac_filter() const;
    void apply_bridge_params() const;
    void configure_user_isolation(bool on) const;
    void configure_hairpin_mode(bool on) const;
    // Writes value and a line break to the bridge port's file; failures are not reported.
    void set_bridge_param(std::string const& name, std::string const& value) const;
    void apply_post_configuration_settings();
    void pass_qor_ie_tlvs_to_driver();
    void add_secondary_vap_interface();
    void del_secondary_vap_interface();

    // Connects to the BSS's sockets once hostapd has added the interface.
    hal_hapd_role_control& open_hapd_control();
    // Disables a BSS that is up, then closes its sockets.
    void close_hapd_control() noexcept;
    hal_hapd_role_control* get_hapd_control() const noexcept { return hapd_control.get(); }
    // Sends a client's measurement or transition request to this BSS's
    // hostapd; true when hostapd accepted it.
    bool send_client_request(mac_addr const& client, hapd_request const& request) const;

    bool is_wps_active() const noexcept override { return wps_active; }
    void set_wps_active(bool active) noexcept override { wps_active = active; }
    std::chrono::steady_clock::time_point get_last_wps_overlap() const noexcept override {
        return last_wps_overlap;
    }
    void set_last_wps_overlap(std::chrono::steady_clock::time_point when) noexcept override {
        last_wps_overlap = when;
    }

    // What the BSS's hostapd connection reports and asks.
    int bss_id() const noexcept override { return get_id(); }
    std::string const& bss_name() const noexcept override { return get_name(); }
    mac_addr const& bss_mac() const noexcept override { return get_mac(); }
    bool bss_up() const noexcept override { return is_up(); }
    void bss_down() noexcept override { set_up(false); }
    void bss_enabled() const override { apply_bridge_params(); }
    std::string const* sibling_name(int role_id) const noexcept override;

    std::vector<tlv> const& get_tlvs() const noexcept { return tlvs; }
    // Replaces the vendor TLVs by the table's, in order.
    void set_tlvs(kestrix_tlv_table_t const& table);

    // Client events from hostapd and the driver.
    station& client_authenticated(mac_addr const& client);
    void client_associated(mac_addr const& client);
    void client_associated(mac_addr const& client, _qor_new_sta_info_event const& info);
    void client_connected(mac_addr const& client) override;
    void client_disconnected(event_mgr_ev_client_connect_info& record, connect_initiator initiator,
                             ieee80211_connect_reason reason);
    void client_acl_rejected(event_mgr_ev_client_connect_info& record);
    void all_clients_disconnected(ieee80211_connect_reason reason);
    // Asks the driver about each client; those it no longer holds are
    // reported disconnected with the reason. A client it still serves, or
    // one it could not tell about, stays.
    void drop_clients_the_driver_lost(ieee80211_connect_reason reason);
    event_mgr_ev_client_connect_info get_client_info_by_mac(mac_addr const& client, bool with_details);
    bool is_any_station_connected() const noexcept { return !clients.empty(); }

private:
    hal_hapd_role_control& control() const;
    void apply_owe_transition(bool enabled) const;
    void apply_wps() const;
    void set_interface_switch(std::string const& key, bool on, char const* what) const;
    station& find_or_add_client(mac_addr const& client);
    void clients_changed() const;

    bool wps_active = false;
    std::vector<tlv> tlvs;
    std::chrono::steady_clock::time_point last_wps_overlap{};
    std::unique_ptr<hal_hapd_role_control> hapd_control;
};

std::ostream& operator<<(std::ostream& os, role_ap const& r);

}  // namespace qor::ostra_hal
