/*
 * Fills a station entry for one MAC address and asks the driver over generic netlink about the
 * uplink's multi-link state. The question goes out as a vendor command, read_apcli_mld parses the
 * reply, and a single bool comes back that decides whether the role's MLO mode is set.
 */
#include "ostra_hal_role_sta.hpp"

#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/handlers.h>

#include <ostream>

namespace qor::ostra_hal {

namespace {

constexpr int apcli_mld_attr_links = 6;
constexpr int apcli_mld_attr_max = 12;

// Sets the bool behind context when the first nested link parses; later links are not looked at. A
// reply without the vendor data or the link list leaves it untouched.
int read_apcli_mld(nl_msg* msg, void* context) noexcept {
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        auto const data = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), apcli_mld_attr_max);
        if (!data) return NL_SKIP;
        nlattr const* links = attr_at(*data, apcli_mld_attr_links);
        if (links == nullptr) return NL_SKIP;
        nlattr* first = nullptr;
        int rest = 0;
        nla_for_each_nested(first, links, rest) {
            if (parse_nested(first, apcli_mld_attr_max)) *static_cast<bool*>(context) = true;
            break;
        }
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to read the uplink MLD: " << e.what());
    }
    return NL_SKIP;
}

}  // namespace

void role_sta::update_station(mac_addr const& client, kestrix_station_entry_t& entry) {
    client.copy_to_kestrix_mac(entry.mac);
    // A client already in the table gets just its MAC here; an unknown one is also marked
    // disconnected and passed to update_role_entry().
    if (clients.count(client) != 0) return;
    entry.connection_state = KESTRIX_STA_STATE_DISCONNECTED;
    update_role_entry(entry);
}

void role_sta::update_mlo_info() {
    if (!role_supports_mlo()) return;
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_GET_APCLI_MLD, get_ifindex());
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR("Failed to build GET AP MLD request: ");
        throw kestrix_status_exception(status_failure);
    }
    // Stays false without a usable reply, and the mode is then left as it was.
    bool linked = false;
    socket.send_sync(std::move(msg), read_apcli_mld, &linked);
    if (linked) set_mlo_mode(mlo_mode_not_read);
}

std::ostream& operator<<(std::ostream& os, role_sta const& r) {
    return os << "STA " << static_cast<role const&>(r);
}

}  // namespace qor::ostra_hal
