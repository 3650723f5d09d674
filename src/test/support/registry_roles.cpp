#include "registry_roles.hpp"

namespace ostra_test {

void add_roles(qor::ostra_hal::global_config& registry, kestrix_hal_configuration const& configuration) {
    bool mld_changed = false;
    registry.update_roles(configuration, mld_changed);
}

}  // namespace ostra_test
