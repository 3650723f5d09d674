/*
 * Wraps a libnl address built from a MAC; the destructor drops the object's reference, so a
 * pointer from get() must not be used after that.
 */
#include "ostra_hal_netlink_address.hpp"

#include <netlink/addr.h>
#include <sys/socket.h>

namespace qor::ostra_hal {

netlink_address::netlink_address(mac_addr const& mac)
    : address_(nl_addr_build(AF_LLC, mac.bytes().data(), mac.bytes().size())) {
    if (address_ == nullptr) {
        OSTRA_LOG_ERROR("Failed to build netlink address for mac " << mac);
        throw kestrix_status_exception(status_failure);
    }
}

netlink_address::~netlink_address() {
    nl_addr_put(address_);
}

}  // namespace qor::ostra_hal
