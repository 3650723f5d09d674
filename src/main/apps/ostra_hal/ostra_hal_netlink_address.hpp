// A libnl link-layer address built from a MAC address.
#pragma once

#include "ostra_hal_types.hpp"

struct nl_addr;

namespace qor::ostra_hal {

class netlink_address {
public:
    explicit netlink_address(mac_addr const& mac);
    netlink_address(netlink_address const&) = delete;
    netlink_address& operator=(netlink_address const&) = delete;
    ~netlink_address();

    nl_addr* get() const noexcept { return address_; }

private:
    nl_addr* address_;
};

}  // namespace qor::ostra_hal
