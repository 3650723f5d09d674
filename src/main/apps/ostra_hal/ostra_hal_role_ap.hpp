// An access-point BSS of a radio.
#pragma once

#include "ostra_hal_role.hpp"

#include <iosfwd>

namespace qor::ostra_hal {

// hostapd's BSS states as the per-BSS control reports them.
constexpr int hapd_state_uninitialized = 0;
constexpr int hapd_state_enabled = 6;

class role_ap : public role {
public:
    role_ap(radio const& owner, kestrix_cfg_station const& entry) : role(owner, entry) {}
    ~role_ap() override = default;

    // Uninitialized while the BSS is not added to hostapd.
    int get_hapd_state() const noexcept { return hapd_state_uninitialized; }
    bool is_hapd_enabled() const noexcept { return get_hapd_state() == hapd_state_enabled; }
    // Up, configured enabled and enabled in hostapd agree; std::out_of_range
    // without parameter 5.
    bool check_state() const;
};

std::ostream& operator<<(std::ostream& os, role_ap const& r);

}  // namespace qor::ostra_hal
