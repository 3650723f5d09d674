#include "ostra_hal_radio.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_wrapper.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qor::ostra_hal {

namespace {

// Chip type of the 5 GHz radio -> antenna configuration of the board.
constexpr unsigned char chip_type_4_chains = 30;
constexpr unsigned char chip_type_3_chains = 36;

int wiphy_of_band(unsigned char band) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            return 0;
        case KESTRIX_RADIO_BAND_5G:
            return 1;
        default:
            OSTRA_LOG_ERROR("unknown wiphy for radio band " << band);
            throw kestrix_status_exception(-22);
    }
}

std::string interface_name(char const (&text)[KESTRIX_IFNAME_SIZE]) {
    return std::string(text, strnlen(text, sizeof(text)));
}

}  // namespace

radio::radio(global_config const& config, kestrix_hw_info const& hw)
    : index(static_cast<unsigned>(hw.radio_id)),
      config(config),
      name(interface_name(hw.ifname)),
      band(hw.band),
      wiphy(wiphy_of_band(band)),
      profile_path(get_profile_path(wiphy, config.get_hw_revision())),
      mac(hw.mac),
      chip_type(hw.chip_type),
      hw_nss(get_hw_nss()),
      channels(*this) {}

radio::~radio() = default;

unsigned radio::get_antenna_configuration(kestrix_hw_infos const& hw_infos) {
    if (hw_infos.infos == nullptr) {
        OSTRA_LOG_ERROR("hw_infos->infos is null");
        throw kestrix_status_exception(-22);
    }
    for (uint32_t i = 0; i < hw_infos.count; ++i) {
        kestrix_hw_info const& info = hw_infos.infos[i];
        if (info.band != KESTRIX_RADIO_BAND_5G) continue;
        switch (info.chip_type) {
            case chip_type_4_chains:
                return 4;
            case chip_type_3_chains:
                return 3;
            default:
                OSTRA_LOG_ERROR("Unsupported chip type: " << static_cast<unsigned>(info.chip_type));
                throw kestrix_status_exception(-22);
        }
    }
    OSTRA_LOG_ERROR("No (5 GHz) hardware found (number of entries = " << hw_infos.count << ")");
    throw kestrix_status_exception(-22);
}

std::filesystem::path radio::get_profile_path(int wiphy, HW_REVISION revision) {
    auto const& names = profile_name_table();
    auto const found = names.find(revision);
    if (found == names.end())
        throw std::runtime_error("Unknown HW revision: " + std::to_string(static_cast<uint32_t>(revision)));
    return target_path("/var/tmp/wireless/mediatek/") /
           (found->second + ".b" + std::to_string(wiphy) + ".dat");
}

unsigned radio::get_hw_nss() const {
    auto const revision = config.get_hw_revision();
    auto const table = hw_nss_table();
    auto const found = table.find(revision);
    if (found == table.end()) {
        OSTRA_LOG_ERROR("Invalid hardware revision: " << static_cast<uint32_t>(revision));
        throw kestrix_status_exception(-22);
    }
    return found->second;
}

std::optional<unsigned> radio::get_first_role_ifindex() const {
    if (roles.empty()) return std::nullopt;
    return roles.begin()->second.get_ifindex();
}

bool radio::verify_country() const {
    return config.verify_country();
}

bool radio::is_lifetest() const {
    return config.is_lifetest();
}

uint64_t radio::get_interference_timeout_minutes() const {
    return config.get_interference_timeout();
}

unsigned radio::get_configured_preferred_channel() const {
    if (roles.empty()) return 0;
    kestrix_param const* channel = roles.begin()->second.get_config().find(radio_param_channel);
    return channel != nullptr ? param_value<uint32_t>(*channel) : 0;
}

uint16_t radio::get_configured_channel_width() const {
    if (roles.empty()) return 0;
    kestrix_param const* width = roles.begin()->second.get_config().find(radio_param_channel_width);
    return width != nullptr ? param_value<uint16_t>(*width) : 0;
}

// --- Placeholders while the channel operations are being built; each throws.

void radio::set_channel(int, uint16_t) {
    throw kestrix_status_exception(status_failure);
}
void radio::set_channel_num(int) {
    throw kestrix_status_exception(status_failure);
}
void radio::set_channel_width(uint16_t) {
    throw kestrix_status_exception(status_failure);
}
void radio::set_channel_coex(bool) {
    throw kestrix_status_exception(status_failure);
}
bool radio::apply_channel(int, std::optional<unsigned>) {
    throw kestrix_status_exception(status_failure);
}
void radio::apply_best_channel(std::optional<int>, std::optional<unsigned>) {
    throw kestrix_status_exception(status_failure);
}
void radio::trigger_acs(ACS_TRIGGER, kestrix_priv_acs_settings const*) {
    throw kestrix_status_exception(status_failure);
}
void radio::acs_completed(frequency) {
    throw kestrix_status_exception(status_failure);
}
void radio::configure_channel_change_on_radar(bool) {
    throw kestrix_status_exception(status_failure);
}
void radio::start_dfs(dfs_mode, uint8_t, _bandWidth) {
    throw kestrix_status_exception(status_failure);
}
void radio::stop_dfs(dfs_mode) {
    throw kestrix_status_exception(status_failure);
}
void radio::force_set_channel(dfs_mode, uint8_t, _bandWidth, bool) {
    throw kestrix_status_exception(status_failure);
}
void radio::reset_zwdfs_antenna() {
    throw kestrix_status_exception(status_failure);
}
void radio::simulate_radar(frequency) {
    throw kestrix_status_exception(status_failure);
}
void radio::simulate_interference(frequency) {
    throw kestrix_status_exception(status_failure);
}

// --- Placeholder while the driver profile is being built; throws.

void radio::write_driver_profile() const {
    throw kestrix_status_exception(status_failure);
}

// --- End of placeholders.

radio_context& radio::create_context() {
    if (!context) context = std::make_unique<radio_context>();
    return *context;
}

unsigned radio::get_ifindex() const {
    if (ifindex == 0) ifindex = kernel().if_nametoindex(name.c_str());
    return ifindex;
}

void radio::disable_all_roles() {
    for (auto& [id, role] : roles)
        if (hal_hapd_role_control* control = role.get_hapd_control()) control->disable();
}

bool radio::is_any_role_up() const noexcept {
    for (auto const& [id, role] : roles)
        if (role.is_up()) return true;
    return false;
}

bool radio::verify_all_roles_up() const {
    for (auto const& [id, role] : roles)
        if (!role.check_state()) return false;
    return true;
}

std::ostream& operator<<(std::ostream& os, radio const& r) {
    os << "radio " << r.get_index() << r.get_channels() << std::endl;
    for (auto const& [id, role] : r.get_roles()) os << role << "\n";
    if (r.get_sta_role())
        os << *r.get_sta_role() << "\n";
    else
        os << "No station interface\n";
    return os << std::endl;
}

}  // namespace qor::ostra_hal

namespace qor::ostra_hal {

namespace {

// Channel states that only the library knows; a reload from the driver
// would lose them.
constexpr uint32_t own_channel_states = channel_state::interference | channel_state::clearing;

using own_state_map = std::map<frequency, uint32_t>;

own_state_map own_states_of(channel_info const& channels) {
    own_state_map kept;
    for (auto const& [f, entry] : channels.get_channel_list())
        if (uint32_t const flags = entry.get_state() & own_channel_states; flags != 0) kept.emplace(f, flags);
    return kept;
}

void restore_own_states(channel_info& channels, own_state_map& kept) {
    for (auto const& [f, flags] : kept)
        if (channels.get_channel_list().count(f) != 0) channels.set_channel_state_flag(f, flags);
    kept.clear();
}

uint8_t enabled_flag(wlan_config const& list) {
    kestrix_param const* enabled = list.find(param_enabled);
    return enabled != nullptr ? param_value<uint8_t>(*enabled) : 0;
}

// The thermal duty cycle in percent of each throttling level.
constexpr unsigned thermal_duty[] = {100, 80, 50, 20};
// Protection on, type 1, trigger 110 °C, restore 105 °C, every 5 s.
constexpr char thermal_protection[] = "1:1:110:105:0005";
constexpr uint32_t thermal_revision = 309;
constexpr int txpower_attr_percentage = 5;

void send_parameter_command(unsigned ifindex, std::string const& text, std::string const& failure) {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, ifindex);
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_string(msg.get(), mtk_vendor_attr_set_param, text.c_str()) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(failure);
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg));
}

}  // namespace

role_ap* radio::get_main_role() noexcept {
    for (auto& [id, role] : roles)
        if (role.get_name() == name) return &role;
    return roles.empty() ? nullptr : &roles.begin()->second;
}

void radio::drop_pending_enables() noexcept {
    for (pending_enable const& pending : pending_enables) {
        auto const main = roles.find(pending.main_id);
        // A control built anew since has none of the old handlers.
        if (main != roles.end() && main->second.get_hapd_control() == pending.socket)
            main->second.get_hapd_control()->unregister_hapd_event_cb("AP-ENABLED", pending.handle);
    }
    pending_enables.clear();
}

void radio::enable_after_main(role_ap& main, int role_id) {
    hal_hapd_role_control* const main_control = main.get_hapd_control();
    if (main_control == nullptr) {
        OSTRA_LOG_ERROR(name << ": main BSS " << main.get_name()
                             << " has no hostapd control; cannot enable role " << role_id);
        throw kestrix_status_exception(status_failure);
    }
    unsigned const token = next_pending_token++;
    // The role is looked up when the event comes: it may be disabled by then.
    auto const handle = main_control->register_hapd_event_cb("AP-ENABLED", [this, role_id,
                                                                            token](std::string const&) {
        pending_enables.erase(std::remove_if(pending_enables.begin(), pending_enables.end(),
                                             [token](pending_enable const& p) { return p.token == token; }),
                              pending_enables.end());
        auto const found = roles.find(role_id);
        if (found == roles.end() || found->second.get_hapd_control() == nullptr) {
            OSTRA_LOG_WARNING(name << ": role " << role_id << " is no longer served by hostapd; not enabled");
            return true;
        }
        found->second.get_hapd_control()->enable();
        return true;
    });
    pending_enables.push_back({main.get_id(), main_control, handle, token});
}

std::vector<int> radio::update(std::map<int, wlan_config> const& configs, hal_hapd_global_control& hapd,
                               bool restart) {
    if (roles.empty()) throw kestrix_status_exception(status_failure);
    handed_update handed{{}, restart};
    for (auto const& entry : configs)
        if (roles.count(entry.first) != 0) handed.role_ids.push_back(entry.first);
    last_update = std::move(handed);
    drop_pending_enables();

    write_driver_profile();

    bool is_restart = restart;
    if (!restart) {
        for (auto& [id, role] : roles) {
            auto const list = configs.find(id);
            if (list == configs.end() || !role.does_diff_require_restart(list->second)) continue;
            OSTRA_LOG_INFO("Radio " << index << " requires a restart due to " << role.get_name());
            disable_all_roles();
            is_restart = true;
            break;
        }
    }
    own_state_map kept;
    if (is_restart) {
        kept = own_states_of(channels);
        channels.invalidate_channel_list();
    }

    std::vector<int> enabled;
    for (auto& [id, role] : roles) {
        uint8_t switched_on = 0;
        if (auto const list = configs.find(id); list != configs.end()) {
            channels.update_channel_list_from_get_wiphy();
            restore_own_states(channels, kept);
            role.apply_config(list->second, hapd);
            switched_on = enabled_flag(list->second);
        }
        if (role.get_hapd_control() == nullptr || (switched_on == 0 && !is_restart)) {
            if (role.is_hapd_enabled()) role.apply_bridge_params();
            continue;
        }
        enabled.push_back(id);
    }

    // The main BSS starts first; the others follow its "AP-ENABLED".
    role_ap& main = *get_main_role();
    bool const main_starts = std::find(enabled.begin(), enabled.end(), main.get_id()) != enabled.end();
    if (main_starts) {
        main.get_hapd_control()->enable();
        configure_thermal_throttling();
    }
    for (int id : enabled) {
        if (id == main.get_id()) continue;
        // A main BSS that is already running sends no "AP-ENABLED" to wait for.
        if (!main_starts && main.get_hapd_control() != nullptr && main.is_hapd_enabled())
            roles.at(id).get_hapd_control()->enable();
        else
            enable_after_main(main, id);
    }

    role_ap& first = roles.begin()->second;
    auto const first_list = configs.find(first.get_id());
    unsigned const channel = param_value<uint32_t>(first.get_config().at(radio_param_channel));
    if (channel != 0 || (first_list != configs.end() && first_list->second.contains(radio_param_channel))) {
        preferred_channel = channel;
        OSTRA_LOG_INFO(name << ": Set preferred channel to " << channel);
    }
    if (is_restart || first_list == configs.end()) return enabled;

    if (first.is_enabled()) {
        if (!is_any_role_up()) return enabled;
        for (auto const& [param_id, param] : first_list->second.parameters()) {
            switch (param_id) {
                case radio_param_channel_width:
                    set_channel_width(
                        param_value<uint16_t>(first.get_config().at(radio_param_channel_width)));
                    break;
                case radio_param_channel:
                    apply_best_channel(std::nullopt, std::nullopt);
                    break;
                case radio_param_txpower:
                    set_txpower(static_cast<unsigned char>(
                        power_level_enum_to_percentage(param_value<uint8_t>(param))));
                    break;
                case param_features:
                    if (band == KESTRIX_RADIO_BAND_2G4)
                        set_channel_coex((param_bits(param) & feature_coex_20_40) != 0);
                    break;
                default:
                    break;
            }
        }
        return enabled;
    }
    OSTRA_LOG_INFO(name << ": reset channel list states");
    channels.update_channel_states_from_info(true);
    return enabled;
}

bool radio::is_any_station_connected() const noexcept {
    for (auto const& [id, role] : roles)
        if (role.is_any_station_connected()) return true;
    return false;
}

void radio::apply_post_configuration_settings() {
    for (auto& [id, role] : roles)
        if (role.is_up()) role.apply_post_configuration_settings();
}

void radio::set_txpower(unsigned char percentage) {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_TXPOWER, get_ifindex());
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_u8(msg.get(), txpower_attr_percentage, percentage) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(name << ": failed to build TX power cmd");
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg));
}

void radio::configure_thermal_throttling() {
    if (config.get_revision().first != thermal_revision) return;
    std::string const failure = name + ": failed to configure thermal throttling";
    for (unsigned level = 0; level < std::size(thermal_duty); ++level)
        send_parameter_command(get_ifindex(),
                               "thermal_protect_duty_cfg=" + std::to_string(wiphy) + ":" +
                                   std::to_string(level) + ":" + std::to_string(thermal_duty[level]),
                               failure);
    send_parameter_command(
        get_ifindex(), "thermal_protect_enable=" + std::to_string(wiphy) + ":" + thermal_protection, failure);
}

}  // namespace qor::ostra_hal
