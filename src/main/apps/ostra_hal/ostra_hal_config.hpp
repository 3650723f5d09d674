// The configuration model: the parameter lists of the roles and the registry
// of every radio and role on the hardware.
#pragma once

#include "ostra_hal_hardware_info.hpp"
#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qor::ostra_hal {

// Parameter ids with a meaning for the model itself.
constexpr uint32_t param_mld_links = 3;
constexpr uint32_t param_enabled = 5;
constexpr uint32_t param_wlan_mode = 8;
constexpr uint32_t radio_param_channel_width = 9;
constexpr uint32_t radio_param_channel = 10;
constexpr uint32_t param_passphrase = 17;
constexpr uint32_t param_ssid = 19;
constexpr uint32_t param_mac_list = 20;
constexpr uint32_t param_security_code = 21;
constexpr uint32_t param_owe_transition = 22;
constexpr uint32_t param_owe_transition_bssid = 23;
constexpr uint32_t param_owe_transition_ssid = 24;
constexpr uint32_t param_owe_transition_role = 25;
constexpr uint32_t param_wps_enabled = 27;
constexpr uint32_t param_wps_device_name = 29;
constexpr uint32_t param_wps_uuid = 31;
constexpr uint32_t radio_param_txpower = 16;
constexpr uint32_t param_features = 47;
constexpr uint32_t param_pmf = 68;
constexpr uint32_t param_own_mac = 99;
constexpr uint32_t param_security = 110;
constexpr uint32_t param_rsn_overrides = 111;
constexpr uint32_t param_sae_pwe = 121;

// Bits of parameter 47.
constexpr uint32_t feature_hidden_ssid = 1u << 0;
constexpr uint32_t feature_client_isolation = 1u << 2;
constexpr uint32_t feature_multicast_to_unicast = 1u << 5;
constexpr uint32_t feature_coex_20_40 = 1u << 10;

// Bit of parameter 8's first byte: the role keeps its multi-link links.
constexpr uint8_t wlan_mode_keep_mld_links = 0x40;

constexpr std::size_t param_payload_size = sizeof(kestrix_param::payload);

// Payload bytes that a record really carries: its length, never more than
// the payload array holds.
std::size_t param_length(kestrix_param const& param) noexcept;

// An unsigned integer parameter, little-endian from the start of the payload;
// std::out_of_range when the record carries fewer bytes.
template <typename T>
T param_value(kestrix_param const& param) {
    static_assert(std::is_unsigned_v<T>);
    if (param_length(param) < sizeof(T)) throw std::out_of_range("parameter shorter than its value");
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(param.payload[i]) << (8 * i));
    return value;
}

// A flag word (parameter 47): the little-endian bytes the record carries,
// at most four; std::out_of_range for a record without any, as for a missing
// parameter, since its bits cannot be told.
uint32_t param_bits(kestrix_param const& param);

// Parameter 19, the types library's SSID record: a length byte, then the
// SSID, which hostapd and the driver profile must both be given alike. A
// record claiming more than 32 bytes or more than it carries, or holding a
// line break or a zero byte that would end a profile line or a hostapd
// command early, is refused with -22; `who` begins the error line.
// std::out_of_range for a record without its length byte.
std::string param_ssid_text(kestrix_param const& param, std::string const& who);

class wlan_config {
public:
    using parameter_map = std::unordered_map<uint32_t, kestrix_param>;

    wlan_config() = default;
    explicit wlan_config(kestrix_param_list const& list);

    void update(kestrix_param const& param);
    // `changed` is set when the MLD link list the whole list leaves differs
    // from the one before it; never reset.
    void update(kestrix_param_list const& list, bool& changed);
    void update(kestrix_param_list const& list);

    parameter_map const& parameters() const noexcept { return parameters_; }
    // Checked access: std::out_of_range for a missing id.
    kestrix_param const& at(uint32_t id) const { return parameters_.at(id); }
    kestrix_param const* find(uint32_t id) const noexcept;
    bool contains(uint32_t id) const noexcept { return parameters_.count(id) != 0; }

    std::vector<mac_addr> const& mac_list() const noexcept { return mac_list_; }
    std::vector<int> const& mld_links() const noexcept { return mld_links_; }

private:
    void update_mac_list(kestrix_param const& param);
    void update_mld_links(kestrix_param const& param);
    void update_wlan_mode(kestrix_param const& param);

    parameter_map parameters_;
    std::vector<mac_addr> mac_list_;
    std::vector<int> mld_links_;
};

std::ostream& operator<<(std::ostream& os, wlan_config const& config);

class radio;
class role;
class role_ap;
class role_sta;
class delayed_timer;
class nl80211_event_handler;
class hal_hapd_global_control;
class global_state_machine;

// A client request that the access point reaching the client must send.
using hapd_request = std::variant<kestrix_radio_measurement_req, kestrix_wnm_req>;

class global_config {
public:
    using radio_map = std::unordered_map<int, std::unique_ptr<radio>>;
    using client_link = std::pair<int, mac_addr>;

    explicit global_config(kestrix_hw_infos const& hw_infos);
    global_config(global_config const&) = delete;
    global_config& operator=(global_config const&) = delete;
    ~global_config();

    void set_country(std::string const& code);
    bool verify_country() const;

    // The ids of the roles whose enabling the caller must await.
    std::vector<int> update(kestrix_hal_configuration const& configuration, nl80211_event_handler& events,
                            hal_hapd_global_control& global_control);
    // The part of `update` that folds the entries into the roles and numbers
    // the MLD groups, with all its checks; nothing reaches hostapd or the
    // driver. Each access point's new list, by role id; `mld_changed` is set
    // when a link list changed.
    std::map<int, wlan_config> update_roles(kestrix_hal_configuration const& configuration,
                                            bool& mld_changed);
    void update_radio_info(kestrix_hal_radio_info_t& info) const;
    void update_role_info(kestrix_hal_role_info_t& info) const;

    bool verify_all_roles_up() const;
    std::set<unsigned char> get_active_bands() const;
    unsigned get_power_consumption() const;

    radio& get_radio(int id) const;
    radio& get_radio_by_ifindex(unsigned ifindex) const;
    radio& get_radio_by_wiphy(unsigned wiphy) const;
    radio& get_radio_by_band(unsigned char band) const;
    role& get_role(int radio_id, int role_id) const;
    role_ap& get_role_ap(int radio_id, int role_id) const;
    role& get_role(int role_id) const;
    role_ap& get_role_ap(int role_id) const;
    role& get_role_by_ifindex(unsigned ifindex) const;
    role_ap& get_role_ap_by_ifindex(unsigned ifindex) const;
    role_sta& get_role_sta(int radio_id, int role_id) const;
    role_sta& get_role_sta(int role_id) const;
    role_sta& get_role_sta_by_ifindex(unsigned ifindex) const;

    static mac_addr extract_client_from_hapd_request(hapd_request const& request);
    // Every (role, address) through which the client is reachable: the role
    // itself, and each running access point where it is a link of the
    // client's multi-link device. Ordered by role id, then address.
    std::set<client_link> resolve_client_links(role_ap const& ap, mac_addr const& client) const;
    // Sends the request through the first link of the client that accepts it.
    void handle_hapd_request(int role_id, hapd_request const& request) const;

    HW_REVISION get_hw_revision() const noexcept;
    std::pair<uint32_t, uint32_t> const& get_revision() const noexcept { return revision; }
    std::string const& get_country() const noexcept { return country; }
    bool is_lifetest() const noexcept { return lifetest; }
    uint64_t get_interference_timeout() const noexcept { return interference_timeout_min; }
    void set_interference_timeout(uint64_t minutes) noexcept { interference_timeout_min = minutes; }
    std::unique_ptr<delayed_timer>& config_timer() noexcept { return configuration_timer; }
    radio_map const& get_radios() const noexcept { return radios; }

    // Completion of the configuration being applied (its own file, beside the
    // exported functions that start it).
    void apply_post_configuration_settings();
    // While configuring with every role up: the post-configuration settings,
    // the timer stopped, configured. Exceptions pass on, the state unchanged.
    bool complete_configuration(global_state_machine& state);
    // The completion check of the handlers: set-config 0 on completion; a
    // failure there fails the configuration.
    void check_completion(global_state_machine& state) noexcept;
    // set-config with the status, the timer stopped, hardware_initialized.
    void fail_configuration(global_state_machine& state, int32_t status) noexcept;
    // The driver's BSS state and each awaited role's "AP-ENABLED" run the
    // completion check; the timer reports a configuration that never completes.
    void arm_completion(global_state_machine& state, nl80211_event_handler& events,
                        std::vector<int> const& awaited);
    void stop_config_timer() noexcept;

private:
    void number_mld_groups();

    std::pair<uint32_t, uint32_t> revision;
    std::string country;
    bool lifetest;
    // How long a channel stays blocked after interference.
    uint64_t interference_timeout_min = 60;
    std::unique_ptr<delayed_timer> configuration_timer;
    radio_map radios;
    // The receiver's BSS-state handler of the configuration being applied.
    nl80211_event_handler* completion_events = nullptr;
    std::optional<uint64_t> completion_handler;
};

std::ostream& operator<<(std::ostream& os, global_config const& config);

}  // namespace qor::ostra_hal
