// A station-mode uplink interface of a radio.
#pragma once

#include "ostra_hal_role.hpp"

#include <iosfwd>

namespace qor::ostra_hal {

class role_sta : public role {
public:
    role_sta(radio const& owner, kestrix_cfg_station const& entry) : role(owner, entry) {}
    ~role_sta() override = default;

    void update_station(mac_addr const& client, kestrix_station_entry_t& entry) override;
    // The uplink's answer keeps the mode at 1, so it is asked again each time.
    void update_mlo_info() override;
};

std::ostream& operator<<(std::ostream& os, role_sta const& r);

}  // namespace qor::ostra_hal
