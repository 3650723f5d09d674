#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>

namespace qor::sim {

regulatory_model::regulatory_model()
    : wiphy_bands{{0, {NL80211_BAND_2GHZ}}, {1, {NL80211_BAND_5GHZ}}, {2, {NL80211_BAND_6GHZ}}} {
    for (auto const& set : builtin_regulatory_sets()) sets.emplace(set.alpha2, set);
}

unsigned channel_to_mhz(unsigned band, unsigned channel) noexcept {
    switch (band) {
        case NL80211_BAND_2GHZ:
            if (channel == 14) return 2484;
            return channel >= 1 && channel <= 13 ? 2407 + 5 * channel : 0;
        case NL80211_BAND_5GHZ:
            return channel >= 32 && channel <= 177 ? 5000 + 5 * channel : 0;
        case NL80211_BAND_6GHZ:
            return channel >= 1 && channel <= 233 ? 5950 + 5 * channel : 0;
        default:
            return 0;
    }
}

std::vector<reg_channel> regulatory_model::channels(std::uint32_t wiphy) const {
    std::vector<reg_channel> result;
    auto const bands = wiphy_bands.find(wiphy);
    auto const set = sets.find(alpha2);
    if (bands == wiphy_bands.end() || set == sets.end()) return result;
    for (auto const& rule : set->second.rules) {
        if (bands->second.count(rule.band) == 0) continue;
        unsigned const step = rule.band == NL80211_BAND_2GHZ ? 1 : 4;
        for (unsigned channel = rule.first; channel <= rule.last; channel += step) {
            reg_channel c{rule.band,          channel,    channel_to_mhz(rule.band, channel),
                          rule.max_power_mbm, rule.flags, rule.cac_ms,
                          NL80211_DFS_USABLE};
            if (c.mhz == 0) continue;
            if (auto const cac = cac_overrides.find(c.mhz); cac != cac_overrides.end())
                c.cac_ms = cac->second;
            if (auto const state = dfs_states.find({wiphy, c.mhz}); state != dfs_states.end())
                c.dfs_state = state->second;
            result.push_back(c);
        }
    }
    std::sort(result.begin(), result.end(),
              [](reg_channel const& a, reg_channel const& b) { return a.mhz < b.mhz; });
    return result;
}

void regulatory_model::set_dfs_state(std::uint32_t wiphy, unsigned mhz, std::uint32_t state) {
    dfs_states[{wiphy, mhz}] = state;
}

bool regulatory_model::set_country(std::string const& code) {
    if (sets.count(code) == 0) return false;
    alpha2 = code;
    // A new regulatory domain restarts every radar channel as usable.
    dfs_states.clear();
    return true;
}

regulatory_model& regulatory(sim_kernel& kernel) {
    return kernel.state<regulatory_model>();
}

namespace {

// Attribute type of the nested band record: the band's number.
void put_frequency(message& m, unsigned index, reg_channel const& c) {
    using namespace reg_flag;
    m.begin_nest(static_cast<int>(index));
    m.put_u32(NL80211_FREQUENCY_ATTR_FREQ, c.mhz);
    if (c.flags & disabled) m.put_flag(NL80211_FREQUENCY_ATTR_DISABLED);
    if (c.flags & no_ht40_minus) m.put_flag(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS);
    if (c.flags & no_ht40_plus) m.put_flag(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS);
    if (c.flags & no_80mhz) m.put_flag(NL80211_FREQUENCY_ATTR_NO_80MHZ);
    if (c.flags & no_160mhz) m.put_flag(NL80211_FREQUENCY_ATTR_NO_160MHZ);
    if (c.flags & no_20mhz) m.put_flag(NL80211_FREQUENCY_ATTR_NO_20MHZ);
    if ((c.flags & dfs) && !(c.flags & disabled)) {
        m.put_flag(NL80211_FREQUENCY_ATTR_NO_IR);
        m.put_flag(NL80211_FREQUENCY_ATTR_RADAR);
        m.put_u32(NL80211_FREQUENCY_ATTR_DFS_STATE, c.dfs_state);
        m.put_u32(NL80211_FREQUENCY_ATTR_DFS_TIME, 0);
        m.put_u32(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, c.cac_ms);
    }
    m.put_u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, c.max_power_mbm);
    m.end_nest();
}

message wiphy_header(std::uint32_t wiphy) {
    message m(NL80211_CMD_NEW_WIPHY);
    m.put_u32(NL80211_ATTR_WIPHY, wiphy);
    m.put_string(NL80211_ATTR_WIPHY_NAME, "phy" + std::to_string(wiphy));
    return m;
}

// Opens the band records of a message: WIPHY_BANDS, the band, its FREQS.
void begin_band(message& m, unsigned band) {
    m.begin_nest(NL80211_ATTR_WIPHY_BANDS);
    m.begin_nest(static_cast<int>(band));
    m.begin_nest(NL80211_BAND_ATTR_FREQS);
}

void end_band(message& m) {
    m.end_nest().end_nest().end_nest();
}

}  // namespace

std::vector<message> wiphy_dump_parts(regulatory_model const& model, std::uint32_t wiphy, bool split) {
    std::vector<reg_channel> const channels = model.channels(wiphy);
    std::vector<message> parts;
    if (!split) {
        message m = wiphy_header(wiphy);
        m.begin_nest(NL80211_ATTR_WIPHY_BANDS);
        for (auto it = channels.begin(); it != channels.end();) {
            unsigned const band = it->band;
            m.begin_nest(static_cast<int>(band)).begin_nest(NL80211_BAND_ATTR_FREQS);
            for (unsigned index = 0; it != channels.end() && it->band == band; ++it, ++index)
                put_frequency(m, index, *it);
            m.end_nest().end_nest();
        }
        m.end_nest();
        parts.push_back(m);
        return parts;
    }
    // As the kernel splits it: the wiphy's identity first, then each band's
    // frequencies over several messages, then the remaining properties.
    message first = wiphy_header(wiphy);
    first.put_u32(NL80211_ATTR_GENERATION, 1);
    parts.push_back(first);
    unsigned const per_part = std::max(1u, model.frequencies_per_part);
    for (std::size_t start = 0; start < channels.size();) {
        unsigned const band = channels[start].band;
        message m = wiphy_header(wiphy);
        begin_band(m, band);
        std::size_t i = start;
        for (; i < channels.size() && i - start < per_part && channels[i].band == band; ++i)
            put_frequency(m, static_cast<unsigned>(i), channels[i]);
        end_band(m);
        parts.push_back(m);
        start = i;
    }
    message last = wiphy_header(wiphy);
    last.put_u32(NL80211_ATTR_MAX_NUM_SCAN_SSIDS, 4);
    parts.push_back(last);
    return parts;
}

namespace {

outcome get_wiphy(request const& req, sim_kernel& k) {
    regulatory_model const& model = regulatory(k);
    bool const split = req.attrs.has(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    if (req.wiphy && model.wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
    if (!req.is_dump()) {
        if (!req.wiphy) return outcome::error(EINVAL);
        return outcome::reply(wiphy_dump_parts(model, *req.wiphy, false));
    }
    std::vector<message> parts;
    for (auto const& [wiphy, bands] : model.wiphy_bands) {
        if (req.wiphy && wiphy != *req.wiphy) continue;
        for (auto& part : wiphy_dump_parts(model, wiphy, split)) parts.push_back(part);
    }
    return outcome::reply(parts);
}

outcome get_interface(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    regulatory_model const& model = regulatory(k);
    std::string name;
    for (auto const& [ifname, index] : k.interfaces())
        if (index == *req.ifindex) name = ifname;
    auto const channel = model.interfaces.find(*req.ifindex);
    if (name.empty() && channel == model.interfaces.end()) return outcome::error(ENODEV);
    message m(NL80211_CMD_NEW_INTERFACE);
    m.put_u32(NL80211_ATTR_IFINDEX, *req.ifindex);
    if (!name.empty()) m.put_string(NL80211_ATTR_IFNAME, name);
    m.put_u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
    // An interface that does not operate yet has no channel.
    if (channel != model.interfaces.end()) {
        m.put_u32(NL80211_ATTR_WIPHY, channel->second.wiphy);
        if (channel->second.frequency_mhz != 0) {
            m.put_u32(NL80211_ATTR_WIPHY_FREQ, channel->second.frequency_mhz);
            m.put_u32(NL80211_ATTR_CHANNEL_WIDTH, channel->second.width);
            m.put_u32(NL80211_ATTR_CENTER_FREQ1, channel->second.center_freq1_mhz);
        }
    }
    return outcome::reply(m);
}

outcome get_reg(request const& req, sim_kernel& k) {
    regulatory_model const& model = regulatory(k);
    if (req.wiphy && model.wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
    message m(NL80211_CMD_GET_REG);
    m.put_string(NL80211_ATTR_REG_ALPHA2, model.alpha2);
    auto const set = model.sets.find(model.alpha2);
    m.put_u8(NL80211_ATTR_DFS_REGION,
             set == model.sets.end() ? std::uint8_t{NL80211_DFS_UNSET} : set->second.dfs_region);
    if (req.wiphy) m.put_u32(NL80211_ATTR_WIPHY, *req.wiphy);
    return outcome::reply(m);
}

outcome req_set_reg(request const& req, sim_kernel& k) {
    auto const alpha2 = req.attrs.string(NL80211_ATTR_REG_ALPHA2);
    if (!alpha2 || alpha2->size() != 2) return outcome::error(EINVAL);
    if (!regulatory(k).set_country(*alpha2)) return outcome::error(EINVAL);
    return outcome::ack();
}

handler_registration const get_wiphy_registration{command::standard(NL80211_CMD_GET_WIPHY), get_wiphy};
handler_registration const get_interface_registration{command::standard(NL80211_CMD_GET_INTERFACE),
                                                      get_interface};
handler_registration const get_reg_registration{command::standard(NL80211_CMD_GET_REG), get_reg};
handler_registration const req_set_reg_registration{command::standard(NL80211_CMD_REQ_SET_REG), req_set_reg};

}  // namespace

}  // namespace qor::sim
