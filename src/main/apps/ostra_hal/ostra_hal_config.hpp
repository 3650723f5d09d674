// The configuration model: the parameter lists of the roles and the registry
// of every radio and role on the hardware.
#pragma once

#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <unordered_map>
#include <vector>

namespace qor::ostra_hal {

// Parameter ids with a meaning for the model itself.
constexpr uint32_t param_mld_links = 3;
constexpr uint32_t param_enabled = 5;
constexpr uint32_t param_wlan_mode = 8;
constexpr uint32_t param_passphrase = 17;
constexpr uint32_t param_mac_list = 20;
constexpr uint32_t param_own_mac = 99;

// Bit of parameter 8's first byte: the role keeps its multi-link links.
constexpr uint8_t wlan_mode_keep_mld_links = 0x40;

constexpr std::size_t param_payload_size = sizeof(kestrix_param::payload);

// Payload bytes that a record really carries: its length, never more than
// the payload array holds.
std::size_t param_length(kestrix_param const& param) noexcept;

class wlan_config {
public:
    using parameter_map = std::unordered_map<uint32_t, kestrix_param>;

    wlan_config() = default;
    explicit wlan_config(kestrix_param_list const& list);

    void update(kestrix_param const& param);
    // `changed` is set when the multi-link situation changed; never reset.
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
    void update_mld_links(kestrix_param const& param, bool& changed);
    void update_wlan_mode(kestrix_param const& param, bool& changed);

    parameter_map parameters_;
    std::vector<mac_addr> mac_list_;
    std::vector<int> mld_links_;
};

std::ostream& operator<<(std::ostream& os, wlan_config const& config);

}  // namespace qor::ostra_hal
