#include "ostra_hal_role_sta.hpp"

#include <ostream>

namespace qor::ostra_hal {

std::ostream& operator<<(std::ostream& os, role_sta const& r) {
    return os << "STA " << static_cast<role const&>(r);
}

}  // namespace qor::ostra_hal
