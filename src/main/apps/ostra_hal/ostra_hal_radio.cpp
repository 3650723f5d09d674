#include "ostra_hal_radio.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"

#include <cstring>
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

std::vector<int> radio::update(std::map<int, wlan_config> const& configs, hal_hapd_global_control&,
                               bool restart) {
    if (roles.empty()) throw kestrix_status_exception(status_failure);
    handed_update handed{{}, restart};
    for (auto const& entry : configs)
        if (roles.count(entry.first) != 0) handed.role_ids.push_back(entry.first);
    last_update = std::move(handed);
    return {};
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
