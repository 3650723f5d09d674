#include "ostra_hal_role_ap.hpp"

#include "ostra_hal_wrapper.hpp"

#include <ostream>

namespace qor::ostra_hal {

role_ap::role_ap(radio const& owner, kestrix_cfg_station const& entry) : role(owner, entry) {}

role_ap::~role_ap() {
    close_hapd_control();
}

hapd_state role_ap::get_hapd_state() const {
    return hapd_control ? hapd_control->get_state() : hapd_state::uninitialized;
}

bool role_ap::check_state() const {
    return up == is_enabled() && up == is_hapd_enabled();
}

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
    check_ifname(name);
    hapd_control = std::make_unique<hal_hapd_role_control>(target_path("/var/run/hostapd") / name, *this);
    return *hapd_control;
}

void role_ap::close_hapd_control() noexcept {
    hapd_control.reset();
}

void role_ap::set_tlvs(kestrix_tlv_table_t const& table) {
    if (table.count != 0 && table.entries == nullptr) {
        OSTRA_LOG_ERROR(id << ": TLV table without entries");
        throw kestrix_status_exception(-22);
    }
    std::vector<tlv> items;
    items.reserve(table.count);
    for (uint32_t i = 0; i < table.count; ++i) items.emplace_back(table.entries[i]);
    tlvs = std::move(items);
}

std::ostream& operator<<(std::ostream& os, role_ap const& r) {
    return os << "AP  " << static_cast<role const&>(r) << '\n'
              << "Connected stations (" << r.get_clients().size() << "):\n";
}

}  // namespace qor::ostra_hal
