#include "ostra_hal_role_ap.hpp"

#include <ostream>

namespace qor::ostra_hal {

bool role_ap::check_state() const {
    return up == is_enabled() && up == is_hapd_enabled();
}

std::ostream& operator<<(std::ostream& os, role_ap const& r) {
    return os << "AP  " << static_cast<role const&>(r) << '\n'
              << "Connected stations (" << r.get_clients().size() << "):\n";
}

}  // namespace qor::ostra_hal
