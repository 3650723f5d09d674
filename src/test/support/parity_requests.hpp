// The standard nl80211 requests of the library, built as the library builds
// them, for tests that send the same request to the real and the simulated
// kernel and compare the answers (see nl_capture.hpp).
#pragma once

#include "nl_capture.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <cstdint>
#include <string>

namespace ostra_test::parity {

inline nl_answer get_wiphy_split(std::uint32_t wiphy) {
    return exchange(NL80211_CMD_GET_WIPHY, true, [&](auto& m) {
        m.put_u32(NL80211_ATTR_WIPHY, wiphy);
        m.put_flag(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    });
}

inline nl_answer get_reg() {
    return exchange(NL80211_CMD_GET_REG, false, nullptr);
}

inline nl_answer get_reg(std::uint32_t wiphy) {
    return exchange(NL80211_CMD_GET_REG, false, [&](auto& m) { m.put_u32(NL80211_ATTR_WIPHY, wiphy); });
}

// The code as the library puts it (with its zero byte), or raw bytes.
inline nl_answer req_set_reg(std::string const& alpha2) {
    return exchange(NL80211_CMD_REQ_SET_REG, false,
                    [&](auto& m) { m.put_string(NL80211_ATTR_REG_ALPHA2, alpha2); });
}
inline nl_answer req_set_reg_bytes(std::string const& raw) {
    return exchange(NL80211_CMD_REQ_SET_REG, false,
                    [&](auto& m) { m.put_data(NL80211_ATTR_REG_ALPHA2, raw.data(), raw.size()); });
}

inline nl_answer get_interface(std::uint32_t ifindex) {
    return exchange(NL80211_CMD_GET_INTERFACE, false,
                    [&](auto& m) { m.put_u32(NL80211_ATTR_IFINDEX, ifindex); });
}

inline nl_answer new_interface(std::uint32_t wiphy, std::string const& name) {
    return exchange(NL80211_CMD_NEW_INTERFACE, false, [&](auto& m) {
        m.put_u32(NL80211_ATTR_WIPHY, wiphy);
        m.put_u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
        m.put_string(NL80211_ATTR_IFNAME, name);
    });
}

inline nl_answer del_interface(std::uint32_t ifindex) {
    return exchange(NL80211_CMD_DEL_INTERFACE, false,
                    [&](auto& m) { m.put_u32(NL80211_ATTR_IFINDEX, ifindex); });
}

// Flush and AP, the wildcard SSID (empty): the library's active scan.
inline nl_answer trigger_scan(std::uint32_t ifindex) {
    return exchange(NL80211_CMD_TRIGGER_SCAN, false, [&](auto& m) {
        m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
        m.put_u32(NL80211_ATTR_SCAN_FLAGS, NL80211_SCAN_FLAG_FLUSH | NL80211_SCAN_FLAG_AP);
        nlattr* ssids = nla_nest_start(m.get(), NL80211_ATTR_SCAN_SSIDS);
        m.put_data(1, "", 0);
        nla_nest_end(m.get(), ssids);
    });
}

inline nl_answer get_scan(std::uint32_t ifindex) {
    return exchange(NL80211_CMD_GET_SCAN, true, [&](auto& m) { m.put_u32(NL80211_ATTR_IFINDEX, ifindex); });
}

inline nl_answer get_survey(std::uint32_t ifindex) {
    return exchange(NL80211_CMD_GET_SURVEY, true, [&](auto& m) { m.put_u32(NL80211_ATTR_IFINDEX, ifindex); });
}

}  // namespace ostra_test::parity
