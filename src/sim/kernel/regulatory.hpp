// The simulated driver's regulatory model: the country in force (from the
// regulatory database, see regulatory_db.hpp, plus the driver's own facts in
// regulatory_overlay.cpp), per wiphy its bands and the DFS state of each
// radar channel, per interface its operating channel. Each channel's answer
// is derived from the country's rules the way cfg80211 derives it. It
// answers GET_WIPHY (as a split dump over several messages), GET_INTERFACE,
// GET_REG and REQ_SET_REG.
//
// Other handlers and tests drive it through `regulatory(kernel)`: a CAC or
// radar model moves a channel with set_dfs_state(), a channel-setting
// command records the operating channel in `interfaces`, and a test may add
// a domain of its own to `sets` and select it with set_country().
#pragma once

#include "regulatory_db.hpp"
#include "sim_kernel.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qor::sim {

// A channel's flags as the kernel holds them (IEEE80211_CHAN_*); each one
// the wiphy dump reports as its NL80211_FREQUENCY_ATTR_* attribute.
namespace reg_flag {
constexpr std::uint32_t disabled = 0x001;
constexpr std::uint32_t dfs = 0x002;  // radar detection required
constexpr std::uint32_t no_ht40_minus = 0x004;
constexpr std::uint32_t no_ht40_plus = 0x008;
constexpr std::uint32_t no_80mhz = 0x010;
constexpr std::uint32_t no_160mhz = 0x020;
constexpr std::uint32_t no_20mhz = 0x040;
constexpr std::uint32_t no_ir = 0x080;
constexpr std::uint32_t indoor_only = 0x100;
constexpr std::uint32_t no_ofdm = 0x200;
constexpr std::uint32_t no_320mhz = 0x400;
constexpr std::uint32_t no_10mhz = 0x800;
constexpr std::uint32_t no_ht40 = no_ht40_minus | no_ht40_plus;
}  // namespace reg_flag

// One frequency as a wiphy reports it under the current country.
struct reg_channel {
    unsigned band;  // nl80211_band
    unsigned channel;
    unsigned mhz;
    std::uint32_t max_power_mbm;
    std::uint32_t flags;  // reg_flag
    std::uint32_t cac_ms;
    std::uint32_t dfs_state;  // nl80211_dfs_state; radar channels only
};

// What cfg80211 makes of `domain` for a band's channels (MHz, in the order
// the driver registers them): the rule of each channel, or two adjacent rules
// sharing it, its width, radar, no-IR and indoor flags, its power in whole
// dBm and its CAC time. Disabled channels stay in the answer, flagged.
std::vector<reg_channel> derive_channels(reg_domain const& domain, unsigned band,
                                         std::vector<unsigned> const& channels_mhz);

// The driver's own facts (regulatory_overlay.cpp).
// The channels the driver registers on a band, in MHz.
std::vector<unsigned> const& driver_channels(unsigned band);
// The CAC time the driver reports for a radar channel.
std::uint32_t driver_cac_ms(reg_domain const& domain, unsigned mhz, std::uint32_t kernel_cac_ms);
// A country only the driver knows; empty for any other code.
std::optional<reg_domain> driver_domain(std::string const& alpha2, regulatory_db const& db);

struct interface_channel {
    std::uint32_t wiphy = 0;
    unsigned frequency_mhz = 0;
    unsigned center_freq1_mhz = 0;
    std::uint32_t width = 0;  // nl80211_chan_width
};

struct regulatory_model {
    // Starts on the world domain "00" of the machine's database.
    regulatory_model();

    regulatory_db const& db;
    reg_domain domain;  // in force; GET_REG reports its code
    // Domains a test adds; found before the driver's and the database's.
    std::map<std::string, reg_domain> sets;
    // Bands of each wiphy. By default wiphy 0 is 2.4 GHz, 1 is 5 GHz, 2 is 6 GHz.
    std::map<std::uint32_t, std::set<unsigned>> wiphy_bands;
    // DFS states that differ from "usable", by wiphy and MHz; a change of country clears them.
    std::map<std::pair<std::uint32_t, unsigned>, std::uint32_t> dfs_states;
    std::map<std::uint32_t, interface_channel> interfaces;  // by interface index
    // Channels a wiphy registers instead of the driver's (by band, in MHz):
    // another driver's plan, such as mac80211_hwsim's.
    std::map<std::uint32_t, std::map<unsigned, std::vector<unsigned>>> channel_plans;
    // The driver's own CAC times (the weather radar channels); off, the
    // kernel's as the database gives them.
    bool driver_cac = true;
    // cfg80211's count of interface changes, reported as NL80211_ATTR_GENERATION.
    std::uint32_t generation = 1;

    // The wiphy's channels under the current country, in frequency order.
    std::vector<reg_channel> channels(std::uint32_t wiphy) const;
    void set_dfs_state(std::uint32_t wiphy, unsigned mhz, std::uint32_t state);
    // Applies a country, as a user's regulatory hint does: a code that no
    // domain has changes nothing (false); the code in force keeps its DFS states.
    bool set_country(std::string const& alpha2);
};

// The model of a kernel, created on first use.
regulatory_model& regulatory(sim_kernel& kernel);

// Frequency in MHz of a channel of an nl80211 band; 0 when none.
unsigned channel_to_mhz(unsigned band, unsigned channel) noexcept;

// The GET_WIPHY answer for one wiphy: split over several messages when
// `split` (with every attribute the kernel gives only to split dumps), else one message.
std::vector<message> wiphy_dump_parts(regulatory_model const& model, std::uint32_t wiphy, bool split);

}  // namespace qor::sim
