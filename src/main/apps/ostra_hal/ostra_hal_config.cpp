#include "ostra_hal_config.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace qor::ostra_hal {

namespace {

// Parameter 20: a 32-bit count at payload offset 2, the addresses from offset 6.
constexpr std::size_t mac_list_count_offset = 2;
constexpr std::size_t mac_list_first_offset = 6;
constexpr std::size_t mac_size = 6;
constexpr std::size_t mac_list_capacity = (param_payload_size - mac_list_first_offset) / mac_size;

uint32_t read_le32(uint8_t const* bytes) noexcept {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::size_t param_length(kestrix_param const& param) noexcept {
    return std::min<std::size_t>(param.length, param_payload_size);
}

wlan_config::wlan_config(kestrix_param_list const& list) {
    update(list);
}

void wlan_config::update(kestrix_param const& param) {
    parameters_[param.id] = param;
}

void wlan_config::update(kestrix_param_list const& list) {
    bool changed = false;
    update(list, changed);
}

void wlan_config::update(kestrix_param_list const& list, bool& changed) {
    kestrix_paramlist_iter iterator{};
    if (kestrix_status const status = kestrix_paramlist_iter_init(&iterator, &list, 0); status != 0) {
        OSTRA_LOG_ERROR("kestrix_param_list is invalid");
        throw kestrix_status_exception(status);
    }
    while (kestrix_param const* param = kestrix_paramlist_iter_next(&iterator)) {
        update(*param);
        switch (param->id) {
            case param_mac_list:
                update_mac_list(*param);
                break;
            case param_mld_links:
                update_mld_links(*param, changed);
                break;
            case param_wlan_mode:
                update_wlan_mode(*param, changed);
                break;
            default:
                break;
        }
    }
}

kestrix_param const* wlan_config::find(uint32_t id) const noexcept {
    auto const found = parameters_.find(id);
    return found == parameters_.end() ? nullptr : &found->second;
}

void wlan_config::update_mac_list(kestrix_param const& param) {
    uint32_t count = read_le32(param.payload + mac_list_count_offset);
    if (count > mac_list_capacity) {
        OSTRA_LOG_WARNING("MAC list claims " << count << " addresses; only " << mac_list_capacity << " fit");
        count = mac_list_capacity;
    }
    mac_list_.clear();
    for (uint32_t i = 0; i < count; ++i)
        mac_list_.emplace_back(param.payload + mac_list_first_offset + i * mac_size);
}

void wlan_config::update_mld_links(kestrix_param const& param, bool& changed) {
    std::vector<int> links;
    std::size_t const count = param_length(param) / sizeof(int32_t);
    links.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        links.push_back(static_cast<int32_t>(read_le32(param.payload + i * sizeof(int32_t))));
    if (links != mld_links_) {
        changed = true;
        mld_links_ = std::move(links);
    }
}

void wlan_config::update_wlan_mode(kestrix_param const& param, bool& changed) {
    if (param.payload[0] & wlan_mode_keep_mld_links) return;
    changed = true;
    mld_links_.clear();
}

std::ostream& operator<<(std::ostream& os, wlan_config const& config) {
    static char const digits[] = "0123456789abcdef";
    for (auto const& [id, param] : config.parameters()) {
        os << "- " << id << ": ";
        if (id == param_passphrase) {
            os << "********";
        } else {
            std::size_t const length = param_length(param);
            for (std::size_t i = 0; i < length; ++i)
                os << digits[param.payload[i] >> 4] << digits[param.payload[i] & 0x0f] << ' ';
        }
        os << '\n';
    }
    return os;
}

}  // namespace qor::ostra_hal
