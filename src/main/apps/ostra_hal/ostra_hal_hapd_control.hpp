// The commands of one BSS over its control socket.
#pragma once

#include "ostra_hal_hapd_events.hpp"

#include <kestrix/kestrix_types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor::ostra_hal {

enum class hostapd_hw_mode : int;

// hostapd's state of an interface.
enum class hapd_state : int {
    uninitialized = 0,
    disabled = 1,
    country_update = 2,
    acs = 3,
    ht_scan = 4,
    dfs = 5,
    enabled = 6,
};
std::ostream& operator<<(std::ostream& os, hapd_state state);
// The BSS state in a STATUS reply; empty when the reply names none. An
// unknown state name raises the standard out-of-range error.
std::optional<hapd_state> parse_hapd_status(std::string const& reply);

// Which parameter family a security command writes.
enum class wifi_rsn_override : int { base = 0, first = 1, second = 2 };

// Bits of set_ht_capab's flags, in the order hostapd's tokens are written.
constexpr unsigned ht_capab_ht40_plus = 1u << 0;
constexpr unsigned ht_capab_ht40_minus = 1u << 1;
constexpr unsigned ht_capab_40_intolerant = 1u << 2;
constexpr unsigned ht_capab_short_gi_20 = 1u << 3;
constexpr unsigned ht_capab_short_gi_40 = 1u << 4;
constexpr unsigned ht_capab_dsss_cck_40 = 1u << 5;

// Commands of one BSS over its control socket; its events arrive on the base.
class hal_hapd_role_control final : public hal_hapd_event_socket {
public:
    hal_hapd_role_control(std::filesystem::path const& path, hapd_event_sink& role);
    // Disables a BSS that is up first.
    ~hal_hapd_role_control();

    // True when hostapd takes the command and reports "AP-ENABLED" later;
    // false for a BSS that already is enabled, of which nothing follows.
    // Any other refusal throws kestrix_status_exception(0x80000001).
    bool enable() const;
    void disable() const;
    void reload() const;
    void ping() const;

    void set_ssid(std::string const& ssid) const;
    void set_country(std::string const& code) const;
    void set_channel(int channel) const;
    void set_bssid(mac_addr const& bssid) const;
    void set_ignore_broadcast_ssid(int value) const;
    void set_isolate(bool on) const;
    void set_beacon_prot(bool on) const;
    void set_bss_transition(bool on) const;
    void set_rrm_neighbor_report(bool on) const;
    void set_rrm_beacon_report(bool on) const;
    void set_stationary_ap(bool on) const;
    void set_rnr(bool on) const;
    void set_wpa_group_rekey(std::chrono::seconds interval) const;
    // std::out_of_range for a mode without a name, before anything is sent.
    void set_hw_mode(hostapd_hw_mode mode) const;
    void set_ht_capab(unsigned int flags) const;
    void set_wlan_mode(unsigned int modes) const;

    void set_owe_transition_bssid(mac_addr const& bssid) const;
    void set_owe_transition_ifname(std::string const& ifname) const;
    void set_owe_transition_ssid(std::string const& ssid) const;
    void disable_owe_transition() const;
    void set_owe_transition_role(int role_index) const;

    void set_wpa(unsigned char mode) const;
    void set_ieee80211w(unsigned char pmf) const;
    void set_sae_pwe(int value) const;
    void set_sae_groups(std::vector<int> const& groups) const;
    void set_group_cipher(kestrix_cfg_security_extended_t const& security) const;
    void set_group_mgmt_cipher(kestrix_cfg_security_extended_t const& security) const;
    void set_rsn_pairwise(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    void set_wpa_key_mgmt(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    void set_mfp_override(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    // Two records: override 1, then override 2.
    void set_rsn_overrides(kestrix_cfg_security_extended_t const* pair) const;
    void set_security(kestrix_cfg_security_extended_t const& security) const;
    // 8 to 63 characters, or the PSK as 64 hex digits; never logged.
    void set_wpa_passphrase(std::string const& passphrase) const;

    void set_wps_enabled(bool enabled, std::string const& name, uuid const& id,
                         std::set<unsigned char> const& bands) const;
    // False when hostapd refused it inside the window after an overlap.
    bool wps_pbc_start() const;
    void wps_pbc_stop() const;

    hapd_state get_state() const;

    // True when hostapd accepted the request (OK or its dialog token).
    bool send_beacon_request(mac_addr const& client,
                             kestrix_beacon_report_rrm_req_params_t const& params) const;
    bool send_bss_transition_request(mac_addr const& client,
                                     kestrix_bss_transition_mgmt_req_params const& params) const;

    hal_hapd_control_socket const& get_control() const noexcept { return control; }

private:
    std::string send(std::string const& cmd) const;
    void send_success(std::string const& cmd) const;
    void check_length(char const* what, std::string const& value, std::size_t limit) const;
    void set_flag(std::string const& name, bool on) const;

    hal_hapd_control_socket control;
};

std::ostream& operator<<(std::ostream& os, hal_hapd_role_control const& control);

}  // namespace qor::ostra_hal
