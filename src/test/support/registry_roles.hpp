// Builds the roles of a configuration in a registry without applying them to
// hostapd or the driver, for tests of what a role's own parts do.
#pragma once

#include "ostra_hal_config.hpp"
#include "param_list_builder.hpp"

#include <kestrix/kestrix_types.h>

namespace ostra_test {

// The registry's own role building, with every check `update` makes:
// access-point entries become access points of their radio (with their
// TLVs), the others its station role; an existing role takes the new list.
void add_roles(qor::ostra_hal::global_config& registry, kestrix_hal_configuration const& configuration);

// One access point on the radio, built by the registry from its list.
qor::ostra_hal::role_ap& add_access_point(qor::ostra_hal::global_config& registry, int radio_id, int role_id,
                                          char const* ifname, param_list_builder& params);
// The access point takes the list as the registry hands a new configuration
// over; nothing reaches hostapd or the driver.
void hand_over(qor::ostra_hal::global_config& registry, qor::ostra_hal::role_ap const& ap,
               param_list_builder& params);

}  // namespace ostra_test
