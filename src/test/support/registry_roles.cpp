/*
 * Sorts the entries of a configuration by operating mode and stores each in the radio its
 * `radio_id` selects, creating a role the first time and updating it after that.
 */
#include "registry_roles.hpp"

#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"

#include <memory>

namespace ostra_test {

namespace {

// A mode not listed here makes its entry a station in add_roles.
bool is_access_point(uint8_t opmode) {
    switch (opmode) {
        case KESTRIX_ROLE_OPMODE_AP:
        case KESTRIX_ROLE_OPMODE_AP_GUEST:
        case KESTRIX_ROLE_OPMODE_AP_HOTSPOT:
        case KESTRIX_ROLE_OPMODE_AP_MESH_BACKHAUL:
        case KESTRIX_ROLE_OPMODE_AP_MESH_FRONTHAUL:
        case KESTRIX_ROLE_OPMODE_AP_IOT:
            return true;
        default:
            return false;
    }
}

}  // namespace

void add_roles(qor::ostra_hal::global_config& registry, kestrix_hal_configuration const& configuration) {
    for (uint32_t i = 0; i < configuration.count; ++i) {
        kestrix_cfg_station const& entry = configuration.stations[i];
        qor::ostra_hal::radio& owner = registry.get_radio(entry.radio_id);
        if (!is_access_point(entry.opmode)) {
            // A radio has one station role, so a second station entry for it updates the first,
            // whatever its `role_id`.
            if (auto* station = owner.get_sta_role())
                station->update_config(entry);
            else
                owner.set_sta_role(std::make_unique<qor::ostra_hal::role_sta>(owner, entry));
            continue;
        }
        // try_emplace builds a role only for a new id; a repeated id keeps the existing object,
        // which then takes the new entry.
        auto const [role, created] = owner.get_roles().try_emplace(entry.role_id, owner, entry);
        if (!created) role->second.update_config(entry);
        role->second.set_tlvs(entry.tlvs);
    }
}

}  // namespace ostra_test
