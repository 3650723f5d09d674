// An access-point BSS of a radio.
#pragma once

#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_role.hpp"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <vector>

namespace qor::ostra_hal {

class role_ap : public role {
public:
    role_ap(radio const& owner, kestrix_cfg_station const& entry);
    ~role_ap() override;

    // Uninitialized while the BSS is not added to hostapd.
    hapd_state get_hapd_state() const;
    bool is_hapd_enabled() const { return get_hapd_state() == hapd_state::enabled; }
    // Up, configured enabled and enabled in hostapd agree; std::out_of_range
    // without parameter 5.
    bool check_state() const;
    // Throws 0x80000001 while hostapd has the BSS disabled, -16 while it is busy.
    void assert_hapd_enabled() const;

    // Connects to the BSS's sockets once hostapd has added the interface.
    hal_hapd_role_control& open_hapd_control();
    // Disables a BSS that is up, then closes its sockets.
    void close_hapd_control() noexcept;
    hal_hapd_role_control* get_hapd_control() const noexcept { return hapd_control.get(); }

    bool is_wps_active() const noexcept { return wps_active; }
    void set_wps_active(bool active) noexcept { wps_active = active; }
    // The zero time point while hostapd never reported an overlap.
    std::chrono::steady_clock::time_point get_last_wps_overlap() const noexcept { return last_wps_overlap; }
    void set_last_wps_overlap(std::chrono::steady_clock::time_point when) noexcept {
        last_wps_overlap = when;
    }

    std::vector<tlv> const& get_tlvs() const noexcept { return tlvs; }
    // Replaces the vendor TLVs by the table's, in order.
    void set_tlvs(kestrix_tlv_table_t const& table);

private:
    bool wps_active = false;
    std::vector<tlv> tlvs;
    std::chrono::steady_clock::time_point last_wps_overlap{};
    std::unique_ptr<hal_hapd_role_control> hapd_control;
};

std::ostream& operator<<(std::ostream& os, role_ap const& r);

}  // namespace qor::ostra_hal
