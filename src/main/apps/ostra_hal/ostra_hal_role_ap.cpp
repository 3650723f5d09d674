#include "ostra_hal_role_ap.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/handlers.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace qor::ostra_hal {

namespace {

// hostapd renews the group key this often.
constexpr std::chrono::seconds group_rekey_interval{600};

// Inner attributes of MAC_FILTER.
constexpr int mac_filter_attr_policy = 1;
constexpr int mac_filter_attr_list = 2;
constexpr int mac_filter_attr_clear = 5;
// Parameter 20: byte 0 the filter switch, byte 1 the policy.
constexpr uint8_t mac_filter_policy_allow = 1;
constexpr uint8_t mac_filter_policy_deny = 2;

// The TLV area of SET_IE_TLVS: its used count at record byte 379, the TLVs
// from byte 387 to the record's end (the driver's table holds 255 bytes).
constexpr std::size_t tlv_used_offset = 379 - offsetof(wapp_req, payload);
// Both offsets are counted from the start of the record and reduced to an index into payload. The
// eight bytes between 379 and 387 take the used count, which is written as a 64-bit number.
constexpr std::size_t tlv_area_offset = 387 - offsetof(wapp_req, payload);
constexpr std::size_t tlv_area_size = 255;
static_assert(tlv_area_offset + tlv_area_size == sizeof(wapp_req::payload));

// The system's own disconnection codes: the client table is not consulted.
constexpr uint16_t reason_acl_rejected = 100;
constexpr uint16_t reason_system_other = 101;

constexpr std::size_t security_record_size = sizeof(kestrix_cfg_security_extended_t);
// The parameter payload is copied straight into this struct, so its size must match the 11 bytes
// of the record; padding or a new member would shift what is read.
static_assert(security_record_size == 11);

uint8_t u8_of(kestrix_param const& param) {
    return param_value<uint8_t>(param);
}

// Text parameters carry their text from payload byte 1, zero-terminated
// within the record's length.
std::string text_from_byte1(kestrix_param const& param) {
    std::size_t const length = param_length(param);
    // An empty record must leave here, since length - 1 below would wrap around to a huge limit.
    if (length < 1) return {};
    auto const* begin = reinterpret_cast<char const*>(param.payload + 1);
    // The terminator is optional: a record of length 9 gives at most 8 characters, and fewer if a
    // zero byte comes earlier.
    return std::string(begin, strnlen(begin, length - 1));
}

// Parameter 29: a length byte, then the text.
std::string counted_text(kestrix_param const& param) {
    std::size_t const length = param_length(param);
    if (length < 1) return {};
    // The count byte is limited to what the record holds: a count of 40 in a record of length 11
    // gives 10 characters. Zero bytes inside the text are kept, unlike in text_from_byte1.
    std::size_t const count = std::min<std::size_t>(param.payload[0], length - 1);
    return std::string(reinterpret_cast<char const*>(param.payload + 1), count);
}

// Guards the fixed-size reads of a payload. A record that is longer than needed passes, and its
// extra bytes are ignored.
void require_length(kestrix_param const& param, std::size_t size) {
    if (param_length(param) < size) throw std::out_of_range("parameter shorter than its value");
}

kestrix_cfg_security_extended_t security_of(kestrix_param const& param) {
    require_length(param, security_record_size);
    kestrix_cfg_security_extended_t record{};
    // Copying into a local struct keeps the read independent of how the payload is aligned.
    std::memcpy(&record, param.payload, security_record_size);
    return record;
}

std::string ssid_record_text(kestrix_param const& param) {
    kestrix_ssid_t record{};
    // A short parameter leaves the rest of the record zero and a long one is cut, so this read
    // does not throw for a wrong length as security_of does.
    std::memcpy(&record, param.payload, std::min(param_length(param), sizeof record));
    return kestrix_ssid_to_string(record);
}

// The SSID as the driver profile reads it, so that both carry the same name.
std::string ssid_of(role const& r, kestrix_param const& param) {
    return param_ssid_text(param, r.get_radio().get_name() + ": SSID of role " + std::to_string(r.get_id()));
}

bool requires_psk(kestrix_cfg_security_extended_t const& security) {
    // The decision rests on the mode and the first key management entry; further entries are not
    // looked at.
    return does_security_require_psk(security.mode, security.key_mgmt[0]);
}

}  // namespace

role_ap::role_ap(radio const& owner, kestrix_cfg_station const& entry) : role(owner, entry) {}

// For the radio's own interface the first call returns at once, so there only the control is
// closed.
role_ap::~role_ap() {
    del_secondary_vap_interface();
    close_hapd_control();
}

hapd_state role_ap::get_hapd_state() const {
    // A closed control reads as uninitialized, so callers can ask for the state without testing
    // the pointer first.
    return hapd_control ? hapd_control->get_state() : hapd_state::uninitialized;
}

// True when the interface state, parameter 5 and hostapd all agree, which includes all three being
// off. An interface that is configured on and up while hostapd is not enabled gives false.
bool role_ap::check_state() const {
    return up == is_enabled() && up == is_hapd_enabled();
}

// Splits the failures in two: with no control or a disabled hostapd the caller gets
// status_failure, and any state other than these and enabled counts as busy and gives -16.
void role_ap::assert_hapd_enabled() const {
    hapd_state const state = get_hapd_state();
    switch (state) {
        case hapd_state::enabled:
            return;
        case hapd_state::uninitialized:
        case hapd_state::disabled:
            OSTRA_LOG_ERROR(name << ": hapd is in disabled state " << state);
            throw kestrix_status_exception(status_failure);
        default:
            OSTRA_LOG_ERROR(name << ": hapd is in busy state " << state);
            throw kestrix_status_exception(-16);
    }
}

hal_hapd_role_control& role_ap::open_hapd_control() {
    // The name becomes the last part of the control path below, so it is checked before the path
    // is built.
    check_ifname(name);
    // Opening again replaces the previous control. References handed out earlier are invalid from
    // then on.
    hapd_control = std::make_unique<hal_hapd_role_control>(target_path("/var/run/hostapd") / name, *this);
    return *hapd_control;
}

void role_ap::close_hapd_control() noexcept {
    hapd_control.reset();
}

// Gives const methods a usable control and turns a closed one into a logged exception instead of a
// null dereference. The reference lasts until the control is closed or opened again.
hal_hapd_role_control& role_ap::control() const {
    if (!hapd_control) {
        OSTRA_LOG_ERROR(name << ": no hostapd control");
        throw kestrix_status_exception(status_failure);
    }
    return *hapd_control;
}

// Only stores the table; pass_qor_ie_tlvs_to_driver sends it later. A count of 0 is valid even
// with null entries and empties the stored list.
void role_ap::set_tlvs(kestrix_tlv_table_t const& table) {
    if (table.count != 0 && table.entries == nullptr) {
        OSTRA_LOG_ERROR(id << ": TLV table without entries");
        throw kestrix_status_exception(-22);
    }
    // The new list is built on the side, so an exception while converting an entry leaves the
    // previous TLVs in place.
    std::vector<tlv> items;
    items.reserve(table.count);
    for (uint32_t i = 0; i < table.count; ++i) items.emplace_back(table.entries[i]);
    tlvs = std::move(items);
}

// On 5 GHz the configured number, 0 included, goes through the non-DFS lookup. On the other bands
// a nonzero number is taken as it is, and 0 means the channel the radio is on now.
unsigned role_ap::get_channel_config() const {
    unsigned const channel = param_value<uint32_t>(config.at(radio_param_channel));
    if (owner.get_band() == KESTRIX_RADIO_BAND_5G) return owner.get_channels().get_non_dfs_channel(channel);
    if (channel != 0) return channel;
    unsigned const current =
        channel_of(frequency(owner.get_channels().get_kestrix_channel_info().primary_frequency));
    // With channel 0 configured, a radio now on channel 6 gives 6; if no current channel can be
    // derived, the result is 1.
    return current != 0 ? current : 1;
}

// No feature bit asks for a restart. The hidden SSID bit is handled by apply_partial_hapd_config,
// the isolation and multicast bits by apply_bridge_params.
bool role_ap::does_feature_diff_require_restart(uint32_t) noexcept {
    return false;
}

// The mere presence of an id in new_list counts, without comparing values, so the list should hold
// changes and not the whole configuration.
bool role_ap::does_diff_require_restart(wlan_config const& new_list) const {
    static constexpr uint32_t restart_ids[] = {param_wlan_mode,    radio_param_channel, 13,
                                               param_passphrase,   param_wps_enabled,   param_security,
                                               param_rsn_overrides};
    for (uint32_t const restart_id : restart_ids)
        if (new_list.contains(restart_id)) return true;
    if (kestrix_param const* features = new_list.find(param_features))
        return does_feature_diff_require_restart(param_bits(*features));
    return false;
}

void role_ap::apply_config(wlan_config const& new_list, hal_hapd_global_control& global) {
    update_hapd(new_list, global);
}

// The enabled parameter decides the path. If it is in new_list, the interface is switched on or
// off as a whole; if not, the stored switch decides whether the single changes are sent to
// hostapd.
void role_ap::update_hapd(wlan_config const& new_list, hal_hapd_global_control& global) {
    if (kestrix_param const* enabled = new_list.find(param_enabled)) {
        if (u8_of(*enabled) != 0) {
            OSTRA_LOG_INFO("Role " << name << " is getting enabled");
            // hostapd refuses a second ADD of an interface it serves; a resent
            // configuration only applies the values again.
            if (!hapd_control) {
                // The order matters: hostapd can only take an interface that exists, and it
                // provides the control socket of an interface once it has taken it. A failed
                // creation is just logged, so the ADD is still tried.
                add_secondary_vap_interface();
                global.add_interface(name);
                open_hapd_control();
            }
            // Works from the stored config and not from new_list, so the new values must already
            // be merged. Unlike the partial path below, this branch sends no reload.
            apply_full_hapd_config();
        } else if (hapd_control) {
            OSTRA_LOG_INFO("Role " << name << " is getting disabled");
            // Reverse order of enabling: the control goes first, then hostapd lets go of the
            // interface, and only then is the interface deleted from under it.
            close_hapd_control();
            global.remove_interface(name);
            del_secondary_vap_interface();
        } else {
            OSTRA_LOG_INFO("Role " << name << " stays inactive");
        }
        return;
    }
    if (is_enabled()) {
        OSTRA_LOG_INFO("Role " << name << " stays active");
        apply_partial_hapd_config(new_list);
        // Sent once after all changed values, so a list with several parameters costs a single
        // reload.
        control().reload();
    } else {
        OSTRA_LOG_INFO("Role " << name << " stays inactive");
    }
}

// Sends the complete security set from the stored config. The RSN overrides, PMF and SAE
// parameters must exist in every mode, while the passphrase is read only when the mode needs one.
void role_ap::configure_wifi_security() {
    hal_hapd_role_control const& hapd = control();
    kestrix_cfg_security_extended_t const security = security_of(config.at(param_security));
    hapd.set_security(security);
    if (requires_psk(security)) hapd.set_wpa_passphrase(text_from_byte1(config.at(param_passphrase)));
    kestrix_param const& overrides = config.at(param_rsn_overrides);
    // Two records of 11 bytes lie back to back, so anything under 22 bytes throws before the copy.
    require_length(overrides, 2 * security_record_size);
    kestrix_cfg_security_extended_t pair[2]{};
    std::memcpy(pair, overrides.payload, sizeof pair);
    hapd.set_rsn_overrides(pair);
    hapd.set_ieee80211w(u8_of(config.at(param_pmf)));
    hapd.set_sae_pwe(u8_of(config.at(param_sae_pwe)));
}

std::string const* role_ap::sibling_name(int role_id) const noexcept {
    auto const found = owner.get_roles().find(role_id);
    return found == owner.get_roles().end() ? nullptr : &found->second.get_name();
}

bool role_ap::send_client_request(mac_addr const& client, hapd_request const& request) const {
    hal_hapd_role_control const& control = *get_hapd_control();
    return std::visit(
        [&](auto const& req) {
            using request_type = std::decay_t<decltype(req)>;
            if constexpr (std::is_same_v<request_type, kestrix_radio_measurement_req>)
                return control.send_beacon_request(client, req.params);
            else
                return control.send_bss_transition_request(client, req.params);
        },
        request);
}

void role_ap::apply_owe_transition(bool enabled) const {
    hal_hapd_role_control const& hapd = control();
    if (!enabled) {
        hapd.disable_owe_transition();
        return;
    }
    hapd.set_owe_transition_role(
        static_cast<int32_t>(param_value<uint32_t>(config.at(param_owe_transition_role))));
    kestrix_param const& bssid = config.at(param_owe_transition_bssid);
    require_length(bssid, 6);
    hapd.set_owe_transition_bssid(mac_addr(bssid.payload));
    hapd.set_owe_transition_ssid(ssid_record_text(config.at(param_owe_transition_ssid)));
}

void role_ap::apply_wps() const {
    // This local id hides the interface's own id for the rest of the method. UUID and device name
    // are read even when WPS is off, so a missing one throws in both cases.
    kestrix_param const& id = config.at(param_wps_uuid);
    require_length(id, 16);
    control().set_wps_enabled(u8_of(config.at(param_wps_enabled)) != 0,
                              counted_text(config.at(param_wps_device_name)), uuid(id.payload),
                              owner.get_config().get_active_bands());
}

void role_ap::apply_full_hapd_config() {
    hal_hapd_role_control const& hapd = control();
    hapd.set_hw_mode(owner.get_band() == KESTRIX_RADIO_BAND_2G4 ? hostapd_hw_mode::g : hostapd_hw_mode::a);
    hapd.set_wpa_group_rekey(group_rekey_interval);
    hapd.set_wlan_mode(param_value<uint32_t>(config.at(param_wlan_mode)));
    hapd.set_bssid(mac);
    hapd.set_ssid(ssid_of(*this, config.at(param_ssid)));
    hapd.set_country(owner.get_config().get_country());
    apply_wps();
    hapd.set_channel(static_cast<int>(get_channel_config()));
    configure_wifi_security();
    kestrix_param const* owe = config.find(param_owe_transition);
    apply_owe_transition(owe != nullptr && u8_of(*owe) != 0);
    hapd.set_isolate(true);
    hapd.set_bss_transition(true);
    hapd.set_rrm_neighbor_report(true);
    hapd.set_rrm_beacon_report(true);
    hapd.set_stationary_ap(true);
    hapd.set_rnr(true);
    hapd.set_ignore_broadcast_ssid((param_bits(config.at(param_features)) & feature_hidden_ssid) != 0 ? 1
                                                                                                      : 0);
}

void role_ap::apply_partial_hapd_config(wlan_config const& new_list) {
    hal_hapd_role_control const& hapd = control();
    for (auto const& [param_id, param] : new_list.parameters()) {
        switch (param_id) {
            case param_wlan_mode:
                hapd.set_wlan_mode(param_value<uint32_t>(param));
                break;
            case param_passphrase:
                if (requires_psk(security_of(config.at(param_security))))
                    hapd.set_wpa_passphrase(text_from_byte1(param));
                break;
            case param_ssid:
                hapd.set_ssid(ssid_of(*this, param));
                configure_wifi_security();
                break;
            case param_owe_transition:
                configure_wifi_security();
                apply_owe_transition(u8_of(param) != 0);
                break;
            case param_wps_enabled:
                apply_wps();
                break;
            case param_features:
                hapd.set_ignore_broadcast_ssid((param_bits(param) & feature_hidden_ssid) != 0 ? 1 : 0);
                break;
            case param_pmf:
                hapd.set_ieee80211w(u8_of(param));
                break;
            case param_security: {
                kestrix_cfg_security_extended_t const security = security_of(param);
                hapd.set_security(security);
                if (requires_psk(security))
                    hapd.set_wpa_passphrase(text_from_byte1(config.at(param_passphrase)));
                break;
            }
            case param_rsn_overrides: {
                require_length(param, 2 * security_record_size);
                kestrix_cfg_security_extended_t pair[2]{};
                std::memcpy(pair, param.payload, sizeof pair);
                hapd.set_rsn_overrides(pair);
                break;
            }
            case param_sae_pwe:
                hapd.set_sae_pwe(u8_of(param));
                break;
            default:
                break;
        }
    }
}

// Sends two requests: the first clears the driver's filter, the second sets the current state. The
// list is therefore built from scratch and addresses removed from the configuration do not linger.
void role_ap::apply_mac_filter() const {
    {
        netlink_socket socket(netlink_protocol_generic);
        nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_MAC_FILTER, get_ifindex());
        nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
        if (nest == nullptr || nla_put_flag(msg.get(), mac_filter_attr_clear) < 0 ||
            nla_nest_end(msg.get(), nest) < 0) {
            OSTRA_LOG_ERROR(name << ": failed to build the MAC filter reset");
            throw kestrix_status_exception(status_failure);
        }
        socket.send_sync(std::move(msg));
    }
    kestrix_param const& filter = config.at(param_mac_list);
    // Bytes 0 and 1 are both read below, so a one-byte parameter must throw here.
    require_length(filter, 2);
    bool const enabled = filter.payload[0] != 0;
    uint8_t const policy = filter.payload[1];
    // The driver gets the addresses as one run of bytes without separators or a count, so three
    // addresses make an attribute of 18 bytes.
    std::vector<unsigned char> addresses;
    for (mac_addr const& address : config.mac_list())
        addresses.insert(addresses.end(), address.bytes().begin(), address.bytes().end());

    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_MAC_FILTER, get_ifindex());
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    bool built = nest != nullptr;
    // A disabled filter is sent as policy 0 without a list. With the bytes 1 and 2 in the
    // parameter and two addresses configured, the request carries policy 2 and a 12-byte list.
    if (built && !enabled) built = nla_put_u8(msg.get(), mac_filter_attr_policy, 0) == 0;
    if (built && enabled && (policy == mac_filter_policy_allow || policy == mac_filter_policy_deny))
        built = nla_put_u8(msg.get(), mac_filter_attr_policy, policy) == 0;
    if (built && enabled)
        built = nla_put(msg.get(), mac_filter_attr_list, static_cast<int>(addresses.size()),
                        addresses.data()) == 0;
    if (!built || nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(name << ": failed to build the MAC filter");
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg));
}

void role_ap::set_bridge_param(std::string const& param_name, std::string const& value) const {
    // The name becomes part of a sysfs path, so an invalid one ends the call without writing.
    if (!is_valid_ifname(name)) return;
    // An interface that is no bridge port has no brport directory. The stream then fails to open,
    // and the write does nothing, without an exception or a log line.
    std::ofstream file(target_path("/sys/class/net/" + name + "/brport/" + param_name));
    file << value << '\n';
}

// Hairpin mode and isolation are set twice, in the bridge port and in the driver;
// multicast-to-unicast is set in the bridge only. The driver calls can throw, and then the
// settings after them are not applied.
void role_ap::apply_bridge_params() const {
    uint32_t const features = param_bits(config.at(param_features));
    set_bridge_param("hairpin_mode", "1");
    configure_hairpin_mode(true);
    bool const isolated = (features & feature_client_isolation) != 0;
    set_bridge_param("isolated", isolated ? "1" : "0");
    configure_user_isolation(isolated);
    set_bridge_param("multicast_to_unicast", (features & feature_multicast_to_unicast) != 0 ? "1" : "0");
}

void role_ap::set_interface_switch(std::string const& key, bool on, char const* what) const {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, get_ifindex());
    // The driver takes the setting as text, for example NoForwarding=1 for isolation switched on.
    std::string const text = key + (on ? "=1" : "=0");
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_string(msg.get(), mtk_vendor_attr_set_param, text.c_str()) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(name << ": failed to " << (on ? "enable" : "disable") << " " << what);
        throw kestrix_status_exception(status_failure);
    }
    try {
        socket.send_sync(std::move(msg));
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(name << ": Exception while configuring " << what << " in driver: " << e.what());
        // Logged here because this is where the name of the setting is known, then passed on so
        // that the caller still sees the failure.
        throw;
    }
}

void role_ap::configure_user_isolation(bool on) const {
    set_interface_switch("NoForwarding", on, "user isolation");
}

void role_ap::configure_hairpin_mode(bool on) const {
    set_interface_switch("HairpinMode", on, "hairpin mode");
}

// The MAC filter comes first, and if it throws, the TLVs are not sent.
void role_ap::apply_post_configuration_settings() {
    apply_mac_filter();
    pass_qor_ie_tlvs_to_driver();
}

// Packs the stored TLVs one after the other into a single request. The driver gets either all of
// them or no request at all.
void role_ap::pass_qor_ie_tlvs_to_driver() {
    if (tlvs.empty()) {
        OSTRA_LOG_INFO(id << ": TLV table is empty, nothing to do...");
        return;
    }
    wapp_req req(WAPP_REQ_SET_IE_TLVS, get_ifindex());
    uint64_t used = 0;
    for (tlv const& item : tlvs) {
        // Each TLV takes its length plus two bytes, so lengths of 10 and 20 use 12 + 22 = 34
        // bytes. The check comes before the copy to keep it inside the area; filling exactly 255
        // bytes is allowed.
        if (used + item.get_length() + 2 > tlv_area_size) {
            OSTRA_LOG_WARNING("TLV table in driver is too small, abort...");
            return;
        }
        item.deep_copy_into_arr(req.payload + tlv_area_offset + used);
        used += item.get_length() + 2u;
    }
    // Written lowest byte first whatever the host's byte order: 34 used bytes become 0x22 followed
    // by seven zero bytes.
    for (std::size_t i = 0; i < sizeof used; ++i)
        req.payload[tlv_used_offset + i] = static_cast<uint8_t>(used >> (8 * i));
    netlink_socket socket(netlink_protocol_generic);
    socket.send_async(socket.prepare_wapp_cmd(get_ifindex(), req));
}

namespace {

// Stores the new index through the context pointer and leaves it alone when the answer has none.
// Exceptions are caught here because they must not travel through libnl's C code.
int read_new_ifindex(nl_msg* msg, void* context) noexcept {
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        if (auto const index = attr_u32(attrs, NL80211_ATTR_IFINDEX))
            *static_cast<unsigned*>(context) = *index;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to read the new interface: " << e.what());
    }
    return NL_SKIP;
}

}  // namespace

void role_ap::add_secondary_vap_interface() {
    if (name == owner.get_name()) return;
    OSTRA_LOG_INFO("Create virtual interface " << name);
    try {
        netlink_socket socket(netlink_protocol_generic);
        nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_NEW_INTERFACE);
        msg.put_u32(NL80211_ATTR_WIPHY, owner.get_wiphy_index());
        msg.put_u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
        msg.put_string(NL80211_ATTR_IFNAME, name);
        unsigned index = 0;
        socket.send_sync(std::move(msg), read_new_ifindex, &index);
        if (index != 0) update_from_new_interface(index);
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Failed to create virtual interface " << name << ": " << e.what());
        // One left from before (the name is taken) serves as well.
        if (unsigned const existing = kernel().if_nametoindex(name.c_str()); existing != 0) {
            OSTRA_LOG_INFO("Virtual interface " << name << " exists already with ifindex " << existing);
            update_from_new_interface(existing);
            return;
        }
        // Passed on: the configuration fails with the driver's status, and
        // without a hostapd control the next one that enables the role
        // creates the interface again.
        throw;
    }
}

void role_ap::del_secondary_vap_interface() {
    if (name == owner.get_name()) return;
    // Already gone, or never created: nothing to remove.
    unsigned const index = get_ifindex();
    if (index == 0) return;
    OSTRA_LOG_INFO("Remove virtual interface " << name);
    try {
        netlink_socket socket(netlink_protocol_generic);
        nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_DEL_INTERFACE);
        msg.put_u32(NL80211_ATTR_IFINDEX, index);
        // The index stays until the driver's deletion event: that event finds
        // the role by it, reports its clients gone and resets it.
        socket.send_sync(std::move(msg));
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Failed to remove virtual interface " << name << ": " << e.what());
    }
}

// With details this costs one or two driver requests. Without them only the MAC and the interface
// name are filled, and the multi-link fields stay zero.
event_mgr_ev_client_connect_info role_ap::get_client_info_by_mac(mac_addr const& client, bool with_details) {
    event_mgr_ev_client_connect_info record{};
    client.copy_to_kestrix_mac(record.mac);
    std::memcpy(record.ifname, name.data(), std::min(name.size(), event_ifname_max));
    if (with_details) {
        kestrix_station_entry_t entry{};
        try {
            update_station(client, entry);
        } catch (std::exception const& e) {
            // The client event must not be lost to a failed refresh: it goes
            // out with what the events already told about the client.
            OSTRA_LOG_WARNING(name << ": client details not refreshed (" << client << "): " << e.what());
            // The failed refresh may have filled part of the entry, so it is cleared before the
            // stored values are copied in.
            entry = kestrix_station_entry_t{};
            if (auto const found = clients.find(client); found != clients.end())
                found->second.get_kestrix_station_entry(entry);
        }
        std::memcpy(record.mld_mac, entry.mld_mac, sizeof record.mld_mac);
        record.mlo_mode = entry.mlo_mode;
        record.mlo_link_id = entry.mlo_link_id;
    }
    return record;
}

// Adds the client and reports it once. A repeated authentication returns the existing entry with
// its state unchanged and sends no second event.
station& role_ap::client_authenticated(mac_addr const& client) {
    if (auto const found = clients.find(client); found != clients.end()) {
        OSTRA_LOG_WARNING(name << ": authentication from already connected client: " << found->second);
        return found->second;
    }
    // The reference stays valid when more clients are added, because an unordered_map does not
    // move its elements when it grows.
    station& added = clients.emplace(client, station(client)).first->second;
    event_mgr_ev_client_connect_info record = get_client_info_by_mac(client, false);
    ostra_event_client_authenticated(record);
    return added;
}

station& role_ap::find_or_add_client(mac_addr const& client) {
    if (auto const found = clients.find(client); found != clients.end()) return found->second;
    // Going through client_authenticated makes the daemon see the authentication event first, even
    // when the driver's own event was missed.
    return client_authenticated(client);
}

void role_ap::client_associated(mac_addr const& client) {
    find_or_add_client(client).set_connection_state(KESTRIX_STA_STATE_ASSOCIATED);
    event_mgr_ev_client_connect_info record = get_client_info_by_mac(client, false);
    ostra_event_client_associated(record);
}

// Variant for events that bring multi-link data. For a multi-link client with no association
// pending it reports associated and connected in one go, without waiting for client_connected.
void role_ap::client_associated(mac_addr const& client, _qor_new_sta_info_event const& info) {
    station& known = find_or_add_client(client);
    known.set_connection_state(KESTRIX_STA_STATE_ASSOCIATED);
    bool const multi_link = info.is_mlo != 0;
    if (multi_link) {
        // Stored before the connected record is built: if the driver refresh fails, that record
        // falls back to these values.
        known.set_mld_mac(mac_addr(info.mld_mac));
        known.set_mlo_link_id(info.link_id);
    }
    event_mgr_ev_client_connect_info record = get_client_info_by_mac(client, false);
    ostra_event_client_associated(record);
    if (multi_link && info.assoc_pending == 0) {
        known.set_connection_state(KESTRIX_STA_STATE_CONNECTED);
        event_mgr_ev_client_connect_info connected = get_client_info_by_mac(client, true);
        ostra_event_client_connected(connected);
        owner.disable_greenap();
    }
}

void role_ap::clients_changed() const {
    ostra_event_power_consumption(owner.get_config().get_power_consumption());
}

void role_ap::client_connected(mac_addr const& client) {
    if (clients.count(client) == 0) {
        OSTRA_LOG_WARNING(name << ": connection without association: " << client);
        // Fills in the skipped steps, so the daemon gets authenticated, associated and connected
        // in this order.
        client_associated(client);
    }
    // The state must be set before the record is built, because update_station asks for the
    // multi-link mode only when the client is connected.
    clients.at(client).set_connection_state(KESTRIX_STA_STATE_CONNECTED);
    event_mgr_ev_client_connect_info record = get_client_info_by_mac(client, true);
    ostra_event_client_connected(record);
    // Any client ends the radio's power saving, whoever else is connected.
    owner.disable_greenap();
    // The power figure is reported when the table holds exactly one client, so a second or third
    // client does not trigger it again.
    if (clients.size() == 1) clients_changed();
}

void role_ap::client_disconnected(event_mgr_ev_client_connect_info& record, connect_initiator initiator,
                                  ieee80211_connect_reason reason) {
    std::memset(record.ifname, 0, sizeof record.ifname);
    std::memcpy(record.ifname, name.data(), std::min(name.size(), event_ifname_max));
    auto const code = static_cast<uint16_t>(reason);
    mac_addr const client(record.mac);
    // The client has left whatever the code: one kept in the table would hold
    // GreenAP off for ever.
    bool const known = clients.erase(client) != 0;
    if (code == reason_acl_rejected || code == reason_system_other) {
        ostra_event_client_disconnected(record, initiator, KESTRIX_STA_STATE_DISCONNECTED, uint32_t{code});
    } else {
        if (!known) {
            OSTRA_LOG_INFO(name << ": disconnect for an unknown station: " << client);
            return;
        }
        ostra_event_client_disconnected(record, initiator, 5, reason);
    }
    if (clients.empty()) {
        owner.enable_greenap();
        clients_changed();
    }
}

void role_ap::client_acl_rejected(event_mgr_ev_client_connect_info& record) {
    std::memset(record.ifname, 0, sizeof record.ifname);
    std::memcpy(record.ifname, name.data(), std::min(name.size(), event_ifname_max));
    // Erasing an address that is not in the table does nothing, and the event is sent either way.
    clients.erase(mac_addr(record.mac));
    ostra_event_client_disconnected(record, connect_initiator::driver, KESTRIX_STA_STATE_DISCONNECTED,
                                    uint32_t{reason_acl_rejected});
    if (clients.empty()) owner.enable_greenap();
}

void role_ap::all_clients_disconnected(ieee80211_connect_reason reason) {
    for (auto const& [address, client] : clients) {
        // Built without details, so no driver request is made for clients that are already gone.
        event_mgr_ev_client_connect_info record = get_client_info_by_mac(address, false);
        ostra_event_client_disconnected(record, connect_initiator::driver, 5, reason);
    }
    // Cleared after the loop, as erasing inside it would invalidate the iteration. An empty table
    // skips the events but still turns power saving on and reports the power figure.
    clients.clear();
    owner.enable_greenap();
    clients_changed();
}

void role_ap::drop_clients_the_driver_lost(ieee80211_connect_reason reason) {
    std::vector<mac_addr> addresses;
    for (auto const& [address, client] : clients) addresses.push_back(address);
    bool dropped = false;
    for (mac_addr const& address : addresses) {
        try {
            if (get_ifindex() != 0) {
                update_sta_info_for_mac(address);
                continue;
            }
        } catch (kestrix_status_exception const& e) {
            // The driver's answer for a client it does not have.
            if (std::abs(e.status()) != ENOENT) {
                OSTRA_LOG_WARNING(name << ": client " << address
                                       << " kept, the driver did not tell: " << e.what());
                continue;
            }
        } catch (std::exception const& e) {
            OSTRA_LOG_WARNING(name << ": client " << address
                                   << " kept, the driver did not tell: " << e.what());
            continue;
        }
        event_mgr_ev_client_connect_info record = get_client_info_by_mac(address, false);
        clients.erase(address);
        ostra_event_client_disconnected(record, connect_initiator::driver, 5, reason);
        dropped = true;
    }
    if (dropped && clients.empty()) {
        owner.enable_greenap();
        clients_changed();
    }
}

std::ostream& operator<<(std::ostream& os, role_ap const& r) {
    os << "AP  " << static_cast<role const&>(r) << '\n'
       << "Connected stations (" << r.get_clients().size() << "):\n";
    // The clients come in the order of the hash table, which can differ from one run to the next.
    for (auto const& [address, client] : r.get_clients()) os << client;
    return os;
}

}  // namespace qor::ostra_hal
