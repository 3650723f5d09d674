// Builds the roles of a configuration in a registry without applying them to
// hostapd or the driver, for tests of what a role's own parts do.
#pragma once

#include "ostra_hal_config.hpp"

#include <kestrix/kestrix_types.h>

namespace ostra_test {

// The registry's own role building, with every check `update` makes:
// access-point entries become access points of their radio (with their
// TLVs), the others its station role; an existing role takes the new list.
void add_roles(qor::ostra_hal::global_config& registry, kestrix_hal_configuration const& configuration);

}  // namespace ostra_test
