#include "regulatory.hpp"
#include "sim_kernel_interfaces.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>

namespace qor::sim {

namespace {

reg_domain const& world_domain(regulatory_db const& db) {
    // "00" is the world domain, the starting point before a country is set, so a database without
    // it cannot serve the model.
    auto const world = db.find("00");
    if (world == db.end()) throw regdb_error("the regulatory database has no world domain \"00\"");
    return world->second;
}

}  // namespace

// domain is looked up in db, so the class must declare db first: members are built in declaration
// order, whatever the order written here.
regulatory_model::regulatory_model()
    : db(system_regulatory_db()),
      domain(world_domain(db)),
      wiphy_bands{{0, {NL80211_BAND_2GHZ}}, {1, {NL80211_BAND_5GHZ}}, {2, {NL80211_BAND_6GHZ}}} {}

// Returns 0 for a number outside the band's range or an unknown band. Channel 6 at 2.4 GHz is 2407
// + 30 = 2437, channel 36 at 5 GHz is 5180, channel 1 at 6 GHz is 5955. Channel 14 at 2.4 GHz and
// channel 2 at 6 GHz lie off the 5 MHz grid, where the formulas would give 2477 and 5960, hence
// their own cases. The ranges are outer bounds only: 37 at 5 GHz still gives 5185.
unsigned channel_to_mhz(unsigned band, unsigned channel) noexcept {
    switch (band) {
        case NL80211_BAND_2GHZ:
            if (channel == 14) return 2484;
            return channel >= 1 && channel <= 13 ? 2407 + 5 * channel : 0;
        case NL80211_BAND_5GHZ:
            return channel >= 32 && channel <= 177 ? 5000 + 5 * channel : 0;
        case NL80211_BAND_6GHZ:
            if (channel == 2) return 5935;
            return channel >= 1 && channel <= 233 ? 5950 + 5 * channel : 0;
        default:
            return 0;
    }
}

std::vector<reg_channel> regulatory_model::channels(std::uint32_t wiphy) const {
    std::vector<reg_channel> result;
    auto const bands = wiphy_bands.find(wiphy);
    if (bands == wiphy_bands.end()) return result;
    auto const plan = channel_plans.find(wiphy);
    for (unsigned const band : bands->second) {
        std::vector<unsigned> const* registered = &driver_channels(band);
        if (plan != channel_plans.end()) {
            auto const own = plan->second.find(band);
            if (own == plan->second.end()) continue;
            registered = &own->second;
        }
        for (reg_channel c : derive_channels(domain, band, *registered)) {
            if (c.flags & reg_flag::dfs) {
                if (driver_cac) c.cac_ms = driver_cac_ms(domain, c.mhz, c.cac_ms);
                if (auto const state = dfs_states.find({wiphy, c.mhz}); state != dfs_states.end())
                    c.dfs_state = state->second;
            }
            result.push_back(c);
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](reg_channel const& a, reg_channel const& b) { return a.mhz < b.mhz; });
    return result;
}

void regulatory_model::set_dfs_state(std::uint32_t wiphy, unsigned mhz, std::uint32_t state) {
    dfs_states[{wiphy, mhz}] = state;
}

bool regulatory_model::set_country(std::string const& code) {
    // Setting the current country again changes nothing, so the radar states survive it.
    if (code == domain.alpha2) return true;
    std::optional<reg_domain> found;
    // The first source that knows the code wins: the model's own sets, then the driver's domain,
    // then the database.
    if (auto const set = sets.find(code); set != sets.end())
        found = set->second;
    else if (auto driver = driver_domain(code, db))
        found = std::move(driver);
    else if (auto const known = db.find(code); known != db.end())
        found = known->second;
    // An unknown code leaves both the domain and the radar states as they were.
    if (!found) return false;
    // found holds its own copy, so moving from it leaves the entries in sets and db intact.
    domain = std::move(*found);
    // A new regulatory domain restarts every radar channel as usable.
    dfs_states.clear();
    return true;
}

regulatory_model& regulatory(sim_kernel& kernel) {
    return kernel.state<regulatory_model>();
}

namespace {

// Attribute type of the nested band record: the band's number. `large`
// attributes go only into split dumps, as the kernel keeps them from old
// tools; those tools never see a channel narrower than 20 MHz either.
bool put_frequency(message& m, unsigned index, reg_channel const& c, bool large) {
    using namespace reg_flag;
    // Returning before the nest is opened leaves the message untouched, and false tells the caller
    // not to use up an index.
    if (!large && (c.flags & (no_10mhz | no_20mhz))) return false;
    m.begin_nest(static_cast<int>(index));
    m.put_u32(NL80211_FREQUENCY_ATTR_FREQ, c.mhz);
    m.put_u32(NL80211_FREQUENCY_ATTR_OFFSET, 0);
    if (c.flags & disabled) m.put_flag(NL80211_FREQUENCY_ATTR_DISABLED);
    // The second flag is the older name of the same restriction, for tools that do not know NO_IR.
    if (c.flags & no_ir) {
        m.put_flag(NL80211_FREQUENCY_ATTR_NO_IR);
        m.put_flag(__NL80211_FREQUENCY_ATTR_NO_IBSS);
    }
    if (c.flags & dfs) {
        m.put_flag(NL80211_FREQUENCY_ATTR_RADAR);
        if (large) {
            m.put_u32(NL80211_FREQUENCY_ATTR_DFS_STATE, c.dfs_state);
            // The time spent in the current state is reported as 0 whatever the state.
            m.put_u32(NL80211_FREQUENCY_ATTR_DFS_TIME, 0);
            m.put_u32(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, c.cac_ms);
        }
    }
    if (large) {
        // Restrictions that only split dumps carry; disabled, no_ir and dfs are written above for
        // both forms.
        static constexpr std::pair<std::uint32_t, int> large_flags[] = {
            {no_ht40_minus, NL80211_FREQUENCY_ATTR_NO_HT40_MINUS},
            {no_ht40_plus, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS},
            {no_80mhz, NL80211_FREQUENCY_ATTR_NO_80MHZ},
            {no_160mhz, NL80211_FREQUENCY_ATTR_NO_160MHZ},
            {indoor_only, NL80211_FREQUENCY_ATTR_INDOOR_ONLY},
            {no_20mhz, NL80211_FREQUENCY_ATTR_NO_20MHZ},
            {no_10mhz, NL80211_FREQUENCY_ATTR_NO_10MHZ},
            {no_320mhz, NL80211_FREQUENCY_ATTR_NO_320MHZ},
        };
        for (auto const& [flag, attr] : large_flags)
            if (c.flags & flag) m.put_flag(attr);
    }
    // The power is in mBm, hundredths of a dBm: 20 dBm is written as 2000.
    m.put_u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, c.max_power_mbm);
    m.end_nest();
    return true;
}

// Each part of a dump starts with the wiphy's number and name, so a reader can tell which radio to
// merge it into.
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
    // Closes the three nests of begin_band, innermost first; the two calls must stay paired.
    m.end_nest().end_nest().end_nest();
}

// A band's own capabilities: its legacy rates, in units of 100 kbit/s.
void put_band_capabilities(message& m, unsigned band) {
    static constexpr std::uint32_t rates_2ghz[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    static constexpr std::uint32_t rates_ofdm[] = {60, 90, 120, 180, 240, 360, 480, 540};
    m.begin_nest(NL80211_BAND_ATTR_RATES);
    int index = 0;
    auto const put = [&](std::uint32_t rate) {
        m.begin_nest(index++).put_u32(NL80211_BITRATE_ATTR_RATE, rate).end_nest();
    };
    if (band == NL80211_BAND_2GHZ)
        for (std::uint32_t rate : rates_2ghz) put(rate);
    else
        for (std::uint32_t rate : rates_ofdm) put(rate);
    m.end_nest();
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
            for (unsigned index = 0; it != channels.end() && it->band == band; ++it)
                if (put_frequency(m, index, *it, false)) ++index;
            m.end_nest().end_nest();
        }
        m.end_nest();
        parts.push_back(m);
        return parts;
    }
    // As nl80211_send_wiphy splits it: every message names the wiphy and
    // the generation; the wiphy's properties first, then per band (in band
    // order) one message with the band's capabilities, one per frequency
    // (indexed within the band) and one with an empty frequency list, then
    // one with an empty band list, then the remaining properties.
    auto const part = [&] {
        message m = wiphy_header(wiphy);
        m.put_u32(NL80211_ATTR_GENERATION, model.generation);
        return m;
    };
    message first = part();
    first.put_u8(NL80211_ATTR_MAX_NUM_SCAN_SSIDS, 4);
    parts.push_back(first);
    std::map<unsigned, std::vector<reg_channel const*>> bands;
    for (auto const& c : channels) bands[c.band].push_back(&c);
    for (auto const& [band, list] : bands) {
        message capabilities = part();
        capabilities.begin_nest(NL80211_ATTR_WIPHY_BANDS).begin_nest(static_cast<int>(band));
        put_band_capabilities(capabilities, band);
        capabilities.end_nest().end_nest();
        parts.push_back(capabilities);
        for (std::size_t i = 0; i <= list.size(); ++i) {
            message m = part();
            begin_band(m, band);
            if (i < list.size()) put_frequency(m, static_cast<unsigned>(i), *list[i], true);
            end_band(m);
            parts.push_back(m);
        }
    }
    message no_band = part();
    no_band.begin_nest(NL80211_ATTR_WIPHY_BANDS).end_nest();
    parts.push_back(no_band);
    message last = part();
    last.put_u32(NL80211_ATTR_MAX_REMAIN_ON_CHANNEL_DURATION, 5000);
    parts.push_back(last);
    return parts;
}

namespace {

outcome get_wiphy(request const& req, sim_kernel& k) {
    regulatory_model const& model = regulatory(k);
    bool const split = req.attrs.has(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    if (!req.is_dump()) {
        if (!req.wiphy) return outcome::error(EINVAL);
        if (model.wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
        return outcome::reply(wiphy_dump_parts(model, *req.wiphy, false));
    }
    // A dump only filters by the wiphy: an unknown one gives an empty dump.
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
    if (!k.has_interface_index(*req.ifindex) && model.interfaces.count(*req.ifindex) == 0)
        return outcome::error(ENODEV);
    return outcome::reply(interface_message(k, NL80211_CMD_NEW_INTERFACE, *req.ifindex));
}

// NL80211_RRF_* of a database rule.
std::uint32_t rule_flags(reg_rule const& r) noexcept {
    // Bits are translated one by one, so a database flag without a line here does not reach the
    // answer.
    std::uint32_t flags = 0;
    if (r.flags & regdb_flag::no_ofdm) flags |= NL80211_RRF_NO_OFDM;
    if (r.flags & regdb_flag::no_outdoor) flags |= NL80211_RRF_NO_OUTDOOR;
    if (r.flags & regdb_flag::dfs) flags |= NL80211_RRF_DFS;
    if (r.flags & regdb_flag::no_ir) flags |= NL80211_RRF_NO_IR;
    if (r.flags & regdb_flag::auto_bw) flags |= NL80211_RRF_AUTO_BW;
    return flags;
}

// The driver keeps no domain of its own, so the answer names no wiphy.
outcome get_reg(request const& req, sim_kernel& k) {
    regulatory_model const& model = regulatory(k);
    // The wiphy is only checked for existence; the answer is the same domain for each radio.
    if (req.wiphy && model.wiphy_bands.count(*req.wiphy) == 0) return outcome::error(ENODEV);
    message m(NL80211_CMD_GET_REG);
    m.put_string(NL80211_ATTR_REG_ALPHA2, model.domain.alpha2);
    // An unset region is left out rather than sent as 0.
    if (model.domain.dfs_region != NL80211_DFS_UNSET)
        m.put_u8(NL80211_ATTR_DFS_REGION, model.domain.dfs_region);
    m.begin_nest(NL80211_ATTR_REG_RULES);
    int index = 0;
    for (auto const& r : model.domain.rules) {
        m.begin_nest(index++);
        // Rules give frequencies in kHz, while channels use MHz. The CAC time below is the rule's
        // own value, without the driver's adjustment that channels() applies.
        m.put_u32(NL80211_ATTR_REG_RULE_FLAGS, rule_flags(r));
        m.put_u32(NL80211_ATTR_FREQ_RANGE_START, r.start_khz);
        m.put_u32(NL80211_ATTR_FREQ_RANGE_END, r.end_khz);
        m.put_u32(NL80211_ATTR_FREQ_RANGE_MAX_BW, r.max_bw_khz);
        m.put_u32(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, 0);
        m.put_u32(NL80211_ATTR_POWER_RULE_MAX_EIRP, r.max_eirp_mbm);
        m.put_u32(NL80211_ATTR_DFS_CAC_TIME, r.cac_ms);
        m.end_nest();
    }
    m.end_nest();
    return outcome::reply(m);
}

// A user's hint: the attribute must be 2 or 3 bytes and name two letters or
// "00"; the kernel then acknowledges it, and a code that no domain has
// leaves the domain as it was.
outcome req_set_reg(request const& req, sim_kernel& k) {
    auto const raw = req.attrs.bytes(NL80211_ATTR_REG_ALPHA2);
    if (!raw) return outcome::error(EINVAL);
    if (raw->size() < 2 || raw->size() > 3) return outcome::error(ERANGE);
    std::string const alpha2{static_cast<char>((*raw)[0]), static_cast<char>((*raw)[1])};
    auto const letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (alpha2 != "00" && !(letter(alpha2[0]) && letter(alpha2[1]))) return outcome::error(EINVAL);
    // A change is announced on "regulatory"; the code already in force, or
    // one no domain has (a request left pending), is not.
    bool const in_force = regulatory(k).domain.alpha2 == alpha2;
    if (regulatory(k).set_country(alpha2) && !in_force) {
        message change(NL80211_CMD_REG_CHANGE);
        change.put_u8(NL80211_ATTR_REG_INITIATOR, NL80211_REGDOM_SET_BY_USER);
        if (alpha2 == "00") {
            change.put_u8(NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_WORLD);
        } else {
            change.put_u8(NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_COUNTRY);
            change.put_string(NL80211_ATTR_REG_ALPHA2, regulatory(k).domain.alpha2);
        }
        k.queue_event("regulatory", change);
    }
    return outcome::ack();
}

// Objects at namespace scope, so the commands get their handlers during static initialisation,
// without a call from elsewhere.
handler_registration const get_wiphy_registration{command::standard(NL80211_CMD_GET_WIPHY), get_wiphy};
handler_registration const get_interface_registration{command::standard(NL80211_CMD_GET_INTERFACE),
                                                      get_interface};
handler_registration const get_reg_registration{command::standard(NL80211_CMD_GET_REG), get_reg};
handler_registration const req_set_reg_registration{command::standard(NL80211_CMD_REQ_SET_REG), req_set_reg};

}  // namespace

}  // namespace qor::sim
