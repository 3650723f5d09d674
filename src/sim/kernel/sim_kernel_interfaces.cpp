/*
 * Checks interface and access-point requests as a driver would and keeps a decoded log of those it
 * accepts. A handler runs its checks first and returns an errno on the first failure; the
 * interface_model, held in the kernel's state, changes only after they passed, so a refused
 * request leaves no trace. The two interface commands also change the kernel's interface table, on
 * which the index lookups of the other two handlers depend, and queue a "config" event. The
 * registration objects at the end tie the handlers to their commands.
 */
#include "sim_kernel_interfaces.hpp"

#include "regulatory.hpp"

#include <linux/if.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>

namespace qor::sim {

namespace {

constexpr unsigned mac_filter_subcmd = 214;
constexpr unsigned wapp_set_ie_tlvs = 42;
constexpr int mac_filter_attr_policy = 1;
constexpr int mac_filter_attr_list = 2;
constexpr int mac_filter_attr_clear = 5;
constexpr std::uint8_t mac_filter_policy_max = 2;  // 0 off, 1 allow, 2 deny

// The WAPP record: the used count at byte 379, the TLV area from 387.
constexpr std::size_t wapp_tlv_used_offset = 379;
// The TLV area runs to the end of the record: 642 - 387 leaves 255 bytes, the largest used count
// set_ie_tlvs accepts.
constexpr std::size_t wapp_tlv_area_offset = 387;
constexpr std::size_t wapp_record_size = 642;

// The interface table is keyed by name, so finding an index means walking its values.
bool known_index(sim_kernel& k, std::uint32_t ifindex) {
    auto const& names = k.interfaces();
    return std::any_of(names.begin(), names.end(),
                       [&](auto const& entry) { return entry.second == ifindex; });
}

std::string name_of(sim_kernel& k, std::uint32_t ifindex) {
    for (auto const& [name, index] : k.interfaces())
        if (index == ifindex) return name;
    // An empty name stands for an unknown index. That is unambiguous for interfaces made by
    // new_interface, which refuses empty names.
    return {};
}

// As nl80211_new_interface: a wiphy that exists, a name of at most
// IFNAMSIZ - 1 bytes that no interface has, a known interface type.
outcome new_interface(request const& req, sim_kernel& k) {
    if (!req.wiphy) return outcome::error(EINVAL);
    // A wiphy exists here when the regulatory state has bands for it, so a test must set those up
    // before it creates interfaces.
    if (regulatory(k).wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
    auto const name = req.attrs.string(NL80211_ATTR_IFNAME);
    if (!name || name->empty() || name->size() > IFNAMSIZ - 1) return outcome::error(EINVAL);
    // A missing type is treated like an explicit UNSPECIFIED: it passes the range check and is
    // then refused with EOPNOTSUPP, while a value above the maximum gives EINVAL.
    std::uint32_t const type = req.attrs.u32(NL80211_ATTR_IFTYPE).value_or(NL80211_IFTYPE_UNSPECIFIED);
    if (type > NL80211_IFTYPE_MAX) return outcome::error(EINVAL);
    if (type == NL80211_IFTYPE_UNSPECIFIED) return outcome::error(EOPNOTSUPP);
    if (k.interfaces().count(*name) != 0) return outcome::error(EEXIST);

    interface_model& model = interface_commands(k);
    // The counter moves on only after the checks, so refused requests use up no index. Deleting
    // gives none back: with the default start, the first interface gets 100 and the next 101, even
    // if 100 is gone by then.
    std::uint32_t const index = model.next_ifindex++;
    k.add_interface(*name, index);
    model.created.push_back({*req.wiphy, type, *name, index});

    // The notification and the reply carry the same attributes, so both are built here and cannot
    // drift apart.
    auto const describe = [&](std::uint8_t cmd) {
        message m(cmd);
        m.put_u32(NL80211_ATTR_IFINDEX, index);
        m.put_string(NL80211_ATTR_IFNAME, *name);
        m.put_u32(NL80211_ATTR_IFTYPE, type);
        m.put_u32(NL80211_ATTR_WIPHY, *req.wiphy);
        return m;
    };
    k.queue_event("config", describe(NL80211_CMD_NEW_INTERFACE));
    return outcome::reply(describe(NL80211_CMD_NEW_INTERFACE));
}

outcome del_interface(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    // The name is copied before the interface goes, since the event below still needs it and the
    // table can no longer supply it after the removal.
    std::string const name = name_of(k, *req.ifindex);
    if (name.empty()) return outcome::error(ENODEV);
    k.remove_interface(name);
    // The model is a log: the deleted index is appended here, and the matching entry in created
    // stays.
    interface_commands(k).deleted.push_back(*req.ifindex);
    message event(NL80211_CMD_DEL_INTERFACE);
    event.put_u32(NL80211_ATTR_IFINDEX, *req.ifindex);
    event.put_string(NL80211_ATTR_IFNAME, name);
    k.queue_event("config", event);
    return outcome::ack();
}

outcome mac_filter(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    if (!known_index(k, *req.ifindex)) return outcome::error(ENODEV);
    attributes const& data = req.vendor_data;
    if (data.empty()) return outcome::error(EINVAL);
    mac_filter_request decoded;
    decoded.ifindex = *req.ifindex;
    // A flag attribute speaks by its presence, so one with a payload is refused.
    if (data.has(mac_filter_attr_clear)) {
        if (!data.bytes(mac_filter_attr_clear)->empty()) return outcome::error(EINVAL);
        decoded.clear = true;
    }
    // Clear, policy and list are independent, so one request may carry several of them and yields
    // a single record.
    if (data.has(mac_filter_attr_policy)) {
        auto const policy = data.u8(mac_filter_attr_policy);
        if (!policy || *policy > mac_filter_policy_max) return outcome::error(EINVAL);
        decoded.policy = policy;
    }
    if (auto const list = data.bytes(mac_filter_attr_list)) {
        // Addresses are packed without separators, 6 bytes apiece: 12 bytes give two, 13 are
        // refused. An empty list passes and sets has_list with no addresses, which tells it from a
        // request without the attribute.
        if (list->size() % 6 != 0) return outcome::error(EINVAL);
        decoded.has_list = true;
        for (std::size_t i = 0; i < list->size(); i += 6) {
            std::array<std::uint8_t, 6> mac{};
            std::copy(list->begin() + static_cast<long>(i), list->begin() + static_cast<long>(i + 6),
                      mac.begin());
            decoded.macs.push_back(mac);
        }
    }
    interface_commands(k).mac_filter.push_back(decoded);
    return outcome::ack();
}

outcome set_ie_tlvs(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    if (!known_index(k, *req.ifindex)) return outcome::error(ENODEV);
    std::vector<std::uint8_t> const& record = req.wapp;
    if (record.size() != wapp_record_size) return outcome::error(EINVAL);
    ie_tlvs_request decoded;
    decoded.ifindex = *req.ifindex;
    // The count is 64 bits, least significant byte first: bytes 4, 1 and six zeros give 260, which
    // the next check refuses.
    for (std::size_t i = 0; i < 8; ++i)
        decoded.used |= static_cast<std::uint64_t>(record[wapp_tlv_used_offset + i]) << (8 * i);
    // Comparing against the room left, before any addition, keeps a huge count from wrapping
    // around in the computation of the end below.
    if (decoded.used > record.size() - wapp_tlv_area_offset) return outcome::error(EINVAL);
    std::size_t at = wapp_tlv_area_offset;
    std::size_t const end = wapp_tlv_area_offset + decoded.used;
    while (at < end) {
        // The two header bytes must fit before the length byte is read, then the value must fit in
        // what remains. With 5 bytes used, a length of 3 fills the area exactly and a length of 4
        // is refused. One bad TLV refuses the whole request, including those already decoded.
        if (end - at < 2 || end - at - 2 < record[at + 1]) return outcome::error(EINVAL);
        ie_tlv item;
        item.type = record[at];
        item.value.assign(record.begin() + static_cast<long>(at + 2),
                          record.begin() + static_cast<long>(at + 2 + record[at + 1]));
        at += 2u + record[at + 1];
        decoded.tlvs.push_back(std::move(item));
    }
    interface_commands(k).ie_tlvs.push_back(std::move(decoded));
    return outcome::ack();
}

// The handlers are local to this file, and these objects are the one place that names them; a new
// handler needs its own registration here.
handler_registration const new_interface_registration{command::standard(NL80211_CMD_NEW_INTERFACE),
                                                      new_interface};
handler_registration const del_interface_registration{command::standard(NL80211_CMD_DEL_INTERFACE),
                                                      del_interface};
handler_registration const mac_filter_registration{command::vendor(mac_filter_subcmd), mac_filter};
handler_registration const set_ie_tlvs_registration{command::wapp(wapp_set_ie_tlvs), set_ie_tlvs};

}  // namespace

interface_model& interface_commands(sim_kernel& kernel) {
    return kernel.state<interface_model>();
}

}  // namespace qor::sim
