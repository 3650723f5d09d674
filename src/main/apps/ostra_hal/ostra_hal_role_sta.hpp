// A station-mode uplink interface of a radio.
#pragma once

#include "ostra_hal_role.hpp"

#include <iosfwd>

namespace qor::ostra_hal {

class role_sta : public role {
public:
    role_sta(radio const& owner, kestrix_cfg_station const& entry) : role(owner, entry) {}
    ~role_sta() override = default;
};

std::ostream& operator<<(std::ostream& os, role_sta const& r);

}  // namespace qor::ostra_hal
