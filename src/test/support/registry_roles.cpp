#include "registry_roles.hpp"

#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"

namespace ostra_test {

void add_roles(qor::ostra_hal::global_config& registry, kestrix_hal_configuration const& configuration) {
    bool mld_changed = false;
    registry.update_roles(configuration, mld_changed);
}

qor::ostra_hal::role_ap& add_access_point(qor::ostra_hal::global_config& registry, int radio_id, int role_id,
                                          char const* ifname, param_list_builder& params) {
    configuration_builder entry;
    entry.role(role_id, radio_id, KESTRIX_ROLE_OPMODE_AP, ifname, &params);
    add_roles(registry, entry.get());
    return registry.get_role_ap(radio_id, role_id);
}

void hand_over(qor::ostra_hal::global_config& registry, qor::ostra_hal::role_ap const& ap,
               param_list_builder& params) {
    configuration_builder entry;
    entry.role(ap.get_id(), static_cast<int>(ap.get_radio().get_radio_id()), KESTRIX_ROLE_OPMODE_AP,
               ap.get_name().c_str(), &params);
    add_roles(registry, entry.get());
}

}  // namespace ostra_test
