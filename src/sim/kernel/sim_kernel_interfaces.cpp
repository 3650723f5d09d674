#include "sim_kernel_interfaces.hpp"

#include "regulatory.hpp"
#include "sim_kernel_scan.hpp"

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
    if (regulatory(k).wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
    auto const name = req.attrs.string(NL80211_ATTR_IFNAME);
    if (!name || name->empty() || name->size() > IFNAMSIZ - 1) return outcome::error(EINVAL);
    std::uint32_t const type = req.attrs.u32(NL80211_ATTR_IFTYPE).value_or(NL80211_IFTYPE_UNSPECIFIED);
    if (type > NL80211_IFTYPE_MAX) return outcome::error(EINVAL);
    if (type == NL80211_IFTYPE_UNSPECIFIED) return outcome::error(EOPNOTSUPP);
    // The name is taken: cfg80211 answers ENFILE.
    if (k.interfaces().count(*name) != 0) return outcome::error(ENFILE);

    interface_model& model = interface_commands(k);
    std::uint32_t const index = model.next_ifindex++;
    k.add_interface(*name, index);
    model.created.push_back({*req.wiphy, type, *name, index});
    model.types[index] = type;
    ++regulatory(k).generation;
    k.queue_event("config", interface_message(k, NL80211_CMD_NEW_INTERFACE, index));
    return outcome::reply(interface_message(k, NL80211_CMD_NEW_INTERFACE, index));
}

outcome del_interface(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    std::string const name = name_of(k, *req.ifindex);
    if (name.empty()) return outcome::error(ENODEV);
    ++regulatory(k).generation;
    message event = interface_message(k, NL80211_CMD_DEL_INTERFACE, *req.ifindex);
    k.remove_interface(name);
    interface_commands(k).deleted.push_back(*req.ifindex);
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

message interface_message(sim_kernel& k, std::uint8_t cmd, std::uint32_t ifindex) {
    regulatory_model const& reg = regulatory(k);
    interface_model const& model = interface_commands(k);
    message m(cmd);
    m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    if (std::string const name = name_of(k, ifindex); !name.empty()) m.put_string(NL80211_ATTR_IFNAME, name);
    auto const type = model.types.find(ifindex);
    m.put_u32(NL80211_ATTR_IFTYPE,
              type != model.types.end() ? type->second : std::uint32_t{NL80211_IFTYPE_AP});
    std::optional<std::uint32_t> wiphy;
    auto const channel = reg.interfaces.find(ifindex);
    if (channel != reg.interfaces.end()) wiphy = channel->second.wiphy;
    for (auto const& created : model.created)
        if (created.ifindex == ifindex) wiphy = created.wiphy;
    if (!wiphy) wiphy = scans(k).wiphy_of(ifindex);
    if (wiphy) {
        m.put_u32(NL80211_ATTR_WIPHY, *wiphy);
        m.put_u64(NL80211_ATTR_WDEV, static_cast<std::uint64_t>(*wiphy) << 32 | ifindex);
        std::uint8_t const address[6] = {0x02,
                                         0,
                                         0,
                                         static_cast<std::uint8_t>(*wiphy),
                                         static_cast<std::uint8_t>(ifindex >> 8),
                                         static_cast<std::uint8_t>(ifindex)};
        m.put_data(NL80211_ATTR_MAC, address, sizeof address);
    }
    m.put_u32(NL80211_ATTR_GENERATION, reg.generation);
    // An interface that does not operate has no channel.
    if (channel != reg.interfaces.end() && channel->second.frequency_mhz != 0) {
        interface_channel const& c = channel->second;
        m.put_u32(NL80211_ATTR_WIPHY_FREQ, c.frequency_mhz);
        m.put_u32(NL80211_ATTR_CHANNEL_WIDTH, c.width);
        m.put_u32(NL80211_ATTR_CENTER_FREQ1, c.center_freq1_mhz);
        if (c.width == NL80211_CHAN_WIDTH_20_NOHT)
            m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
        else if (c.width == NL80211_CHAN_WIDTH_20)
            m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_HT20);
        else if (c.width == NL80211_CHAN_WIDTH_40)
            m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
                      c.center_freq1_mhz > c.frequency_mhz ? NL80211_CHAN_HT40PLUS : NL80211_CHAN_HT40MINUS);
    }
    if (wiphy) m.put_u32(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2000);
    return m;
}

}  // namespace qor::sim
